// The ini-file view of a key and its binary reads, against real hive files.
#include "RegistryTestSupport.h"
#include "TestEnvironment.h"

#include "platform/registry/RegIniFile.h"
#include "platform/registry/RegistryException.h"
#include "platform/registry/RegistryTools.h"

#include <gtest/gtest.h>

using namespace registry_test;

namespace {

const std::string kKey = "Software\\Quorvane\\Test";
const std::string kSection = "Values";
// A section of the view is a subkey of its key, so section "Values" is stored at this path.
const std::string kSectionKey = kKey + "\\" + kSection;

class RegIniFileTest : public ::testing::Test {
protected:
    // Each test gets its own config folder, whose user.reg is the hive these tests read and write.
    ScopedConfigDir config;
};

// The view is built on a path none of whose parents exist yet; all of them are created.
TEST_F(RegIniFileTest, CreatingTheViewCreatesTheKeyAndItsParents) {
    ASSERT_FALSE(KeyExists("Software\\Quorvane"));
    TRegIniFile ini(kKey);
    EXPECT_NE(ini.CurrentKey(), nullptr);
    EXPECT_TRUE(KeyExists(kKey));
    // Seeded with a stale name: ReadSections replaces the list's contents rather than appending.
    std::vector<std::string> sections{"stale"};
    ini.ReadSections(sections);
    EXPECT_TRUE(sections.empty());
}

TEST_F(RegIniFileTest, ReadsTextAsStringIntegerAndBoolean) {
    struct Case {
        const char* name;
        std::string stored; // raw REG_SZ data
        std::string asString;
        int asInteger; // default 42
        bool asBoolFromTrue;
        bool asBoolFromFalse;
    };
    const std::string z(1, '\0');
    // ReadInteger takes the whole text as a 32-bit decimal or gives the default: "12x" and
    // 2147483648, one past the int maximum, give 42. ReadBool gives the default for those same
    // texts and otherwise tests the number against zero. Text counts up to its first zero byte,
    // and a missing zero is accepted. The minimum is written -2147483647 - 1 because the literal
    // 2147483648 does not fit in int.
    const Case cases[] = {
        {"decimal", "3" + z, "3", 3, true, true},
        {"negative", "-1" + z, "-1", -1, true, true},
        {"zero", "0" + z, "0", 0, false, false},
        {"two", "2" + z, "2", 2, true, true},
        {"letters", "abc" + z, "abc", 42, true, false},
        {"empty", z, "", 42, true, false},
        {"trailing junk", "12x" + z, "12x", 42, true, false},
        {"too large", "2147483648" + z, "2147483648", 42, true, false},
        {"int min", "-2147483648" + z, "-2147483648", -2147483647 - 1, true, true},
        {"text after zero", std::string("7") + z + "9" + z, "7", 7, true, true},
        {"no terminating zero", "5", "5", 5, true, true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(SetValue(kSectionKey, c.name, REG_SZ, c.stored));
    }
    ASSERT_TRUE(SetValue(kSectionKey, "expandable", REG_EXPAND_SZ, "%HOME%" + z));

    TRegIniFile ini(kKey);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ini.ReadString(kSection, c.name, "def"), c.asString);
        EXPECT_EQ(ini.ReadInteger(kSection, c.name, 42), c.asInteger);
        EXPECT_EQ(ini.ReadBool(kSection, c.name, true), c.asBoolFromTrue);
        EXPECT_EQ(ini.ReadBool(kSection, c.name, false), c.asBoolFromFalse);
    }
    // Expandable text reads as plain text, returned unexpanded.
    EXPECT_EQ(ini.ReadString(kSection, "expandable", "def"), "%HOME%");
}

