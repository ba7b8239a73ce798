// User-defined wipe methods read from the sibling product's store.
#include "SettingsTestSupport.h"
#include "TestEnvironment.h"

#include "platform/registry/RegistryException.h"
#include "settings/GlobalsAndOptions.h"
#include "settings/RegImport.h"
#include "wipers/WipersReg.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace settings_test;

namespace {

// The store of user methods: each subkey below it is one method, named by the subkey, whose values
// are its pass records and an optional "Description" text.
const std::string kStore = std::string(UserMethodsStoreKey) + "\\" + UserMethodsSubPath;

std::string MethodKey(const std::string& name) {
    return kStore + "\\" + name;
}

// Only the fields of the given kind are compared, so value is ignored for random and pattern
// passes, and low and high matter only for random ones.
struct ExpectedPass {
    TWipePassKind kind;
    int value; // constant
    int low;   // random
    int high;  // random
    std::string pattern;
    bool verify;
};

void ExpectPasses(const TWipeMethod& method, const std::vector<ExpectedPass>& expected) {
    // If the counts differ, ASSERT_EQ returns from this helper before the loop, so GetPass is only
    // called with indices below PassCount; the calling test still goes on.
    ASSERT_EQ(method.PassCount(), static_cast<int>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("pass " + std::to_string(i));
        const TWipePass* pass = method.GetPass(static_cast<int>(i));
        const ExpectedPass& e = expected[i];
        EXPECT_EQ(pass->Kind, e.kind);
        EXPECT_EQ(pass->Verify, e.verify);
        switch (e.kind) {
        case pkConstant:
            EXPECT_EQ(pass->Value, e.value);
            // A constant pass must also carry no leftover pattern from an earlier setter.
            EXPECT_TRUE(pass->Pattern.empty());
            break;
        case pkRandom:
            EXPECT_EQ(pass->RandomLow, e.low);
            EXPECT_EQ(pass->RandomHigh, e.high);
            break;
        case pkPattern:
            EXPECT_EQ(pass->Pattern, e.pattern);
            break;
        }
    }
}

class WipersRegTest : public ::testing::Test {
protected:
    // Each test starts with an empty global catalogue, which LoadUserWipeMethods fills; TearDown
    // drops it so no method carries over into the next test.
    void SetUp() override { WipeMethods = std::make_unique<TWipeMethodList>(); }
    void TearDown() override { WipeMethods.reset(); }

    // Returns the catalogue's size after loading, and that size includes methods already present:
    // with the seven standard methods added first, three user methods give 7 + 3 = 10.
    int Load() { return LoadUserWipeMethods(UserMethodsStoreKey, UserMethodsSubPath); }

    // Gives each test its own config directory; a user.reg written into it is the store that Load
    // then reads.
    ScopedConfigDir config;
};

// What the Windows registry editor writes when the store is exported: UTF-16LE with a
// byte order mark, CRLF, binary values as hex: lists (long ones continued with "\").
const char* const kExportedStore =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Quorvane\\Effacio]\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Quorvane\\Effacio\\Erase Options]\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Quorvane\\Effacio\\Erase Options\\Wipe Methods]\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Quorvane\\Effacio\\Erase Options\\Wipe Methods\\My "
    "method]\n"
    "\"Description\"=\"Test\"\n"
    "\"Pass 1\"=hex:00,01,ff\n"
    "\"Pass 2\"=hex:02,00,ff,00\n"
    "\"Pass 3\"=hex:01,00,41,42,43\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Quorvane\\Effacio\\Erase Options\\Wipe Methods\\Long "
    "pattern]\n"
    "\"Pass 1\"=hex:01,01,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n"
    "  16,17,18,19,1a,1b,1c,1d,1e\n"
    "\n";

TEST_F(WipersRegTest, ReadsTheMethodsOfAStoreExportedOnWindows) {
    // Record layout, traced from this store: byte 0 is the kind (00 constant, 01 pattern, 02
    // random), byte 1 is the verify flag, and the rest is the payload. "Pass 2" 02,00,ff,00 is
    // therefore an unchecked random pass whose bounds ff,00 come back ordered as 0x00..0xFF.
    WriteFileBytes(config.Path() + "/user.reg", WindowsRegFile(kExportedStore));
    EXPECT_EQ(Load(), 2);

    // Sorted by name: "Long pattern" before "My method".
    const TWipeMethod* longPattern = WipeMethods->GetMethod(0);
    ASSERT_NE(longPattern, nullptr);
    EXPECT_EQ(longPattern->Name, "Long pattern");
    // A method with no "Description" value gets this default text.
    EXPECT_EQ(longPattern->Description, "No description is available");
    std::string bytes;
    // Builds the 30 bytes 0x01..0x1e that the continued hex line of "Long pattern" holds after its
    // kind byte 01 and verify byte 01.
    for (int b = 1; b <= 0x1e; ++b) {
        bytes.push_back(static_cast<char>(b));
    }
    ExpectPasses(*longPattern, {{pkPattern, 0, 0, 0, bytes, true}});

    const TWipeMethod* method = WipeMethods->GetMethod(1);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->Name, "My method");
    EXPECT_EQ(method->Description, "Test");
    EXPECT_FALSE(method->IsStandard);
    ExpectPasses(*method, {{pkConstant, 0xFF, 0, 0, "", true},
                           {pkRandom, 0, 0x00, 0xFF, "", false},
                           {pkPattern, 0, 0, 0, "ABC", false}});
}

