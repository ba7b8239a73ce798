// Merging .reg files into the store: all or nothing, with a message that names the line.
#include "SettingsTestSupport.h"
#include "TestEnvironment.h"

#include "settings/RegImport.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace settings_test;

namespace {

const std::string kSettings = "Software\\Quorvane\\Quorvane Voidmark\\Erase Options";

// Why an import that must be refused was: empty when it was merged, which the caller's
// expectation on the text then reports.
std::string Refusal(const std::string& path) {
    const auto imported = ImportRegFile(path);
    return imported ? std::string() : imported.error();
}

class RegImportTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SetText(kSettings, "WipeMethodIndex", "4")); }
    std::string Hive() const { return config.Path() + "/user.reg"; }

    ScopedConfigDir config;
    ScopedTempDir files;
};

TEST_F(RegImportTest, AMalformedFileChangesNothingAndNamesTheLine) {
    const std::string file = files.Path() + "/bad.reg";
    WriteFileBytes(file, WindowsRegFile("Windows Registry Editor Version 5.00\n"
                                        "\n"
                                        "[HKEY_CURRENT_USER\\Software\\Quorvane\\Quorvane "
                                        "Voidmark\\Erase Options]\n"
                                        "\"WipeMethodIndex\"=\"6\"\n"
                                        "\"ShowErrors\"=hex:zz,01\n"
                                        "\"WriteBufferSize\"=\"1\"\n"));
    const std::string hiveBefore = ReadFileBytes(Hive());
    const std::string message = Refusal(file);
    EXPECT_NE(message.find("line 5"), std::string::npos) << message;
    EXPECT_NE(message.find(file), std::string::npos) << message;
    EXPECT_EQ(ReadFileBytes(Hive()), hiveBefore);
    EXPECT_EQ(QueryValue(kSettings, "WipeMethodIndex")->data, std::string("4\0", 2));
    EXPECT_FALSE(QueryValue(kSettings, "WriteBufferSize").has_value());
}

TEST_F(RegImportTest, AFileThatIsNotARegistryExportOrIsMissingIsRefused) {
    const std::string notReg = files.Path() + "/notes.txt";
    WriteFileBytes(notReg, "shopping list\n");
    const std::string hiveBefore = ReadFileBytes(Hive());
    std::string message = Refusal(notReg);
    EXPECT_NE(message.find("line 1"), std::string::npos) << message;
    message = Refusal(files.Path() + "/missing.reg");
    EXPECT_NE(message.find("missing.reg"), std::string::npos) << message;
    EXPECT_EQ(ReadFileBytes(Hive()), hiveBefore);
}

TEST_F(RegImportTest, AWellFormedFileIsMerged) {
    const std::string file = files.Path() + "/good.reg";
    WriteFileBytes(file, "Windows Registry Editor Version 5.00\n\n"
                         "[HKEY_CURRENT_USER\\Software\\Quorvane\\Quorvane Voidmark\\Erase "
                         "Options]\n"
                         "\"WriteBufferSize\"=\"1\"\n");
    const auto merged = ImportRegFile(file);
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_NE(merged->find(file), std::string::npos);
    EXPECT_EQ(QueryValue(kSettings, "WipeMethodIndex")->data, std::string("4\0", 2));
    EXPECT_EQ(QueryValue(kSettings, "WriteBufferSize")->data, std::string("1\0", 2));
}

std::string MethodPasses(const std::string& name, int from, int to) {
    std::string text = "[HKEY_CURRENT_USER\\Software\\Quorvane\\Effacio\\Erase Options\\Wipe "
                       "Methods\\" +
                       name + "]\n";
    for (int k = from; k < to; ++k) {
        char line[32]; // short names, so that 200,000 passes stay below the file limit
        std::snprintf(line, sizeof line, "\"%x\"=hex:00,00,ff\n", static_cast<unsigned>(k));
        text += line;
    }
    return text + "\n";
}

