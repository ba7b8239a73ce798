/*
 * Reads binary values from a subkey of the ini view's current registry key. Each call opens the
 * subkey through OpenSectionKey and asks RegQueryValueExA for the value's size with no buffer.
 * ReadBinary also gets the type that way, checks type and size, then queries a second time into
 * the caller's buffer. The subkey is closed when the UniqueRegKey goes out of scope.
 */
#include "platform/registry/RegistryTools.h"

#include "platform/registry/RegistryException.h"
#include "platform/registry/UniqueRegKey.h"

namespace {

constexpr LONG kSuccess = static_cast<LONG>(ERROR_SUCCESS);

// Subkey section of the view's key, open for the length of one read; null when it cannot
// be opened.
UniqueRegKey OpenSectionKey(HKEY current, const std::string& section) {
    // A null current key gets the same empty result as a subkey that cannot be opened.
    HKEY key = nullptr;
    if (current == nullptr ||
        RegOpenKeyExA(current, section.c_str(), 0, KEY_ALL_ACCESS, &key) != kSuccess) {
        return {};
    }
    return UniqueRegKey(key);
}

} // namespace

int TBinRegIniFile::ReadBinary(const std::string& section, const std::string& name, void* buffer,
                               int bufSize) {
    const UniqueRegKey key = OpenSectionKey(CurrentKey(), section);
    DWORD type = REG_NONE;
    DWORD size = 0;
    if (key.Get() == nullptr ||
        RegQueryValueExA(key.Get(), name.c_str(), nullptr, &type, nullptr, &size) != kSuccess) {
        return 0;
    }
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_DWORD) {
        throw ERegistryException("Invalid data type for '" + name + "'");
    }
    // The sign check comes first: a negative bufSize cast to DWORD would become a huge limit (-1
    // gives 4294967295), and any size would pass.
    if (bufSize < 0 || size > static_cast<DWORD>(bufSize)) {
        throw ERegistryException("Data of '" + name + "' do not fit the buffer", ERROR_MORE_DATA);
    }
    // copied goes in as the buffer's capacity and comes back as the number of bytes written.
    DWORD copied = size;
    LONG rc = RegQueryValueExA(key.Get(), name.c_str(), nullptr, &type, static_cast<BYTE*>(buffer),
                               &copied);
    if (rc != kSuccess) {
        throw ERegistryException("Unable to read data for '" + name + "'", rc);
    }
    return static_cast<int>(copied);
}

int TBinRegIniFile::BinaryDataSize(const std::string& section, const std::string& name) {
    const UniqueRegKey key = OpenSectionKey(CurrentKey(), section);
    DWORD size = 0;
    if (key.Get() == nullptr ||
        RegQueryValueExA(key.Get(), name.c_str(), nullptr, nullptr, nullptr, &size) != kSuccess) {
        return -1;
    }
    return static_cast<int>(size);
}
