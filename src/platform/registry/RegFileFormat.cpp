/*
 * Turns the bytes of a .reg file into RegFileEntry records and turns such records back into text.
 * Parse settles the encoding and the header, splits the text into lines and hands them to a
 * Parser, whose Run walks them in order: key lines open a section, value lines belong to the last
 * sound section, and hex values may take in the lines after them. Only the first error is kept,
 * while every well-formed entry is still collected. Write emits the same syntax Parse accepts,
 * quoting, escaping and wrapping so that its output parses back to the same entries.
 */
#include "platform/registry/RegFileFormat.h"

#include "platform/util/Utf8.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace {

constexpr const char* Regedit4Header = "REGEDIT4";
constexpr std::size_t WrapColumn = 80;

// Registry value type numbers as the registry API uses them; REG_SZ, REG_EXPAND_SZ and
// REG_MULTI_SZ are the text types whose hex form is UTF-16LE.
constexpr DWORD TypeSz = 1, TypeExpandSz = 2, TypeBinary = 3, TypeDword = 4, TypeMultiSz = 7;

bool IsTextType(DWORD type) {
    return type == TypeSz || type == TypeExpandSz || type == TypeMultiSz;
}

// Only ASCII letters are folded, so names that differ in case outside ASCII count as different.
char UpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (UpperAscii(a[i]) != UpperAscii(b[i]))
            return false;
    return true;
}

bool StartsWithNoCase(const std::string& s, std::size_t at, const char* prefix) {
    std::size_t n = std::strlen(prefix);
    // Callers pass at no greater than s.size(), so the subtraction cannot wrap.
    return s.size() - at >= n && EqualsNoCase(s.substr(at, n), prefix);
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Registry strings are byte strings that are normally UTF-8. A byte that is not part of
// valid UTF-8 travels as the lone low surrogate U+DC80..U+DCFF, so that every byte string
// survives the trip through UTF-16 unchanged.
std::string Utf8ToUtf16le(const std::string& s) {
    std::string out;
    out.reserve(s.size() * 2);
    auto unit = [&](char32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    };
    char32_t cp;
    // A byte that DecodeUtf8 does not take (n == 0) becomes U+DC00 plus the byte: 0xE9 alone goes
    // out as the unit 0xDCE9, and Utf16leToUtf8 turns that back into 0xE9.
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = DecodeUtf8(s, i, cp);
        if (n == 0) {
            unit(0xDC00 + static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        // Code points above the BMP split into a surrogate pair: U+1F600 less 0x10000 is 0xF600,
        // giving 0xD83D then 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
        i += n;
    }
    return out;
}

// The inverse of Utf8ToUtf16le. False when the data has an odd length (the last byte is
// dropped); other lone surrogates become U+FFFD.
bool Utf16leToUtf8(const std::string& s, std::string& out) {
    out.clear();
    out.reserve(s.size());
    std::size_t units = s.size() / 2;
    auto unitAt = [&](std::size_t k) {
        return static_cast<char32_t>(static_cast<unsigned char>(s[2 * k]) |
                                     (static_cast<unsigned char>(s[2 * k + 1]) << 8));
    };
    for (std::size_t k = 0; k < units; ++k) {
        char32_t u = unitAt(k);
        // A high surrogate is joined only when a low one follows; otherwise it falls through to
        // the lone-surrogate cases below.
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units && unitAt(k + 1) >= 0xDC00 &&
            unitAt(k + 1) <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (unitAt(k + 1) - 0xDC00));
            ++k;
        } else if (u >= 0xDC80 && u <= 0xDCFF) {
            out += static_cast<char>(u - 0xDC00);
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            AppendUtf8(out, 0xFFFD);
        } else {
            AppendUtf8(out, u);
        }
    }
    return s.size() % 2 == 0;
}

