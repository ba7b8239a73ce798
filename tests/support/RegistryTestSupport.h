// Raw access to stored values through the registry API, .reg files as the Windows registry
// editor writes them, and whole files as bytes: for the tests of the registry and of what
// is stored in it.
#pragma once

#include "platform/registry/Registry.h"

#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>

namespace registry_test {

struct StoredValue {
    DWORD type = REG_NONE;
    std::string data;
};

inline std::optional<StoredValue> QueryValue(const std::string& key, const std::string& name) {
    HKEY handle = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    StoredValue value;
    DWORD size = 0;
    LONG rc = RegQueryValueExA(handle, name.c_str(), nullptr, &value.type, nullptr, &size);
    if (rc == ERROR_SUCCESS) {
        value.data.resize(size);
        rc = RegQueryValueExA(handle, name.c_str(), nullptr, &value.type,
                              reinterpret_cast<BYTE*>(value.data.data()), &size);
        value.data.resize(size);
    }
    RegCloseKey(handle);
    if (rc != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

inline bool KeyExists(const std::string& key) {
    HKEY handle = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(handle);
    return true;
}

// Stores a value, creating its key; the data are taken as they are.
inline bool SetValue(const std::string& key, const std::string& name, DWORD type,
                     const std::string& data) {
    HKEY handle = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &handle, &disposition) != ERROR_SUCCESS) {
        return false;
    }
    LONG rc =
        RegSetValueExA(handle, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size()));
    RegCloseKey(handle);
    return rc == ERROR_SUCCESS;
}

// A text value as Windows stores it: with its terminating zero.
inline bool SetText(const std::string& key, const std::string& name, const std::string& text) {
    return SetValue(key, name, REG_SZ, text + std::string(1, '\0'));
}

inline std::string Bytes(std::initializer_list<int> bytes) {
    std::string result;
    for (int b : bytes) {
        result.push_back(static_cast<char>(b));
    }
    return result;
}

// A .reg file's text as the Windows registry editor exports it: UTF-16LE with a byte
// order mark and CRLF line ends. text is UTF-8 with LF line ends (BMP characters only).
inline std::string WindowsRegFile(const std::string& text) {
    std::string out = "\xFF\xFE";
    auto put = [&out](unsigned unit) {
        out.push_back(static_cast<char>(unit & 0xFF));
        out.push_back(static_cast<char>(unit >> 8));
    };
    for (std::size_t i = 0; i < text.size();) {
        unsigned c = static_cast<unsigned char>(text[i]);
        unsigned code = c;
        int extra = c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        code = extra == 2 ? c & 0x0F : extra == 1 ? c & 0x1F : c;
        for (int k = 1; k <= extra; ++k) {
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        i += extra + 1;
        if (code == '\n') {
            put('\r');
        }
        put(code);
    }
    return out;
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace registry_test
