#include "platform/volume/ShellFormat.h"

#include <cstdint>
#include <exception>

LONG SHFormatDrive(UINT drive, UINT formatId, UINT options, VolumeFormatter::Request request,
                   std::string* errorText) {
    (void)formatId; // every file system is created with its tool's defaults
    if (drive > 25) {
        if (errorText) {
            *errorText = "there is no drive with index " + std::to_string(drive);
        }
        return SHFMT_NOFORMAT;
    }
    request.full = (options & SHFMT_OPT_FULL) != 0;
    VolumeFormatter formatter(static_cast<char>('A' + drive));
    LONG result = formatter.Format(request);
    if (errorText) {
        *errorText = formatter.ErrorText();
    }
    return result;
}

LONG FormatDrive(char drive, BYTE options, const VolumeFormatter::Request& request,
                 std::string* errorText) {
    try {
        // Upper case for a..z only, then the offset from "A" in 16 bits: a stray character
        // gives an index the shell call refuses rather than another drive.
        char upper = (drive >= 'a' && drive <= 'z') ? static_cast<char>(drive - 'a' + 'A') : drive;
        auto index = static_cast<std::uint16_t>(static_cast<unsigned char>(upper) - 'A');
        return SHFormatDrive(index, SHFMT_ID_DEFAULT, options, request, errorText);
    } catch (const std::exception& e) {
        if (errorText) {
            *errorText = e.what();
        }
        return SHFMT_ERROR;
    } catch (...) {
        return SHFMT_ERROR;
    }
}