// Windows-1252, the ANSI code page of files written by old Windows registry editors.
std::string Cp1252ToUtf8(const std::string& s) {
    static const char16_t high[32] = {
        0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        auto b = static_cast<unsigned char>(c);
        // Bytes 0x80..0x9F go through the table; every other byte is the code point of the same
        // number.
        if (b >= 0x80 && b < 0xA0)
            AppendUtf8(out, high[b - 0x80]);
        else
            AppendUtf8(out, b);
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = UpperAscii(c);
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Parses 1 to maxDigits hex digits at s[i], advancing i.
std::optional<DWORD> ParseHexNumber(const std::string& s, std::size_t& i, std::size_t maxDigits) {
    DWORD v = 0;
    std::size_t n = 0;
    // The loop stops at the first non-hex character, so the digits need no separator before what
    // follows; one digit too many fails instead of overflowing v.
    while (i < s.size() && HexDigit(s[i]) >= 0) {
        if (++n > maxDigits)
            return std::nullopt;
        v = (v << 4) | static_cast<DWORD>(HexDigit(s[i]));
        ++i;
    }
    if (n == 0)
        return std::nullopt;
    return v;
}

void SkipBlanks(const std::string& s, std::size_t& i) {
    while (i < s.size() && IsBlank(s[i]))
        ++i;
}

bool OnlyBlanksFrom(const std::string& s, std::size_t i) {
    SkipBlanks(s, i);
    return i == s.size();
}

// Dropping '\r' as well lets CRLF and LF files be read alike.
std::string TrimRight(std::string_view s) {
    while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r'))
        s.remove_suffix(1);
    return std::string(s);
}

// The quoted string starting at s[i] == '"', with \\ and \" as its escapes; i ends past
// its closing quote.
tl::expected<std::string, std::string> ParseQuoted(const std::string& s, std::size_t& i) {
    std::string out;
    for (++i; i < s.size(); ++i) {
        char c = s[i];
        // The closing quote ends the string even when text follows it; callers check what comes
        // after.
        if (c == '"') {
            ++i;
            return out;
        }
        if (c == '\\') {
            if (i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
                out += s[++i];
                continue;
            }
            return tl::unexpected(
                std::string("unknown escape in quoted text (only \\\\ and \\\" are allowed)"));
        }
        out += c;
    }
    return tl::unexpected(std::string("quoted text without its closing quote"));
}

// The inverse of ParseQuoted: only backslash and quote are escaped, the only two escapes it
// accepts.
std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + '"';
}

// A REG_SZ written as "text" must read back as the same bytes: one terminating zero, no
// other zero, no line break, and valid UTF-8 so that the file stays a UTF-8 file.
bool FitsQuotedForm(const std::string& data) {
    // The terminating zero is written by the quotes, not as text, so data without one cannot take
    // this form.
    if (data.empty() || data.back() != '\0')
        return false;
    std::string text = data.substr(0, data.size() - 1);
    return text.find_first_of(std::string("\0\r\n", 3)) == std::string::npos && IsValidUtf8(text);
}

std::string HexData(const std::string& head, DWORD type, const std::string& data) {
    char prefix[24];
    if (type == TypeBinary)
        std::snprintf(prefix, sizeof prefix, "hex:");
    else
        std::snprintf(prefix, sizeof prefix, "hex(%x):", static_cast<unsigned>(type));
    std::string bytes = IsTextType(type) ? Utf8ToUtf16le(data) : data;
    std::string out = prefix;
    // Columns count from the start of the line, so the value name and prefix share the first
    // line's 80 characters.
    std::size_t column = head.size() + out.size();
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        char item[4];
        std::snprintf(item, sizeof item, "%02x", static_cast<unsigned char>(bytes[k]));
        out += item;
        column += 2;
        if (k + 1 == bytes.size())
            break;
        out += ',';
        ++column;
        // Wrap as the Windows editor does: the next "xx," and the trailing backslash
        // would pass column 80.
        if (column + 3 + 1 > WrapColumn) {
            out += "\\\n  ";
            column = 2;
        }
    }
    return out;
}

// Holds the whole parse: the lines, the encoding choices Parse settles before Run, the entries so
// far and the section that values attach to.
struct Parser {
    // Index 0 is the header line; a line's number in the file is its index plus one.
    std::vector<std::string_view> lines; // into the text Parse keeps
    bool regedit4 = false;
    bool ansiIsCp1252 = false;
    RegFileParseResult result;

    // The current section; nullopt before the first one and after a malformed one.
    bool seenSection = false;
    std::optional<RegFileEntry> section;
    // Key names summed over every key line, checked against MaxKeyNamesPerFile.
    std::size_t keyNames = 0;

    void Fail(int line, const std::string& what) {
        // Only the first failure is recorded; later ones are dropped so that errorLine names the
        // earliest bad line.
        if (result.errorLine == 0) {
            result.errorLine = line;
            result.error = what;
        }
    }

