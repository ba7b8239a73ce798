// The version record that the build embeds in a program file: fixed numbers (file and
// product version, flags), a translation list and one string table per translation. The
// byte layout is ours; VersionInfo reads it back the way programs query a version resource.
#pragma once

#include "platform/win32/Win32Types.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

// The fixed part. Versions are two 32-bit words of two 16-bit numbers each, the first
// number in the high word: 1.5.0.42 is MS 0x00010005, LS 0x0000002A.
struct TFixedVersionInfo {
    DWORD FileVersionMS = 0;
    DWORD FileVersionLS = 0;
    DWORD ProductVersionMS = 0;
    DWORD ProductVersionLS = 0;
    DWORD FileFlagsMask = 0;
    DWORD FileFlags = 0;
};

// The name of the section that holds the record in an ELF program file.
inline constexpr const char* VersionRecordSection = ".voidmark_version";

class TVersionRecord {
public:
    struct Translation {
        WORD Language = 0;
        WORD CodePage = 0;
    };
    struct StringTable {
        std::string LangCharset; // eight hexadecimal digits, language first: "040904E4"
        std::vector<std::pair<std::string, std::string>> Strings; // key, value (UTF-8)
    };

    std::optional<TFixedVersionInfo> Fixed; // a record may carry none
    std::vector<Translation> Translations;
    std::vector<StringTable> Tables;

    // The record's bytes as the build embeds them. Throws std::length_error when a count,
    // key or value does not fit its 16-bit length field.
    std::string Serialize() const;

    // Where the parts of a serialized record lie: offsets into the bytes that Locate was given.
    struct Layout {
        std::size_t FixedOffset = 0;
        std::size_t FixedSize = 0; // 0 (none) or sizeof the six words
        std::size_t TranslationsOffset = 0;
        std::size_t TranslationCount = 0;
    };
    // Checks the whole record (magic, lengths, every table) within size bytes; nullopt when
    // anything lies outside them or does not add up.
    static std::optional<Layout> Locate(const BYTE* data, std::size_t size);
    // The value of key in the table langCharset (both compared without regard to case):
    // offset of its first byte and its length in characters with the terminating zero.
    static std::optional<std::pair<std::size_t, std::size_t>>
    FindString(const BYTE* data, std::size_t size, const std::string& langCharset,
               const std::string& key);
    // True when data begins with the record's magic.
    static bool HasMagic(const BYTE* data, std::size_t size);

    // "1.5.0.42" as the two words of TFixedVersionInfo; nullopt unless four numbers 0..65535.
    static std::optional<std::pair<DWORD, DWORD>> ParseVersion(const std::string& text);
};
