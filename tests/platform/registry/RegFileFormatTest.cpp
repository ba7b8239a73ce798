// The .reg text format on its own: what is malformed and where, lenient reading around
// bad lines, the file dialects Windows produces, and the layout we write.
#include "platform/registry/RegFileFormat.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string Header = "Windows Registry Editor Version 5.00\n\n";

// Builds a string byte by byte from ints, so zero bytes and bytes above 0x7f can be given as
// numbers instead of escapes.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes)
        s += static_cast<char>(b);
    return s;
}

// Returns the first Value entry whose name matches exactly, byte for byte, or null, so EXPECT_TRUE
// on the result tests presence; key entries are never matched.
const RegFileEntry* FindValue(const RegFileParseResult& r, const std::string& name) {
    for (const RegFileEntry& e : r.entries)
        if (e.kind == RegFileEntry::Kind::Value && e.valueName == name)
            return &e;
    return nullptr;
}

// One malformed line, with a label that names the case in the failure trace.
struct BadLine {
    const char* label;
    std::string line;
    const char* reason; // part of the message
};

TEST(RegFileFormat, MalformedLineIsReportedAndTheRestStaysReadable) {
    const BadLine cases[] = {
        {"no closing bracket", "[HKEY_CURRENT_USER\\x", "closing ]"},
        {"unknown root", "[HKEY_USERS\\x]", "unknown root key \"HKEY_USERS\""},
        {"abbreviated root", "[HKCU\\x]", "unknown root key \"HKCU\""},
        {"empty key name", "[HKEY_CURRENT_USER\\a\\\\b]", "empty key name"},
        {"root deletion", "[-HKEY_CURRENT_USER]", "root key cannot be deleted"},
        {"unknown escape", "\"a\"=\"C:\\Temp\"", "unknown escape"},
        {"unterminated text", "\"a\"=\"abc", "closing quote"},
        {"text after quote", "\"a\"=\"abc\" x", "after the closing quote"},
        {"missing equals", "\"a\" \"b\"", "expected ="},
        {"dword too long", "\"a\"=dword:123456789", "bad dword"},
        {"dword not hex", "\"a\"=dword:xyz", "bad dword"},
        {"bad hex byte", "\"a\"=hex:01,zz", "bad byte"},
        {"hex byte too long", "\"a\"=hex:123", "bad byte"},
        {"hex bytes without comma", "\"a\"=hex:01 02", "separated by commas"},
        {"bad hex type", "\"a\"=hex(q):00", "bad value type"},
        {"odd UTF-16 text", "\"a\"=hex(2):41,00,42", "odd number of bytes"},
        {"unknown data", "\"a\"=qword:1", "unrecognised value data"},
        {"stray text", "hello", "unrecognised line"},
    };
    for (const BadLine& c : cases) {
        SCOPED_TRACE(c.label);
        std::string file = Header + "[HKEY_CURRENT_USER\\Good]\n\"before\"=\"1\"\n" + c.line +
                           "\n[HKEY_CURRENT_USER\\Good]\n\"after\"=\"2\"\n";
        RegFileParseResult r = RegFileFormat::Parse(file);
        // One error is kept with its 1-based line, yet parsing goes on past it, so the values on
        // both sides are still returned.
        EXPECT_EQ(r.errorLine, 5);
        EXPECT_NE(r.error.find(c.reason), std::string::npos) << r.error;
        EXPECT_TRUE(FindValue(r, "before"));
        EXPECT_TRUE(FindValue(r, "after"));
    }
}