    void ParseSection(const std::string& text, int line) {
        seenSection = true;
        // The old section is dropped first, so that values after a malformed key line attach to
        // nothing rather than to the key before it.
        section.reset();
        // Run only calls this for text starting with '[', so text is never empty here.
        if (text.back() != ']') {
            Fail(line, "key line without its closing ]");
            return;
        }
        std::string inner = text.substr(1, text.size() - 2);
        RegFileEntry entry;
        entry.line = line;
        entry.kind = RegFileEntry::Kind::Key;
        if (!inner.empty() && inner[0] == '-') {
            entry.kind = RegFileEntry::Kind::DeleteKey;
            inner.erase(0, 1);
        }
        // One trailing backslash is allowed and ignored: [HKEY_CURRENT_USER\A\] is the key A.
        if (!inner.empty() && inner.back() == '\\')
            inner.pop_back();
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (;;) {
            std::size_t end = inner.find('\\', start);
            // For HKEY_LOCAL_MACHINE\Soft\X this gives three parts: the root and a path of depth
            // two.
            parts.push_back(inner.substr(start, end - start));
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        // An empty inner text such as "[]" yields an empty first part and fails here as an unknown
        // root.
        entry.root = RegFileFormat::CanonicalRoot(parts[0]);
        if (entry.root.empty()) {
            Fail(line, "unknown root key \"" + parts[0] +
                           "\" (expected HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE)");
            return;
        }
        if (parts.size() - 1 > RegFileFormat::MaxKeyDepth) {
            Fail(line,
                 "key path deeper than " + std::to_string(RegFileFormat::MaxKeyDepth) + " levels");
            return;
        }
        // Counted before the checks below, so a key line that fails later still adds to the total.
        keyNames += parts.size() - 1;
        if (keyNames > RegFileFormat::MaxKeyNamesPerFile) {
            Fail(line, "too many keys for a registry file");
            return;
        }
        for (std::size_t k = 1; k < parts.size(); ++k) {
            if (parts[k].empty()) {
                Fail(line, "empty key name in key path");
                return;
            }
            if (Utf16Length(parts[k]) > RegFileFormat::MaxKeyNameChars) {
                Fail(line, "key name longer than 255 characters");
                return;
            }
        }
        entry.path.assign(parts.begin() + 1, parts.end());
        // A key line of the root alone is accepted as Key but not as DeleteKey.
        if (entry.kind == RegFileEntry::Kind::DeleteKey && entry.path.empty()) {
            Fail(line, "a root key cannot be deleted");
            return;
        }
        section = entry;
        result.entries.push_back(std::move(entry));
    }

    // Returns the decoded data of hex value text (after the prefix), joined over its
    // continuation lines; advances index past them.
    bool ParseHexBytes(std::string text, std::size_t& index, std::string& bytes, int line) {
        // Every line ending in a backslash takes in the next line without its leading blanks;
        // index moves on with it, so Run does not read those lines again.
        while (!text.empty() && text.back() == '\\') {
            text.pop_back();
            std::string next = index + 1 < lines.size() ? TrimRight(lines[index + 1]) : "";
            std::size_t k = 0;
            SkipBlanks(next, k);
            if (k == next.size()) {
                Fail(line, "line continuation without a following line of data");
                return false;
            }
            ++index;
            text += next.substr(k);
        }
        bytes.clear();
        std::size_t i = 0;
        SkipBlanks(text, i);
        // Empty data such as hex: is a value with no bytes.
        if (i == text.size())
            return true;
        for (;;) {
            SkipBlanks(text, i);
            std::optional<DWORD> b = ParseHexNumber(text, i, 2);
            if (!b) {
                Fail(line, "bad byte in hex data (expected two hex digits)");
                return false;
            }
            bytes += static_cast<char>(*b);
            std::size_t end = i;
            SkipBlanks(text, i);
            if (i == text.size())
                return true;
            if (text[i] != ',') {
                // A non-comma right after the digits, as in "ag", is a bad byte; one after blanks,
                // as in "a b", is a missing comma.
                Fail(line, i == end ? "bad byte in hex data (expected two hex digits)"
                                    : "bad hex data (bytes are separated by commas)");
                return false;
            }
            ++i;
            if (OnlyBlanksFrom(text, i))
                return true; // a trailing comma is harmless
        }
    }

    void ParseValue(const std::string& text, std::size_t& index, int line) {
        if (!section) {
            // A value before any key line is an error; one after a malformed key line is dropped
            // silently.
            if (!seenSection)
                Fail(line, "value outside of any key");
            return; // a malformed key line was reported already
        }
        if (section->kind == RegFileEntry::Kind::DeleteKey) {
            Fail(line, "value under a key that is being deleted");
            return;
        }
        RegFileEntry entry;
        entry.line = line;
        entry.kind = RegFileEntry::Kind::Value;
        std::size_t i = 0;
        // @ names the default value, whose valueName stays empty.
        if (text[0] == '@') {
            i = 1;
        } else if (auto name = ParseQuoted(text, i); !name) {
            Fail(line, name.error());
            return;
        } else if (Utf16Length(*name) > RegFileFormat::MaxValueNameChars) {
            Fail(line, "value name longer than 16383 characters");
            return;
        } else {
            entry.valueName = std::move(*name);
        }
        SkipBlanks(text, i);
        if (i == text.size() || text[i] != '=') {
            Fail(line, "expected = after the value name");
            return;
        }
        ++i;
        SkipBlanks(text, i);
        if (i < text.size() && text[i] == '"') {
            auto data = ParseQuoted(text, i);
            if (!data) {
                Fail(line, data.error());
                return;
            }
            entry.data = std::move(*data);
            if (!OnlyBlanksFrom(text, i)) {
                Fail(line, "unexpected text after the closing quote");
                return;
            }
            entry.type = TypeSz;
            // A quoted string is stored with its terminating zero, as the registry API returns
            // REG_SZ data.
            entry.data += '\0';
        } else if (i < text.size() && text[i] == '-' && OnlyBlanksFrom(text, i + 1)) {
            // Only a lone - after the = is a deletion; a - followed by other text is unrecognised
            // data.
            entry.kind = RegFileEntry::Kind::DeleteValue;
        } else if (StartsWithNoCase(text, i, "dword:")) {
            i += 6;
            std::optional<DWORD> v = ParseHexNumber(text, i, 8);
            if (!v || !OnlyBlanksFrom(text, i)) {
                Fail(line, "bad dword value (expected up to 8 hex digits)");
                return;
            }
            entry.type = TypeDword;
            // The number is stored little-endian: dword:00000102 becomes the bytes 02 01 00 00.
            for (int k = 0; k < 4; ++k)
                entry.data += static_cast<char>((*v >> (8 * k)) & 0xFF);
        } else if (StartsWithNoCase(text, i, "hex")) {
            i += 3;
            entry.type = TypeBinary;
            if (i < text.size() && text[i] == '(') {
                ++i;
                std::optional<DWORD> t = ParseHexNumber(text, i, 8);
                if (!t || i >= text.size() || text[i] != ')') {
                    Fail(line, "bad value type in hex(...)");
                    return;
                }
                // Any type number up to 8 hex digits is kept; hex: alone stays REG_BINARY.
                entry.type = *t;
                ++i;
            }
            if (i >= text.size() || text[i] != ':') {
                Fail(line, "expected : after hex");
                return;
            }
            std::string raw;
            if (!ParseHexBytes(text.substr(i + 1), index, raw, line))
                return;
            // Version 5 files hold text values as UTF-16LE; REGEDIT4 text bytes are kept as they
            // are, or converted from Windows-1252 when the file was found not to be UTF-8.
            if (IsTextType(entry.type) && !regedit4) {
                if (!Utf16leToUtf8(raw, entry.data)) {
                    Fail(line, "odd number of bytes in UTF-16 text data");
                    return;
                }
            } else if (IsTextType(entry.type) && ansiIsCp1252) {
                entry.data = Cp1252ToUtf8(raw);
            } else {
                entry.data = std::move(raw);
            }
        } else {
            Fail(line, "unrecognised value data");
            return;
        }
        // Checked on the data after conversion, which is the size the registry would store.
        if (entry.data.size() > RegFileFormat::MaxValueBytes) {
            Fail(line, "value data larger than " +
                           std::to_string(RegFileFormat::MaxValueBytes >> 20) + " MiB");
            return;
        }
        result.entries.push_back(std::move(entry));
    }

    void Run() {
        // Starts at index 1 because Parse has already checked the header in index 0.
        for (std::size_t index = 1; index < lines.size(); ++index) {
            int line = static_cast<int>(index) + 1;
            std::string text = TrimRight(lines[index]);
            std::size_t i = 0;
            SkipBlanks(text, i);
            text.erase(0, i);
            if (text.empty() || text[0] == ';')
                continue;
            if (text[0] == '[')
                ParseSection(text, line);
            else if (text[0] == '"' || text[0] == '@')
                ParseValue(text, index, line);
            else
                Fail(line, "unrecognised line");
        }
    }
};

} // namespace

