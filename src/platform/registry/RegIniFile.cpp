/*
 * Presents a registry key below HKEY_CURRENT_USER as an ini file built on the Win32-style registry
 * calls. The constructor opens or creates the key once and keeps it in FCurrentKey. Each read then
 * opens a section as a subkey for the length of one call, and each write creates it if needed.
 * Integers and booleans are stored as decimal text through ReadString and WriteString, and
 * ParseDecimal decides what counts as a number on the way back. The listing methods share
 * EnumerateNames, which grows its buffer on ERROR_MORE_DATA and stops at the first other failure.
 */
#include "platform/registry/RegIniFile.h"

#include "platform/registry/RegistryException.h"

#include <climits>
#include <vector>

namespace {

// Strict decimal: an optional sign and at least one digit, nothing else, within 32 bits.
bool ParseDecimal(const std::string& text, int& result) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    // Empty text and a lone sign such as "-" are both rejected.
    if (i == text.size()) {
        return false;
    }
    long long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
        // INT_MAX + 1 is let through so that "-2147483648" can reach INT_MIN after negation, while
        // "2147483648" without a minus fails the range check below. Stopping here also keeps a
        // long run of digits from overflowing value.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            return false;
        }
    }
    if (negative) {
        value = -value;
    }
    if (value < INT_MIN || value > INT_MAX) {
        return false;
    }
    // result is written only on success, so on failure it keeps what the caller put there.
    result = static_cast<int>(value);
    return true;
}

// Registry names are far shorter; the cap only guards against a store that keeps
// answering ERROR_MORE_DATA.
constexpr std::size_t kMaxNameBuffer = 1 << 20;

// Appends every name that enumerate(index, buffer, &size) gives, from index 0 until it
// fails: ERROR_NO_MORE_ITEMS, or a key that vanished under us.
template <class Enumerate>
void EnumerateNames(std::vector<std::string>& names, Enumerate enumerate) {
    // Starts at 256 bytes. Each ERROR_MORE_DATA doubles the buffer and retries the same index
    // until kMaxNameBuffer is reached; after that, ERROR_MORE_DATA ends the loop like any other
    // failure.
    std::vector<char> name(256);
    for (DWORD index = 0;;) {
        // Reset on every pass, because the enumerator overwrites nameSize with either the name
        // length or the size it needs.
        DWORD nameSize = static_cast<DWORD>(name.size());
        const LONG rc = enumerate(index, name.data(), &nameSize);
        if (rc == static_cast<LONG>(ERROR_MORE_DATA) && name.size() < kMaxNameBuffer) {
            name.resize(name.size() * 2);
            continue;
        }
        if (rc != static_cast<LONG>(ERROR_SUCCESS)) {
            return;
        }
        // On success nameSize is the length without the terminating zero (see CopyName in
        // Registry.cpp), so the zero is not copied into the string.
        names.emplace_back(name.data(), nameSize);
        ++index;
    }
}

} // namespace

TRegIniFile::TRegIniFile(const std::string& fileName) : FFileName(fileName) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    // Failure is silent: FCurrentKey stays null, reads fall back to defaults and writes throw.
    if (RegCreateKeyExA(HKEY_CURRENT_USER, fileName.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &key,
                        &disposition) == static_cast<LONG>(ERROR_SUCCESS)) {
        FCurrentKey.Reset(key);
    }
}

TRegIniFile::~TRegIniFile() = default;

UniqueRegKey TRegIniFile::OpenSection(const std::string& section, REGSAM access) const {
    if (!FCurrentKey) {
        return {};
    }
    // An empty section means the current key itself, which is borrowed from FCurrentKey instead of
    // being opened a second time.
    if (section.empty()) {
        return UniqueRegKey::Borrow(FCurrentKey.Get());
    }
    HKEY key = nullptr;
    if (RegOpenKeyExA(FCurrentKey.Get(), section.c_str(), 0, access, &key) !=
        static_cast<LONG>(ERROR_SUCCESS)) {
        return {};
    }
    return UniqueRegKey(key);
}