TEST_F(RegIniFileTest, MissingSectionOrValueGivesTheDefault) {
    TRegIniFile ini(kKey);
    EXPECT_EQ(ini.ReadString("No Such Section", "X", "def"), "def");
    EXPECT_EQ(ini.ReadInteger("No Such Section", "X", -7), -7);
    EXPECT_TRUE(ini.ReadBool("No Such Section", "X", true));
    // The section now exists, so the checks below meet a missing value rather than a missing
    // section.
    ASSERT_TRUE(SetText(kSectionKey, "Other", "1"));
    EXPECT_EQ(ini.ReadString(kSection, "X", "def"), "def");
    EXPECT_FALSE(ini.ReadBool(kSection, "X", false));
    // Reading never creates what it looks for.
    EXPECT_FALSE(KeyExists(kKey + "\\No Such Section"));
}

// Values of other types throw instead of giving the default, even a binary value whose single byte
// reads as "1".
TEST_F(RegIniFileTest, ReadingANonTextValueThrows) {
    ASSERT_TRUE(SetValue(kSectionKey, "Number", REG_DWORD, Bytes({1, 0, 0, 0})));
    ASSERT_TRUE(SetValue(kSectionKey, "Binary", REG_BINARY, "1"));
    ASSERT_TRUE(SetValue(kSectionKey, "Multi", REG_MULTI_SZ, std::string("1\0\0", 3)));
    TRegIniFile ini(kKey);
    for (const char* name : {"Number", "Binary", "Multi"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(ini.ReadString(kSection, name, ""), ERegistryException);
        EXPECT_THROW(ini.ReadInteger(kSection, name, 0), ERegistryException);
        EXPECT_THROW(ini.ReadBool(kSection, name, false), ERegistryException);
    }
}

TEST_F(RegIniFileTest, WritesTextValuesCreatingTheSection) {
    {
        // The view lives only in this scope, so the values are checked after it is destroyed.
        TRegIniFile ini(kKey);
        ini.WriteInteger(kSection, "Int", -25);
        ini.WriteBool(kSection, "True", true);
        ini.WriteBool(kSection, "False", false);
        ini.WriteString(kSection, "Text", "hello");
    }
    const std::string z(1, '\0');
    // Numbers and booleans are stored as REG_SZ text with a terminating zero: -25 as "-25", true
    // as "1", false as "0".
    const std::pair<const char*, std::string> expected[] = {
        {"Int", "-25" + z}, {"True", "1" + z}, {"False", "0" + z}, {"Text", "hello" + z}};
    for (const auto& [name, data] : expected) {
        SCOPED_TRACE(name);
        auto value = QueryValue(kSectionKey, name);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->type, REG_SZ);
        EXPECT_EQ(value->data, data);
    }
    // The hive on disk holds them, as text a person can read.
    const std::string hive = ReadFileBytes(config.Path() + "/user.reg");
    EXPECT_NE(hive.find("\"Int\"=\"-25\""), std::string::npos) << hive;
}

// beta was made before Alpha, yet sections list as Alpha, beta, Values: sorted without regard to
// case. Values list in creation order, the binary one included.
TEST_F(RegIniFileTest, ListsSectionsAndValueNamesInEnumerationOrder) {
    ASSERT_TRUE(SetText(kKey + "\\beta", "x", "1"));
    ASSERT_TRUE(SetText(kKey + "\\Alpha", "x", "1"));
    ASSERT_TRUE(SetText(kSectionKey, "Zulu", "1"));
    ASSERT_TRUE(SetText(kSectionKey, "alpha", "1"));
    ASSERT_TRUE(SetValue(kSectionKey, "Mike", REG_BINARY, "\x01"));
    const std::string longName(1000, 'L'); // longer than the first name buffer
    ASSERT_TRUE(SetText(kSectionKey, longName, "1"));
    ASSERT_TRUE(SetText(kSectionKey, "After", "1"));

    TRegIniFile ini(kKey);
    std::vector<std::string> names;
    ini.ReadSections(names);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Values"}));
    ini.ReadSection(kSection, names);
    EXPECT_EQ(names, (std::vector<std::string>{"Zulu", "alpha", "Mike", longName, "After"}));
    // Stale entry again: a missing section clears the list instead of leaving it.
    names = {"stale"};
    ini.ReadSection("Missing", names);
    EXPECT_TRUE(names.empty());
}

