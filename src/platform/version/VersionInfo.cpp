#include "platform/version/VersionInfo.h"

#include "platform/version/ElfSection.h"
#include "platform/version/VersionRecord.h"
#include "platform/win32/FileApi.h"
#include "platform/win32/Win32Errors.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// A record is a few hundred bytes; anything far larger is not one of ours.
constexpr std::uint64_t MaxRecordSize = 1 << 20;

// The one errno table, with the version record's own answers in front of it: a path that
// runs through a file names no file (ERROR_FILE_NOT_FOUND, where the table says
// ERROR_PATH_NOT_FOUND), and a file that cannot be read as a program file for any other
// reason is not a version record (ERROR_VERSION_BAD_FORMAT).
DWORD ErrnoToWin32(int error) {
    switch (error) {
    case ENOTDIR:
        return ERROR_FILE_NOT_FOUND;
    case ENOENT:
    case EACCES:
    case EPERM:
        return Win32ErrorFromErrno(error);
    default:
        return ERROR_VERSION_BAD_FORMAT;
    }
}

// The record's section in fileName, checked to begin with the record's magic.
std::optional<TElfSection> FindRecord(LPCSTR fileName, std::string* bytes) {
    if (fileName == nullptr || *fileName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    int error = 0;
    auto section = TElfSection::Find(fileName, VersionRecordSection, error);
    if (!section) {
        SetLastError(error != 0 ? ErrnoToWin32(error) : ERROR_VERSION_NOT_FOUND);
        return std::nullopt;
    }
    if (section->Size == 0 || section->Size > MaxRecordSize) {
        SetLastError(ERROR_VERSION_BAD_FORMAT);
        return std::nullopt;
    }
    std::string local;
    std::string& data = bytes != nullptr ? *bytes : local;
    if (!section->Read(fileName, data, error)) {
        SetLastError(ErrnoToWin32(error));
        return std::nullopt;
    }
    if (!TVersionRecord::HasMagic(reinterpret_cast<const BYTE*>(data.data()), data.size())) {
        SetLastError(ERROR_VERSION_BAD_FORMAT);
        return std::nullopt;
    }
    return section;
}

// The copy's size is in its header; VerQueryValueA gets no length, like its model.
std::size_t CopySize(const BYTE* block) {
    DWORD total = 0;
    for (int i = 3; i >= 0; --i) {
        total = (total << 8) | block[8 + i];
    }
    return total;
}

bool SameText(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

} // namespace

DWORD GetFileVersionInfoSizeA(LPCSTR fileName, DWORD* handle) {
    if (handle != nullptr) {
        *handle = 0;
    }
    auto section = FindRecord(fileName, nullptr);
    if (!section) {
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(section->Size);
}

BOOL GetFileVersionInfoA(LPCSTR fileName, DWORD /*handle*/, DWORD len, void* data) {
    if (data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string bytes;
    auto section = FindRecord(fileName, &bytes);
    if (!section) {
        return FALSE;
    }
    if (bytes.size() > len) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The queries take the record's length from its header; only a copy whose header and
    // contents lie within what was read may reach them.
    if (!TVersionRecord::Locate(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size())) {
        SetLastError(ERROR_VERSION_BAD_FORMAT);
        return FALSE;
    }
    std::memcpy(data, bytes.data(), bytes.size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL VerQueryValueA(const void* block, LPCSTR subBlock, void** buffer, UINT* len) {
    if (buffer != nullptr) {
        *buffer = nullptr;
    }
    if (len != nullptr) {
        *len = 0;
    }
    const auto* data = static_cast<const BYTE*>(block);
    if (data == nullptr || subBlock == nullptr || buffer == nullptr || len == nullptr ||
        !TVersionRecord::HasMagic(data, 16)) {
        return FALSE;
    }
    const std::size_t size = CopySize(data);
    auto layout = TVersionRecord::Locate(data, size);
    if (!layout) {
        return FALSE;
    }
    auto point = [&](std::size_t offset, std::size_t length) {
        *buffer = const_cast<BYTE*>(data + offset);
        *len = static_cast<UINT>(length);
        return TRUE;
    };
    const std::string path = subBlock;
    if (path == "\\") {
        return point(layout->FixedOffset, layout->FixedSize);
    }
    if (SameText(path, "\\VarFileInfo\\Translation")) {
        if (layout->TranslationCount == 0) {
            return FALSE;
        }
        return point(layout->TranslationsOffset, layout->TranslationCount * 4);
    }
    static const std::string strings = "\\StringFileInfo\\";
    if (path.size() > strings.size() &&
        strncasecmp(path.c_str(), strings.c_str(), strings.size()) == 0) {
        const std::string rest = path.substr(strings.size());
        const auto slash = rest.find('\\');
        if (slash == std::string::npos) {
            return FALSE;
        }
        auto found =
            TVersionRecord::FindString(data, size, rest.substr(0, slash), rest.substr(slash + 1));
        if (!found) {
            return FALSE;
        }
        return point(found->first, found->second);
    }
    return FALSE;
}