TEST_F(WipersRegTest, ImportedExportIsReadTheSame) {
    // The .reg file sits outside the config directory. ImportRegFile merges it into the store, and
    // the methods read back must match the case where the file is written directly.
    ScopedTempDir downloads;
    const std::string file = downloads.Path() + "/methods.reg";
    WriteFileBytes(file, WindowsRegFile(kExportedStore));
    const auto merged = ImportRegFile(file);
    // On failure, merged.error() puts the reason into the assertion message.
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(Load(), 2);
    EXPECT_EQ(WipeMethods->GetMethod(1)->Name, "My method");
    EXPECT_EQ(WipeMethods->GetMethod(1)->PassCount(), 3);
}

// The .reg text of a method key holding `passes` constant passes, and a description.
std::string MethodSection(const std::string& name, int passes, bool description) {
    std::string text = "\n[HKEY_CURRENT_USER\\" + MethodKey(name) + "]\n";
    if (description) {
        text += "\"Description\"=\"d\"\n";
    }
    for (int k = 0; k < passes; ++k) {
        char line[32]; // short names, so that 200,000 passes stay below the file limit
        // Value names are k in hexadecimal, so they stay unique and short: the largest, k =
        // 199999, is "30d3f", which makes a 21-character line that fits the 32-byte buffer.
        std::snprintf(line, sizeof line, "\"%x\"=hex:00,00,ff\n", static_cast<unsigned>(k));
        text += line;
    }
    return text;
}

// A method beyond the pass limit is left out with the reason, before any of its passes is
// read; the methods around it load. "Description" is not a pass, "description" is.
TEST_F(WipersRegTest, AMethodOfMoreThanAThousandPassesIsLeftOutAndTheOthersLoad) {
    // The trailing lowercase "description" line falls into the last section, so "Zulu" ends with 2
    // + 1 = 3 passes.
    WriteFileBytes(config.Path() + "/user.reg",
                   "Windows Registry Editor Version 5.00\n" + MethodSection("Alpha", 1, false) +
                       MethodSection("At the limit", 1000, true) +
                       MethodSection("Beyond", 1001, false) +
                       MethodSection("Beyond with description", 1001, true) +
                       MethodSection("Huge", 200000, true) + MethodSection("Zulu", 2, false) +
                       "\"description\"=hex:00,00,01\n");
    // Each reason given for a method that is left out is collected here, in the order the methods
    // are met.
    std::vector<std::string> refused;
    EXPECT_EQ(LoadUserWipeMethods(UserMethodsStoreKey, UserMethodsSubPath,
                                  [&refused](const std::string& why) { refused.push_back(why); }),
              3);
    // Only "Alpha", "At the limit" and "Zulu" load, so the count is 3, and the refused methods
    // leave no gap in the indices.
    EXPECT_EQ(WipeMethods->GetMethod(0)->Name, "Alpha");
    EXPECT_EQ(WipeMethods->GetMethod(1)->Name, "At the limit");
    EXPECT_EQ(WipeMethods->GetMethod(1)->PassCount(), 1000);
    EXPECT_EQ(WipeMethods->GetMethod(2)->Name, "Zulu");
    EXPECT_EQ(WipeMethods->GetMethod(2)->PassCount(), 3);
    // The reported number counts every value of the key, "Description" included. "Beyond with
    // description" stores 1001 + 1 = 1002 values and is refused, while "At the limit" stores 1000
    // + 1 = 1001 values and loads, so the limit applies to passes, not to values.
    const std::string limit = " values; a method may have at most 1000 passes (and a "
                              "\"Description\"); it is left out";
    EXPECT_EQ(refused, (std::vector<std::string>{
                           "wipe method \"Beyond\" stores 1001" + limit,
                           "wipe method \"Beyond with description\" stores 1002" + limit,
                           "wipe method \"Huge\" stores 200001" + limit}));
}