// What the import would leave in the store must load at the next start: a method beyond
// the pass limit, in the file or only once merged with what is stored, refuses the import.
TEST_F(RegImportTest, AWipeMethodBeyondThePassLimitIsRefusedAsAWhole) {
    const std::string head = "Windows Registry Editor Version 5.00\n\n";
    const std::string file = files.Path() + "/methods.reg";
    WriteFileBytes(file, head + MethodPasses("Stored", 0, 600));
    const auto stored = ImportRegFile(file);
    ASSERT_TRUE(stored) << stored.error();
    const std::string hiveBefore = ReadFileBytes(Hive());

    struct Case {
        const char* label;
        std::string file;
        const char* reason;
    };
    const Case cases[] = {
        {"200000 passes", head + MethodPasses("Other", 0, 1) + MethodPasses("Huge", 0, 200000),
         "wipe method \"Huge\" stores 200000 values; a method may have at most 1000 passes"},
        {"1001 passes once merged", head + MethodPasses("Stored", 600, 1001),
         "wipe method \"Stored\" stores 1001 values"},
    };
    for (const Case& c : cases) {
        WriteFileBytes(file, c.file);
        const std::string message = Refusal(file);
        EXPECT_EQ(message.find("Cannot import " + file + ": "), 0u) << c.label << ": " << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.label << ": " << message;
        EXPECT_EQ(ReadFileBytes(Hive()), hiveBefore) << c.label;
    }
    WriteFileBytes(file, head + MethodPasses("Stored", 600, 1000));
    const auto merged = ImportRegFile(file);
    EXPECT_TRUE(merged) << merged.error();
}

std::string Repeat(const std::string& piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t k = 0; k < times; ++k) {
        out += piece;
    }
    return out;
}

// What the store could not keep, or the next start could not read, is refused as a whole:
// the settings stay as they were and the hive on disk is the one before.
TEST_F(RegImportTest, ImportsBeyondTheStoresLimitsAreRefusedAndSettingsStay) {
    const std::string head = "Windows Registry Editor Version 5.00\n\n";
    const std::string settingsKey = "[HKEY_CURRENT_USER\\" + kSettings;
    // One chain of 512 levels is 33 MB of key lines in the hive (one line per level), far
    // beyond what a registry file may hold, though the file to import takes 131 KB.
    const std::string beyondTheFileLimit = head + "[HKEY_CURRENT_USER\\Deep" +
                                           Repeat("\\" + Repeat("n", 255), 511) +
                                           "]\n\"v\"=\"1\"\n\n";
    struct Case {
        const char* label;
        std::string file;
        const char* reason;
    };
    const Case cases[] = {
        {"513 levels", head + "[HKEY_CURRENT_USER" + Repeat("\\k", 513) + "]\n\"v\"=\"1\"\n",
         "deeper than 512 levels"},
        {"a million levels", head + "[HKEY_CURRENT_USER" + Repeat("\\k", 1000000) + "]\n",
         "deeper than 512 levels"},
        {"a key name of 256 characters",
         head + settingsKey + "\\" + Repeat("\xc3\xa9", 256) + "]\n\"v\"=\"1\"\n",
         "longer than 255"},
        {"a value name of 16384 characters",
         head + settingsKey + "]\n\"" + Repeat("v", 16384) + "\"=\"1\"\n", "longer than 16383"},
        {"a hive beyond what the next start reads", beyondTheFileLimit, "not written"},
    };
    const std::string hiveBefore = ReadFileBytes(Hive());
    for (const Case& c : cases) {
        const std::string file = files.Path() + "/limit.reg";
        WriteFileBytes(file, c.file);
        const std::string message = Refusal(file);
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.label << ": " << message;
        EXPECT_EQ(ReadFileBytes(Hive()), hiveBefore) << c.label;
        EXPECT_EQ(QueryValue(kSettings, "WipeMethodIndex")->data, std::string("4\0", 2)) << c.label;
    }
}

} // namespace
