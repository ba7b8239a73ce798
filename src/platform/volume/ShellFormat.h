// The shell's format call without its dialog: the result codes and options of
// SHFormatDrive, and FormatDrive, which formats the volume a drive letter maps to.
#pragma once

#include "platform/volume/VolumeFormatter.h"
#include "platform/win32/Win32Types.h"

#include <string>

constexpr UINT SHFMT_ID_DEFAULT = 0xFFFF;
constexpr UINT SHFMT_OPT_FULL = 0x0001;
constexpr LONG SHFMT_ERROR = -1;    // an error occurred during the last format
constexpr LONG SHFMT_CANCEL = -2;   // the last format was cancelled
constexpr LONG SHFMT_NOFORMAT = -3; // the drive cannot be formatted

// Drive is the index of the letter (0 = A: ... 25 = Z:). Without SHFMT_OPT_FULL a quick
// format. Any result other than the three codes is the ID of the completed format.
// request.full is overridden by options; errorText receives the reason of a failure.
LONG SHFormatDrive(UINT drive, UINT formatId, UINT options, VolumeFormatter::Request request,
                   std::string* errorText = nullptr);

// Formats the drive of the letter (either case); -1 also when anything unexpected is thrown.
LONG FormatDrive(char drive, BYTE options, const VolumeFormatter::Request& request = {},
                 std::string* errorText = nullptr);