TEST_F(WipersRegTest, RecordsBelowTheirSizeOrOfUnknownKindAreSkipped) {
    const std::string key = MethodKey("Records");
    // The kept passes follow the order in which the values are written here. Records are skipped
    // when they are shorter than 3 bytes for a constant or a pattern, shorter than 4 bytes for a
    // random pass, or of unknown kind (5). "equal bounds" 02,01,07,07 becomes constant 0x07
    // because a range of one value is a constant.
    const std::pair<const char*, std::string> values[] = {
        {"constant too short", Bytes({0x00, 0x00})},
        {"random too short", Bytes({0x02, 0x01, 0x05})},
        {"kind 5", Bytes({0x05, 0x00, 0x00})},
        {"single byte", Bytes({0x00})},
        {"empty", ""},
        {"pattern without bytes", Bytes({0x01, 0x01})},
        {"equal bounds", Bytes({0x02, 0x01, 0x07, 0x07})},
        {"constant with extra bytes", Bytes({0x00, 0x01, 0xFF, 0xEE, 0xDD})},
        {"random reversed", Bytes({0x02, 0x00, 0x90, 0x10, 0xAA})},
        {"pattern from a zero byte", Bytes({0x01, 0x02, 0x00, 0x41})},
        {"pattern with inner zero", Bytes({0x01, 0x00, 0x41, 0x00, 0x42})},
        {"none typed", Bytes({0x00, 0x00, 0x33})},
    };
    for (const auto& [name, data] : values) {
        // Data of type REG_NONE is decoded like binary, so "none typed" 00,00,33 becomes an
        // unchecked constant 0x33.
        const DWORD type = std::string(name) == "none typed" ? REG_NONE : REG_BINARY;
        ASSERT_TRUE(SetValue(key, name, type, data));
    }
    TBinRegIniFile store(kStore);
    // Reads the single method named by its subkey from a store opened at kStore. In the expected
    // result, the verify byte 02 of "pattern from a zero byte" gives a verified pass, so any
    // nonzero verify byte counts as true.
    std::unique_ptr<TWipeMethod> method = LoadUserWipeMethod(store, "Records").value();
    ASSERT_NE(method, nullptr);
    ExpectPasses(*method, {{pkConstant, 0x07, 0, 0, "", true},
                           {pkConstant, 0xFF, 0, 0, "", true},
                           {pkRandom, 0, 0x10, 0x90, "", false},
                           // never an empty pattern: a leading zero writes zeros
                           {pkConstant, 0x00, 0, 0, "", true},
                           {pkPattern, 0, 0, 0, std::string("A\0B", 3), false},
                           {pkConstant, 0x33, 0, 0, "", false}});
}

TEST_F(WipersRegTest, OnlyAValueNamedExactlyDescriptionIsTheDescription) {
    // Value names are unique without regard to case, so each spelling gets its method.
    ASSERT_TRUE(SetValue(MethodKey("Lower"), "description", REG_BINARY, Bytes({0, 0, 0xAB})));
    ASSERT_TRUE(SetValue(MethodKey("Upper"), "DESCRIPTION", REG_BINARY, Bytes({0, 1, 0xCD})));
    ASSERT_TRUE(SetText(MethodKey("Exact"), "Description", "Stored"));
    ASSERT_TRUE(SetValue(MethodKey("Exact"), "p", REG_BINARY, Bytes({0x00, 0x00, 0x01})));
    // An empty "Description" is still the description: it is kept as "" rather than replaced by
    // the default text.
    ASSERT_TRUE(SetText(MethodKey("Empty description"), "Description", ""));
    ASSERT_TRUE(SetValue(MethodKey("Empty description"), "p", REG_BINARY, Bytes({0, 0, 1})));

    TBinRegIniFile store(kStore);
    auto lower = *LoadUserWipeMethod(store, "Lower");
    ASSERT_NE(lower, nullptr);
    // A lowercase "description" is an ordinary pass record: 00,00,AB decodes to an unchecked
    // constant 0xAB, and the method gets the default description.
    EXPECT_EQ(lower->Description, "No description is available");
    ExpectPasses(*lower, {{pkConstant, 0xAB, 0, 0, "", false}});
    auto upper = *LoadUserWipeMethod(store, "Upper");
    ASSERT_NE(upper, nullptr);
    ExpectPasses(*upper, {{pkConstant, 0xCD, 0, 0, "", true}});
    auto exact = *LoadUserWipeMethod(store, "Exact");
    ASSERT_NE(exact, nullptr);
    EXPECT_EQ(exact->Description, "Stored");
    ExpectPasses(*exact, {{pkConstant, 0x01, 0, 0, "", false}}); // the text is not a pass
    auto empty = *LoadUserWipeMethod(store, "Empty description");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->Description, "");
}

