// The Windows .reg text format: parsing a file into a list of entries (keys, values and
// deletions) and writing a hive's keys and values back as text. Registry strings are
// UTF-8 byte strings; in the file, strings stored as hex data (hex(1), hex(2), hex(7))
// are UTF-16LE as Windows writes them, and converted on the way in and out.
#pragma once

#include "platform/win32/Win32Types.h"

#include <string>
#include <vector>

// One line's worth of meaning in a .reg file.
struct RegFileEntry {
    enum class Kind { Key, DeleteKey, Value, DeleteValue };
    Kind kind = Kind::Key;
    int line = 0;     // where the entry starts in the file, from 1
    std::string root; // Key, DeleteKey: "HKEY_CURRENT_USER" or "HKEY_LOCAL_MACHINE"
    // Key, DeleteKey: key names below the root, stored case. Value, DeleteValue: root and
    // path empty; they belong to the key of the Key entry before them (not copied into every value,
    // so that a file of many values under deep keys takes memory in proportion to its size).
    std::vector<std::string> path;
    std::string valueName; // Value, DeleteValue; "" is the default value
    DWORD type = 0;        // Value
    std::string data;      // Value: raw bytes as the registry API returns them
};

struct RegFileParseResult {
    std::vector<RegFileEntry> entries; // every well-formed entry, in file order
    int errorLine = 0;                 // first malformed line, 0 when the file is sound
    std::string error;                 // what is wrong there, without file name or line
    bool ok() const { return errorLine == 0; }
};

class RegFileFormat {
public:
    static constexpr const char* Header = "Windows Registry Editor Version 5.00";

    // What a registry file may hold. The limits of names and depth are those of the system
    // the format comes from, names counted in characters (Utf16Length); the file limits
    // keep a wrong path or a crafted file from eating memory. A hive is never written
    // beyond them, so that every file written reads back.
    static constexpr std::size_t MaxKeyNameChars = 255;
    static constexpr std::size_t MaxValueNameChars = 16383;
    static constexpr std::size_t MaxKeyDepth = 512;
    // A value's data: the limit of the registry format this one comes from; settings and
    // pass records take a few bytes.
    static constexpr std::size_t MaxValueBytes = 1u << 20;
    // A whole file, checked before it is read. The settings take a few hundred bytes and a
    // wipe method at its pass limit about 25 KB, so 4 MiB holds well over a hundred such
    // methods; yet a file of tiny lines costs about 50 bytes of memory per byte while it
    // is read and merged, so this bounds a crafted file to some 200 MB and well under a
    // second of work, where 64 MiB let it take gigabytes.
    static constexpr std::size_t MaxFileBytes = 4u << 20;
    static constexpr std::size_t MaxKeyNamesPerFile = 1u << 22; // over all key lines

    // Parses the bytes of a .reg file (UTF-8 with or without BOM, UTF-16LE with BOM,
    // "REGEDIT4" files in UTF-8 or Windows-1252; CRLF or LF). Malformed lines are
    // skipped and the first one reported, so that callers reading leniently keep every
    // good entry and callers importing strictly refuse the whole file. A file that does
    // not start with a known header yields no entries and an error on line 1.
    static RegFileParseResult Parse(const std::string& bytes);

    // Writes the header and one section per entry of kind Key followed by the Value
    // entries after it, as UTF-8 with LF line ends. Deletion entries are not written.
    static std::string Write(const std::vector<RegFileEntry>& entries);

    // "HKEY_CURRENT_USER" for "hkey_current_user" and so on; "" for names other than
    // the two roots the registry keeps.
    static std::string CanonicalRoot(const std::string& name);
};