// Same fixture, for the binary view.
class BinRegIniFileTest : public RegIniFileTest {};

TEST_F(BinRegIniFileTest, ReadsRawBytesOfEveryNonTextType) {
    const std::string z(1, '\0');
    const std::pair<DWORD, std::string> stored[] = {
        {REG_BINARY, Bytes({0x00, 0x01, 0xFF})},
        {REG_NONE, Bytes({0x02, 0x00})},
        {REG_MULTI_SZ, "a" + z + "b" + z + z},
        {REG_BINARY, ""},
    };
    for (std::size_t i = 0; i < std::size(stored); ++i) {
        ASSERT_TRUE(
            SetValue(kSectionKey, "v" + std::to_string(i), stored[i].first, stored[i].second));
    }
    TBinRegIniFile ini(kKey);
    for (std::size_t i = 0; i < std::size(stored); ++i) {
        SCOPED_TRACE(i);
        const std::string name = "v" + std::to_string(i);
        const int size = static_cast<int>(stored[i].second.size());
        EXPECT_EQ(ini.BinaryDataSize(kSection, name), size);
        // Four 0x5A bytes lie past the data's room, so a copy beyond the reported size shows up in
        // the last check.
        std::string buffer(size + 4, '\x5A');
        EXPECT_EQ(ini.ReadBinary(kSection, name, buffer.data(), size), size);
        EXPECT_EQ(buffer.substr(0, size), stored[i].second);
        EXPECT_EQ(buffer.substr(size), "\x5A\x5A\x5A\x5A"); // nothing written past the data
    }
}

// Missing data reads 0 bytes and has size -1, which tells a missing value apart from an empty one,
// whose size is 0.
TEST_F(BinRegIniFileTest, MissingSectionOrValueGivesZeroAndMinusOne) {
    ASSERT_TRUE(SetText(kSectionKey, "Other", "1"));
    TBinRegIniFile ini(kKey);
    char buffer[8] = {};
    EXPECT_EQ(ini.ReadBinary("Missing", "X", buffer, sizeof buffer), 0);
    EXPECT_EQ(ini.BinaryDataSize("Missing", "X"), -1);
    EXPECT_EQ(ini.ReadBinary(kSection, "X", buffer, sizeof buffer), 0);
    EXPECT_EQ(ini.BinaryDataSize(kSection, "X"), -1);
}

TEST_F(BinRegIniFileTest, TextNumbersAndTooSmallBuffersThrowAndLeaveTheViewUsable) {
    ASSERT_TRUE(SetText(kSectionKey, "Text", "abc"));
    ASSERT_TRUE(SetValue(kSectionKey, "Expand", REG_EXPAND_SZ, std::string("x\0", 2)));
    ASSERT_TRUE(SetValue(kSectionKey, "Number", REG_DWORD, Bytes({1, 0, 0, 0})));
    ASSERT_TRUE(SetValue(kSectionKey, "Binary", REG_BINARY, Bytes({1, 2, 3, 4, 5})));
    TBinRegIniFile ini(kKey);
    char buffer[16] = {};
    for (const char* name : {"Text", "Expand", "Number"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(ini.ReadBinary(kSection, name, buffer, sizeof buffer), ERegistryException);
    }
    // A buffer one byte short of the 5-byte value throws rather than being filled in part.
    EXPECT_THROW(ini.ReadBinary(kSection, "Binary", buffer, 4), ERegistryException);
    // The view is back on its own key after every failure.
    EXPECT_EQ(ini.ReadBinary(kSection, "Binary", buffer, 5), 5);
    std::vector<std::string> sections;
    ini.ReadSections(sections);
    // Only Values is listed, so the view still starts from kKey and not from the section it last
    // failed in.
    EXPECT_EQ(sections, std::vector<std::string>{kSection});
}

} // namespace
