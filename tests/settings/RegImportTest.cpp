// Merging .reg files into the store: all or nothing, with a message that names the line.
#include "SettingsTestSupport.h"
#include "TestEnvironment.h"

#include "settings/RegImport.h"

#include <gtest/gtest.h>

using namespace settings_test;

namespace {

const std::string kSettings = "Software\\Quorvane\\Quorvane Voidmark\\Erase Options";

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
    std::string message;
    EXPECT_FALSE(ImportRegFile(file, message));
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
    std::string message;
    EXPECT_FALSE(ImportRegFile(notReg, message));
    EXPECT_NE(message.find("line 1"), std::string::npos) << message;
    EXPECT_FALSE(ImportRegFile(files.Path() + "/missing.reg", message));
    EXPECT_NE(message.find("missing.reg"), std::string::npos) << message;
    EXPECT_EQ(ReadFileBytes(Hive()), hiveBefore);
}

TEST_F(RegImportTest, AWellFormedFileIsMerged) {
    const std::string file = files.Path() + "/good.reg";
    WriteFileBytes(file, "Windows Registry Editor Version 5.00\n\n"
                         "[HKEY_CURRENT_USER\\Software\\Quorvane\\Quorvane Voidmark\\Erase "
                         "Options]\n"
                         "\"WriteBufferSize\"=\"1\"\n");
    std::string message;
    EXPECT_TRUE(ImportRegFile(file, message)) << message;
    EXPECT_NE(message.find(file), std::string::npos);
    EXPECT_EQ(QueryValue(kSettings, "WipeMethodIndex")->data, std::string("4\0", 2));
    EXPECT_EQ(QueryValue(kSettings, "WriteBufferSize")->data, std::string("1\0", 2));
}

} // namespace