TEST(RegFileFormat, ValuesWithoutAUsableKeyAreErrors) {
    struct Case {
        const char* label;
        std::string body;
        int line;
    } cases[] = {
        {"value before any key", "\"a\"=\"1\"\n", 3},
        {"value under a deleted key", "[-HKEY_CURRENT_USER\\x]\n\"a\"=\"1\"\n", 4},
        {"continuation at end of file", "[HKEY_CURRENT_USER\\x]\n\"a\"=hex:01,\\\n", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RegFileParseResult r = RegFileFormat::Parse(Header + c.body);
        EXPECT_EQ(r.errorLine, c.line) << r.error;
    }
}

TEST(RegFileFormat, FileThatIsNotARegistryFileFailsOnLineOne) {
    const std::string cases[] = {
        "",
        "[HKEY_CURRENT_USER\\x]\n\"a\"=\"1\"\n",
        "[Settings]\nkey=value\n",
        Bytes({0x7f, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0xff, 0xfe, '\n', 0x00, 0x80}),
        "Windows Registry Editor Version 4.00\n",
    };
    for (const std::string& file : cases) {
        RegFileParseResult r = RegFileFormat::Parse(file);
        EXPECT_EQ(r.errorLine, 1);
        EXPECT_NE(r.error.find("not a registry file"), std::string::npos);
        EXPECT_TRUE(r.entries.empty());
    }
}

// REGEDIT4 files are accepted with CRLF line ends and converted on reading; the three entries are
// the key and its two values.
TEST(RegFileFormat, ReadsRegedit4InWindows1252) {
    // Old editors wrote the ANSI code page, and text hex data as single bytes.
    std::string file = "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Caf\xe9]\r\n"
                       "\"Name\"=\"Gr\xfc\xdf \x80\"\r\n"
                       "\"Path\"=hex(2):25,41,25,00\r\n";
    RegFileParseResult r = RegFileFormat::Parse(file);
    ASSERT_TRUE(r.ok()) << r.errorLine << ": " << r.error;
    ASSERT_EQ(r.entries.size(), 3u);
    EXPECT_EQ(r.entries[0].path.at(0), "Caf\xc3\xa9");
    // Quoted text gains a terminating zero and its non-ASCII bytes become multi-byte UTF-8: two
    // letters, two 2-byte sequences, a space, one 3-byte sequence and the zero make 11 bytes.
    EXPECT_EQ(r.entries[1].data, std::string("Gr\xc3\xbc\xc3\x9f \xe2\x82\xac\0", 11));
    EXPECT_EQ(r.entries[2].type, 2u);
    // In this dialect hex(2) bytes are kept as they stand, 4 in and 4 out, not read as UTF-16
    // pairs.
    EXPECT_EQ(r.entries[2].data, std::string("%A%\0", 4));
}

// Values carry no path of their own: Write puts each under the key entry before it, here the
// second key.
TEST(RegFileFormat, WritesTheWindowsLayout) {
    auto key = [](std::vector<std::string> path) {
        RegFileEntry e;
        e.root = "HKEY_CURRENT_USER";
        e.path = std::move(path);
        return e;
    };
    auto value = [](std::string name, DWORD type, std::string data) {
        RegFileEntry e;
        e.kind = RegFileEntry::Kind::Value;
        e.valueName = std::move(name);
        e.type = type;
        e.data = std::move(data);
        return e;
    };
    std::vector<RegFileEntry> entries = {
        key({"Software"}),
        key({"Software", "My \"App\""}),
        value("", 1, std::string("default\0", 8)),
        value("q\"uo\\te", 1, std::string("C:\\x \"y\"\0", 9)),
        value("n", 4, Bytes({0x2a, 0, 0, 0})),
        value("e", 2, std::string("%A%\0", 4)),
        value("m", 7, std::string("a\0b\0\0", 5)),
        value("z", 0, ""),
        value("t", 1, std::string("two\nlines\0", 10)),
        value("q", 0xb, Bytes({1, 2})),
    };
    // A blank line before each key line; the empty name as @; type 1 as quoted text with quote and
    // backslash escaped and its zero dropped; type 4 from four little-endian bytes as eight hex
    // digits; types 2 and 7 as UTF-16LE hex, so 4 bytes of "%A%" and zero become 8; empty data as
    // an empty hex list; text holding a line break as hex(1); other types as hex(n) of the raw
    // bytes; a blank line at the end.
    EXPECT_EQ(RegFileFormat::Write(entries),
              "Windows Registry Editor Version 5.00\n"
              "\n[HKEY_CURRENT_USER\\Software]\n"
              "\n[HKEY_CURRENT_USER\\Software\\My \"App\"]\n"
              "@=\"default\"\n"
              "\"q\\\"uo\\\\te\"=\"C:\\\\x \\\"y\\\"\"\n"
              "\"n\"=dword:0000002a\n"
              "\"e\"=hex(2):25,00,41,00,25,00,00,00\n"
              "\"m\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
              "\"z\"=hex(0):\n"
              "\"t\"=hex(1):74,00,77,00,6f,00,0a,00,6c,00,69,00,6e,00,65,00,73,00,00,00\n"
              "\"q\"=hex(b):01,02\n"
              "\n");
}

// At three characters a byte, 80 columns hold at most 26 bytes, so 300 bytes need at least 12
// lines, that is 11 continuations.
TEST(RegFileFormat, LongHexDataWrapsAt80ColumnsAndReadsBack) {
    std::string data;
    // i * 7 cast to char runs through every byte value once in the first 256 steps, since 7 and
    // 256 share no factor, so zero and bytes above 0x7f are both covered.
    for (int i = 0; i < 300; ++i)
        data += static_cast<char>(i * 7);
    RegFileEntry section;
    section.root = "HKEY_CURRENT_USER";
    section.path = {"k"};
    RegFileEntry value;
    value.kind = RegFileEntry::Kind::Value;
    value.valueName = "blob";
    value.type = 3;
    value.data = data;
    std::string text = RegFileFormat::Write({section, value});

    std::size_t start = 0, continuations = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        EXPECT_LE(line.size(), 80u) << line;
        // text[start - 2] is the last character of the previous line, just before its '\n'; a
        // backslash there makes this line a continuation, which must start with two spaces.
        if (start > 0 && text[start - 2] == '\\') {
            EXPECT_EQ(line.substr(0, 2), "  ");
            ++continuations;
        }
        start = end + 1;
    }
    EXPECT_GE(continuations, 11u);

    RegFileParseResult r = RegFileFormat::Parse(text);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_TRUE(FindValue(r, "blob"));
    EXPECT_EQ(FindValue(r, "blob")->data, data);
}