TEST_F(WipersRegTest, MethodsWithoutAUsablePassAreNotAdded) {
    // A key holding only a description, only skipped records, or no values of its own (just a
    // subkey) yields no method, so only "Usable" counts.
    ASSERT_TRUE(SetText(MethodKey("Only description"), "Description", "Nothing else"));
    ASSERT_TRUE(SetValue(MethodKey("Only skipped"), "p", REG_BINARY, Bytes({0x07, 0x00, 0x00})));
    ASSERT_TRUE(SetText(MethodKey("Empty") + "\\Child", "x", "1")); // no values of its own
    ASSERT_TRUE(SetValue(MethodKey("Usable"), "p", REG_BINARY, Bytes({0x00, 0x00, 0x00})));
    EXPECT_EQ(Load(), 1);
    EXPECT_EQ(WipeMethods->GetMethod(0)->Name, "Usable");
}

TEST_F(WipersRegTest, AMissingStoreIsCreatedEmpty) {
    // With no store key present, loading returns 0 and leaves the key in place.
    EXPECT_EQ(Load(), 0);
    EXPECT_TRUE(KeyExists(kStore));
}

TEST_F(WipersRegTest, MethodsFollowTheStandardOnesInCaseInsensitiveNameOrder) {
    for (std::uint8_t i = 0; i < 7; ++i) {
        // The standard methods take indices 0..6; the user methods follow at 7..9, sorted without
        // regard to case, so "Alpha" comes before "beta".
        TWipeMethod::AddToCatalogue(CreateStandardMethod(i));
    }
    for (const char* name : {"beta", "gamma", "Alpha"}) {
        ASSERT_TRUE(SetValue(MethodKey(name), "p", REG_BINARY, Bytes({0x00, 0x00, 0x00})));
    }
    EXPECT_EQ(Load(), 10);
    EXPECT_EQ(WipeMethods->GetMethod(7)->Name, "Alpha");
    EXPECT_EQ(WipeMethods->GetMethod(8)->Name, "beta");
    EXPECT_EQ(WipeMethods->GetMethod(9)->Name, "gamma");
}

TEST(SortMethodNames, IgnoresCaseAndKeepsTheOrderOfNamesEqualButForCase) {
    // A stable, case-insensitive sort: "beta" and "BETA" compare equal and keep their input order,
    // and "a" sorts first because it is a prefix of "Alpha".
    std::vector<std::string> names{"gamma", "beta", "Alpha", "BETA", "alpha2", "Zeta", "a"};
    SortMethodNames(names);
    EXPECT_EQ(names,
              (std::vector<std::string>{"a", "Alpha", "alpha2", "beta", "BETA", "gamma", "Zeta"}));
}

TEST_F(WipersRegTest, AnUnreadableValueEndsTheLoadingKeepingEarlierMethods) {
    struct Case {
        const char* name;
        const char* valueName;
        DWORD type;
        std::string data;
    };
    // Each case puts one unreadable value into "Beta": pass data stored as text, expandable text
    // or a number, or a "Description" stored as binary instead of text.
    const Case cases[] = {
        {"pass stored as text", "Pass 1", REG_SZ, std::string("\x00\x01\xFF\x00", 4)},
        {"pass stored as expandable text", "Pass 1", REG_EXPAND_SZ, std::string("x\0", 2)},
        {"pass stored as a number", "Pass 1", REG_DWORD, Bytes({0, 1, 0xFF, 0})},
        {"binary description", "Description", REG_BINARY, Bytes({0x00, 0x00, 0x01})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh config directory and catalogue for each case, so no store or method from the
        // previous case remains.
        ScopedConfigDir fresh;
        WipeMethods = std::make_unique<TWipeMethodList>();
        ASSERT_TRUE(SetValue(MethodKey("Alpha"), "p", REG_BINARY, Bytes({0x00, 0x00, 0x11})));
        ASSERT_TRUE(SetValue(MethodKey("Beta"), "Good pass", REG_BINARY, Bytes({0, 0, 0x22})));
        ASSERT_TRUE(SetValue(MethodKey("Beta"), c.valueName, c.type, c.data));
        ASSERT_TRUE(SetValue(MethodKey("Gamma"), "p", REG_BINARY, Bytes({0x00, 0x00, 0x33})));
        // The exception leaves Load. "Alpha", which sorts first, is already in the catalogue;
        // neither "Beta" nor "Gamma" is added.
        EXPECT_THROW(Load(), ERegistryException);
        ASSERT_EQ(WipeMethods->Count(), 1);
        EXPECT_EQ(WipeMethods->GetMethod(0)->Name, "Alpha");
    }
}

} // namespace
