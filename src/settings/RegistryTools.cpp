/*
 * Reads binary values from a named subkey of an ini view's current key: each call opens the
 * section, makes it current through SectionScope for the queries, and then restores the previous
 * key.
 */
#include "settings/RegistryTools.h"

#include "platform/RegistryException.h"

#include <functional>
#include <utility>

namespace {

// Keeps the view inside an opened section for the duration of one read: afterwards the
// previous key is current again and the section is closed, also when the read throws.
class SectionScope {
public:
    SectionScope(HKEY section, HKEY previous, std::function<void(HKEY)> setCurrent)
        : section_(section), previous_(previous), setCurrent_(std::move(setCurrent)) {
        setCurrent_(section_);
    }
    // The previous key is made current before the section is closed, so the view never holds a
    // closed handle as current.
    ~SectionScope() {
        setCurrent_(previous_);
        RegCloseKey(section_);
    }
    SectionScope(const SectionScope&) = delete;
    SectionScope& operator=(const SectionScope&) = delete;

private:
    HKEY section_;
    HKEY previous_;
    std::function<void(HKEY)> setCurrent_;
};

constexpr LONG kSuccess = static_cast<LONG>(ERROR_SUCCESS);

} // namespace

int TBinRegIniFile::ReadBinary(const std::string& section, const std::string& name, void* buffer,
                               int bufSize) {
    HKEY sectionKey = nullptr;
    if (CurrentKey() == nullptr ||
        RegOpenKeyExA(CurrentKey(), section.c_str(), 0, KEY_ALL_ACCESS, &sectionKey) != kSuccess) {
        return 0;
    }
    // CurrentKey() is read as an argument before the constructor makes the section current, so it
    // is the key to restore.
    SectionScope scope(sectionKey, CurrentKey(), [this](HKEY key) { SetCurrentKey(key); });

    DWORD type = REG_NONE;
    DWORD size = 0;
    if (RegQueryValueExA(CurrentKey(), name.c_str(), nullptr, &type, nullptr, &size) != kSuccess) {
        return 0;
    }
    // Text and number values are refused; every other type, unknown ones included, is copied as
    // raw bytes.
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_DWORD) {
        throw ERegistryException("Invalid data type for '" + name + "'");
    }
    if (bufSize < 0 || size > static_cast<DWORD>(bufSize)) {
        throw ERegistryException("Data of '" + name + "' do not fit the buffer", ERROR_MORE_DATA);
    }
    // copied goes in as the buffer capacity and comes back as the number of bytes written.
    DWORD copied = size;
    LONG rc = RegQueryValueExA(CurrentKey(), name.c_str(), nullptr, &type,
                               static_cast<BYTE*>(buffer), &copied);
    if (rc != kSuccess) {
        throw ERegistryException("Unable to read data for '" + name + "'", rc);
    }
    return static_cast<int>(copied);
}

int TBinRegIniFile::BinaryDataSize(const std::string& section, const std::string& name) {
    HKEY sectionKey = nullptr;
    if (CurrentKey() == nullptr ||
        RegOpenKeyExA(CurrentKey(), section.c_str(), 0, KEY_ALL_ACCESS, &sectionKey) != kSuccess) {
        // ReadBinary gives 0 for a missing section or value, but this gives -1, which tells
        // absence apart from an empty value; the type is not checked here.
        return -1;
    }
    SectionScope scope(sectionKey, CurrentKey(), [this](HKEY key) { SetCurrentKey(key); });

    DWORD type = REG_NONE;
    DWORD size = 0;
    if (RegQueryValueExA(CurrentKey(), name.c_str(), nullptr, &type, nullptr, &size) != kSuccess) {
        return -1;
    }
    return static_cast<int>(size);
}