// Type 2 is written as UTF-16LE hex, so bytes that form no valid UTF-8 must pass through that
// conversion and come back as they were; the 13 bytes include the appended zero.
TEST(RegFileFormat, TextThatIsNotUtf8SurvivesUtf16HexData) {
    // Registry strings are byte strings: bytes that are not UTF-8 must come back unchanged.
    std::string odd = std::string("a\xff\xc3(\xed\xa0\x80z\xf0\x9f\x98\x80", 12) + '\0';
    RegFileEntry section;
    // A key entry with no path stands for the root key itself.
    section.root = "HKEY_LOCAL_MACHINE";
    RegFileEntry value;
    value.kind = RegFileEntry::Kind::Value;
    value.valueName = "v";
    value.type = 2;
    value.data = odd;
    RegFileParseResult r = RegFileFormat::Parse(RegFileFormat::Write({section, value}));
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_TRUE(FindValue(r, "v"));
    EXPECT_EQ(FindValue(r, "v")->data, odd);
}

} // namespace

namespace {

// The result is sized once, as the depth cases below repeat a piece up to 200000 times.
std::string Repeat(const std::string& piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t k = 0; k < times; ++k)
        out += piece;
    return out;
}

// A key line depth levels below HKEY_CURRENT_USER, every level named k: depth 2 gives
// [HKEY_CURRENT_USER\k\k].
std::string KeyOfDepth(std::size_t depth) {
    return "[HKEY_CURRENT_USER" + Repeat("\\k", depth) + "]\n";
}

struct LimitCase {
    const char* label;
    std::string text;   // after the header
    const char* reason; // part of the message; null when the file is sound
};

// Names are limited in characters as the system the format comes from counts them
// (UTF-16 units: U+00E9 is one, U+1F600 two), never in bytes; key paths in levels, checked
// without walking the path recursively.
TEST(RegFileFormat, NamesAndDepthAreLimitedInCharactersAndLevels) {
    const std::string e = "\xc3\xa9";            // one character, two bytes
    const std::string grin = "\xf0\x9f\x98\x80"; // two UTF-16 units, four bytes
    // Each limit is tried on its value and one past it: 255 two-byte characters are 510 bytes and
    // pass, while 128 four-byte characters count as 256 units and fail. The 200000-level case must
    // end with the same depth message as 513.
    const LimitCase cases[] = {
        {"512 levels", KeyOfDepth(512) + "\"v\"=\"1\"\n", nullptr},
        {"513 levels", KeyOfDepth(513), "deeper than 512 levels"},
        {"200000 levels", KeyOfDepth(200000) + "\"v\"=\"1\"\n", "deeper than 512 levels"},
        {"255 two-byte characters", "[HKEY_CURRENT_USER\\" + Repeat(e, 255) + "]\n", nullptr},
        {"256 characters", "[HKEY_CURRENT_USER\\" + Repeat(e, 256) + "]\n", "longer than 255"},
        {"127 characters beyond U+FFFF", "[HKEY_CURRENT_USER\\" + Repeat(grin, 127) + "]\n",
         nullptr},
        {"128 characters beyond U+FFFF", "[HKEY_CURRENT_USER\\" + Repeat(grin, 128) + "]\n",
         "longer than 255"},
        {"value name of 16383 characters",
         "[HKEY_CURRENT_USER\\k]\n\"" + Repeat(e, 16383) + "\"=\"1\"\n", nullptr},
        {"value name of 16384 characters",
         "[HKEY_CURRENT_USER\\k]\n\"" + Repeat(e, 16384) + "\"=\"1\"\n",
         "value name longer than 16383"},
    };
    for (const LimitCase& c : cases) {
        RegFileParseResult r = RegFileFormat::Parse(Header + c.text);
        if (!c.reason) {
            // A sound case must also yield entries, so a parse that drops the line without an
            // error does not pass.
            EXPECT_TRUE(r.ok()) << c.label << ": " << r.error;
            EXPECT_FALSE(r.entries.empty()) << c.label;
        } else {
            EXPECT_FALSE(r.ok()) << c.label;
            EXPECT_NE(r.error.find(c.reason), std::string::npos) << c.label << ": " << r.error;
        }
    }
}