std::string RegFileFormat::CanonicalRoot(const std::string& name) {
    // Returns the canonical spelling, so that entries compare by exact string afterwards.
    for (const char* root : {"HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"})
        if (EqualsNoCase(name, root))
            return root;
    return "";
}

RegFileParseResult RegFileFormat::Parse(const std::string& bytes) {
    Parser parser;
    // The size is checked before any conversion or splitting, so a large file costs no further
    // memory.
    if (bytes.size() > MaxFileBytes) {
        parser.Fail(1, "too large for a registry file");
        return parser.result;
    }
    std::string text;
    bool halfUnit = false; // a UTF-16 file whose last character lacks its second byte
    // A UTF-16LE file is converted whole to UTF-8 after its BOM; a UTF-8 BOM is just dropped.
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE')
        halfUnit = !Utf16leToUtf8(bytes.substr(2), text);
    else if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text = bytes.substr(3);
    else
        text = bytes;

    // With no newline, find gives npos and the whole text is taken as the header.
    std::string header = TrimRight(std::string_view(text).substr(0, text.find('\n')));
    if (header == Regedit4Header) {
        // Older editors wrote the ANSI code page; a file that is not UTF-8 is taken to
        // be Windows-1252 throughout, hex data of text values included.
        parser.regedit4 = true;
        parser.ansiIsCp1252 = !IsValidUtf8(text);
        if (parser.ansiIsCp1252)
            text = Cp1252ToUtf8(text); // line ends are ASCII, so the lines stay the same
    } else if (header != Header) {
        parser.Fail(1,
                    std::string("not a registry file (the first line must be \"") + Header + "\")");
        return parser.result;
    }
    // The lines are views into text, which must stay unchanged until Run has finished.
    const std::string_view all(text);
    for (std::size_t start = 0;;) {
        std::size_t end = all.find('\n', start);
        parser.lines.push_back(
            all.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    parser.Run();
    // Reported after Run, so an error on an earlier line takes precedence through Fail.
    if (halfUnit)
        parser.Fail(static_cast<int>(parser.lines.size()),
                    "the file ends in half a character (UTF-16 text of an odd number of bytes)");
    return std::move(parser.result);
}

std::string RegFileFormat::Write(const std::vector<RegFileEntry>& entries) {
    // Like the Windows editor: a blank line after the header and after every key's values.
    std::string out = std::string(Header) + "\n";
    for (const RegFileEntry& e : entries) {
        if (e.kind == RegFileEntry::Kind::Key) {
            // Each key line begins with a blank line, which gives the blank line after the header
            // and after each key's values.
            out += "\n[" + e.root;
            for (const std::string& name : e.path)
                out += "\\" + name;
            out += "]\n";
        } else if (e.kind == RegFileEntry::Kind::Value) {
            std::string head = (e.valueName.empty() ? std::string("@") : Quote(e.valueName)) + "=";
            out += head;
            // A REG_SZ that fails FitsQuotedForm is written as hex(1), so its bytes still read
            // back unchanged.
            if (e.type == TypeSz && FitsQuotedForm(e.data)) {
                out += Quote(e.data.substr(0, e.data.size() - 1));
            } else if (e.type == TypeDword && e.data.size() == 4) {
                DWORD v = 0;
                for (int k = 3; k >= 0; --k)
                    v = (v << 8) | static_cast<unsigned char>(e.data[k]);
                char buffer[16];
                std::snprintf(buffer, sizeof buffer, "dword:%08x", static_cast<unsigned>(v));
                out += buffer;
            } else {
                out += HexData(head, e.type, e.data);
            }
            out += '\n';
        }
    }
    // The file ends in the blank line after the last key's values; with no entries it is the
    // header alone.
    return entries.empty() ? out : out + "\n";
}