std::string TRegIniFile::ReadString(const std::string& section, const std::string& ident,
                                    const std::string& def) {
    const UniqueRegKey opened = OpenSection(section, KEY_READ);
    if (!opened) {
        return def;
    }
    HKEY key = opened.Get();

    DWORD type = REG_NONE;
    DWORD size = 0;
    // The first query passes no buffer, so it returns only the type and the size needed.
    LONG rc = RegQueryValueExA(key, ident.c_str(), nullptr, &type, nullptr, &size);
    // A missing value gives def, like a missing section; every other failure throws.
    if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
        return def;
    }
    if (rc != static_cast<LONG>(ERROR_SUCCESS)) {
        throw ERegistryException("Unable to read data for '" + ident + "'", rc);
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        throw ERegistryException("Invalid data type for '" + ident + "'");
    }
    std::vector<BYTE> data;
    // The extra byte leaves room for a terminating zero. If the value grew between queries,
    // ERROR_MORE_DATA comes back with the new size in size and the loop retries with a larger
    // buffer.
    do {
        data.resize(size + 1);
        size = static_cast<DWORD>(data.size());
        rc = RegQueryValueExA(key, ident.c_str(), nullptr, &type, data.data(), &size);
    } while (rc == static_cast<LONG>(ERROR_MORE_DATA));
    if (rc != static_cast<LONG>(ERROR_SUCCESS)) {
        throw ERegistryException("Unable to read data for '" + ident + "'", rc);
    }
    // Checked again because the value may have been replaced between the two queries.
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        throw ERegistryException("Invalid data type for '" + ident + "'");
    }
    // size is the number of bytes returned. Cutting at the first zero drops the stored terminator
    // and anything after it, so a stored "ab\0" of size 3 becomes "ab".
    std::string text(reinterpret_cast<const char*>(data.data()), size);
    std::size_t zero = text.find('\0');
    if (zero != std::string::npos) {
        text.resize(zero);
    }
    return text;
}

int TRegIniFile::ReadInteger(const std::string& section, const std::string& ident, int def) {
    int value = def;
    // A missing value comes back as "", which ParseDecimal rejects, so the result is def. Text
    // such as "12x" or " 12" also gives def.
    if (!ParseDecimal(ReadString(section, ident, ""), value)) {
        return def;
    }
    return value;
}

bool TRegIniFile::ReadBool(const std::string& section, const std::string& ident, bool def) {
    // Text that is not a number, such as "true", gives def. Any number other than zero, such as
    // "2" or "-1", gives true.
    return ReadInteger(section, ident, def ? 1 : 0) != 0;
}

void TRegIniFile::WriteString(const std::string& section, const std::string& ident,
                              const std::string& value) {
    // The constructor failed to open or create the key, so there is nothing to write under.
    if (!FCurrentKey) {
        throw ERegistryException("Failed to create key " + FFileName, ERROR_BADKEY);
    }
    // Starts as the borrowed current key. If a section is named, Reset replaces it with the newly
    // created subkey.
    UniqueRegKey opened = UniqueRegKey::Borrow(FCurrentKey.Get());
    if (!section.empty()) {
        HKEY created = nullptr;
        DWORD disposition = 0;
        LONG rc =
            RegCreateKeyExA(FCurrentKey.Get(), section.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &created, &disposition);
        if (rc != static_cast<LONG>(ERROR_SUCCESS)) {
            throw ERegistryException("Failed to create key " + section, rc);
        }
        opened.Reset(created);
    }
    HKEY key = opened.Get();
    // The stored text carries its terminating zero, as text values do on Windows.
    LONG rc =
        RegSetValueExA(key, ident.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
    if (rc != static_cast<LONG>(ERROR_SUCCESS)) {
        throw ERegistryException("Failed to set data for '" + ident + "'", rc);
    }
}

void TRegIniFile::WriteInteger(const std::string& section, const std::string& ident, int value) {
    // std::to_string produces exactly the form ParseDecimal accepts, so -5 is stored as "-5" and
    // reads back as -5.
    WriteString(section, ident, std::to_string(value));
}

void TRegIniFile::WriteBool(const std::string& section, const std::string& ident, bool value) {
    WriteString(section, ident, value ? "1" : "0");
}

void TRegIniFile::ReadSections(std::vector<std::string>& strings) {
    // Cleared first, so a view without a key, or a failed enumeration, leaves an empty or partial
    // list rather than stale names.
    strings.clear();
    if (!FCurrentKey) {
        return;
    }
    EnumerateNames(strings, [this](DWORD index, char* name, DWORD* nameSize) {
        return RegEnumKeyExA(FCurrentKey.Get(), index, name, nameSize, nullptr, nullptr, nullptr,
                             nullptr);
    });
}

void TRegIniFile::ReadSection(const std::string& section, std::vector<std::string>& strings) {
    strings.clear();
    const UniqueRegKey opened = OpenSection(section, KEY_READ);
    if (!opened) {
        return;
    }
    HKEY key = opened.Get();
    // With an empty section this lists the value names of the current key itself.
    EnumerateNames(strings, [key](DWORD index, char* name, DWORD* nameSize) {
        return RegEnumValueA(key, index, name, nameSize, nullptr, nullptr, nullptr, nullptr);
    });
}

int TRegIniFile::SectionValueCount(const std::string& section) {
    const UniqueRegKey opened = OpenSection(section, KEY_READ);
    DWORD values = 0;
    // Only the value count is requested, and every other output is null. Returning -1 separates a
    // section that cannot be opened from one that holds zero values.
    if (!opened || RegQueryInfoKeyA(opened.Get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, &values, nullptr, nullptr, nullptr,
                                    nullptr) != static_cast<LONG>(ERROR_SUCCESS)) {
        return -1;
    }
    return static_cast<int>(values);
}