TEST(RegFileFormat, ValueDataIsLimitedToOneMebibyte) {
    const std::string key = "[HKEY_CURRENT_USER\\k]\n";
    const std::string atLimit(RegFileFormat::MaxValueBytes - 1, 'x'); // and the text's zero
    // One byte "00" and then MaxValueBytes more make hexBeyond one byte past the limit.
    std::string hexBeyond = "\"v\"=hex:00";
    for (std::size_t k = 0; k < RegFileFormat::MaxValueBytes; ++k)
        hexBeyond += ",00";
    const LimitCase cases[] = {
        {"text of the limit with its zero", key + "\"v\"=\"" + atLimit + "\"\n", nullptr},
        {"text one byte beyond", key + "\"v\"=\"" + atLimit + "x\"\n", "larger than 1 MiB"},
        {"binary one byte beyond", key + hexBeyond + "\n", "larger than 1 MiB"},
    };
    for (const LimitCase& c : cases) {
        RegFileParseResult r = RegFileFormat::Parse(Header + c.text);
        if (!c.reason) {
            EXPECT_TRUE(r.ok()) << c.label << ": " << r.error;
        } else {
            EXPECT_EQ(r.errorLine, 4) << c.label;
            EXPECT_NE(r.error.find(c.reason), std::string::npos) << c.label << ": " << r.error;
            EXPECT_FALSE(FindValue(r, "v")) << c.label;
        }
    }
}

// A UTF-16 file cut after half a character is damaged at its end: the error names the last
// line, and what comes before it still reads (the lenient reader keeps it).
TEST(RegFileFormat, AnOddTrailingByteInAUtf16FileIsAnErrorOnItsLine) {
    std::string utf16 = "\xff\xfe";
    for (char c : Header + "[HKEY_CURRENT_USER\\k]\n\"v\"=\"1\"\n") {
        utf16 += c;
        utf16 += '\0';
    }
    RegFileParseResult whole = RegFileFormat::Parse(utf16);
    EXPECT_TRUE(whole.ok()) << whole.error;
    RegFileParseResult cut = RegFileFormat::Parse(utf16 + "A");
    EXPECT_EQ(cut.errorLine, 5);
    EXPECT_NE(cut.error.find("half a character"), std::string::npos) << cut.error;
    EXPECT_TRUE(FindValue(cut, "v"));
    // The odd byte after a last line without its line end is on that line.
    utf16.resize(utf16.size() - 2);
    EXPECT_EQ(RegFileFormat::Parse(utf16 + "A").errorLine, 4);
}

// Values name their key through the section line before them and do not copy its path,
// so many values under a deep key take memory as the file does.
TEST(RegFileFormat, ValuesBelongToTheKeyLineBeforeThem) {
    // 512 is the deepest key allowed; 1000 values that each copied its path would hold 512000
    // segments.
    std::string text = Header + KeyOfDepth(512);
    for (int k = 0; k < 1000; ++k)
        text += "\"v" + std::to_string(k) + "\"=dword:00000001\n";
    RegFileParseResult r = RegFileFormat::Parse(text);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.entries.size(), 1001u);
    EXPECT_EQ(r.entries[0].path.size(), 512u);
    // Values keep an empty path; their key is the nearest key entry before them, here entries[0].
    EXPECT_TRUE(r.entries[1000].path.empty());
}

} // namespace
