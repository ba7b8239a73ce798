/*
 * Tests the version label against program files that carry crafted version records. The fixture
 * copies VERSION_PROBE and adds a .voidmark_version section with objcopy, and the label reads its
 * text from that section. It checks the default key and prefix, files with no record or no
 * readable record, how the language and charset pick a string table, key look-ups, the flag names,
 * and damaged records. A last test reads the running test program itself. Text also checks that
 * the caption always equals GetInfoText.
 */
#include "TestEnvironment.h"
#include "platform/version/VersionInfo.h"
#include "platform/version/VersionRecord.h"
#include "settings/SettingsTestSupport.h"
#include "ui/verslab.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

// Program files for the label: copies of a program built without a record, with a crafted
// record added the way the build adds the real one.
class VersionLabel : public ::testing::Test {
protected:
    QString WithoutRecord() {
        // The counter gives each copy a new name, so the files made in one test never overwrite
        // each other.
        const std::string path = dir.Path() + "/plain-" + std::to_string(++files);
        std::filesystem::copy_file(VERSION_PROBE, path);
        return QString::fromStdString(path);
    }
    QString WithRecord(const TVersionRecord& record) { return WithBytes(record.Serialize()); }
    QString WithBytes(const std::string& bytes) {
        const QString program = WithoutRecord();
        // Uses the counter as WithoutRecord just left it, so record-N goes with plain-N;
        // WithoutRecord has to run first.
        const std::string recordFile = dir.Path() + "/record-" + std::to_string(files);
        settings_test::WriteFileBytes(recordFile, bytes);
        QProcess objcopy;
        const QString section = QString(".voidmark_version=") + QString::fromStdString(recordFile);
        // The noload and readonly flags keep the section in the file without loading it when the
        // program runs.
        objcopy.start(OBJCOPY_PROGRAM, {"--add-section", section, "--set-section-flags",
                                        ".voidmark_version=noload,readonly", program});
        objcopy.waitForFinished();
        // EXPECT rather than ASSERT: the program path is still returned, and the label's text then
        // shows whether the record arrived.
        EXPECT_EQ(objcopy.exitCode(), 0) << objcopy.readAllStandardError().toStdString();
        return program;
    }
    static TVersionRecord Record(std::vector<TVersionRecord::Translation> translations,
                                 std::vector<TVersionRecord::StringTable> tables, DWORD flags = 0) {
        TVersionRecord record;
        record.Fixed = TFixedVersionInfo{0x00020000, 0x00000007, 0x00020000, 0, 0x3F, flags};
        record.Translations = std::move(translations);
        record.Tables = std::move(tables);
        return record;
    }
    static std::string Text(TVersionLabel& label) {
        std::string text;
        label.GetInfoText(text);
        EXPECT_EQ(label.text().toStdString(), text) << "the caption is the info text";
        return text;
    }

    ScopedTempDir dir;
    int files = 0;
};

// The table name is the language and the charset as four hex digits each, so translation {0x0409,
// 0x04E4} names "040904E4". The empty Comments value is used by the "empty value" case.
const TVersionRecord::StringTable English{
    "040904E4", {{"FileVersion", "2.0.0.7"}, {"ProductName", "Probe"}, {"Comments", ""}}};
const TVersionRecord::StringTable German{"040704B0", {{"FileVersion", "2.0.0.7-de"}}};

TEST_F(VersionLabel, DefaultsShowTheFileVersionWithItsPrefix) {
    TVersionLabel label;
    EXPECT_EQ(label.GetVersionResource(), vrFileVersion);
    EXPECT_EQ(label.GetVersionResourceKey(), "FileVersion");
    EXPECT_EQ(label.GetInfoPrefix(), "File Version:");
    EXPECT_TRUE(label.GetShowInfoPrefix());
    EXPECT_FALSE(label.wordWrap());
    label.SetFileName(WithRecord(Record({{0x0409, 0x04E4}}, {English})));
    EXPECT_EQ(Text(label), "File Version: 2.0.0.7");
}

TEST_F(VersionLabel, FilesWithoutARecordHaveNoData) {
    const std::string textFile = dir.Path() + "/notes.txt";
    settings_test::WriteFileBytes(textFile, "not a program\n");
    const QString missing = QString::fromStdString(dir.Path() + "/no-such-program");
    // A program whose section headers (at its end) were cut off: its offsets point outside.
    const QString cut = WithRecord(Record({{0x0409, 0x04E4}}, {English}));
    // Cuts 64 bytes off the end of the file, which takes away the section headers that lead to the
    // record.
    std::filesystem::resize_file(cut.toStdString(),
                                 std::filesystem::file_size(cut.toStdString()) - 64);
    // Neither a folder nor a FIFO without a writer may block or be read as a program.
    const std::string fifo = dir.Path() + "/fifo";
    // The label must open a FIFO with no writer without blocking, and must not read it as a
    // program.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const QString& file : {WithoutRecord(), QString::fromStdString(textFile), missing, cut,
                                QString::fromStdString(dir.Path()), QString::fromStdString(fifo)}) {
        SCOPED_TRACE(file.toStdString());
        TVersionLabel label;
        label.SetFileName(file);
        label.SetInfoPrefix("Build ");
        // The prefix "Build " and the one space the label adds give the two spaces in "Build  < No
        // Data Available >".
        EXPECT_EQ(Text(label), "Build  < No Data Available >");
    }
}

TEST_F(VersionLabel, ARecordWithoutTranslationsKeepsLangCharset) {
    TVersionLabel label;
    label.SetFileName(WithRecord(Record({}, {English})));
    EXPECT_EQ(Text(label), "File Version: < Error retrieving translation info >");
    // With no translation to read, the language and charset keep "-1", and the text reports a
    // translation error.
    EXPECT_EQ(label.GetLangCharset(), "-1");
}

TEST_F(VersionLabel, TheFirstTranslationNamesTheTableAndIsKept) {
    TVersionLabel label;
    label.SetFileName(WithRecord(Record({{0x0409, 0x04E4}, {0x0407, 0x04B0}}, {German, English})));
    EXPECT_EQ(Text(label), "File Version: 2.0.0.7");
    EXPECT_EQ(label.GetLangCharset(), "040904E4");
    // Choosing the second translation by hand picks the German table, although the first
    // translation was taken when the file was read.
    label.SetLangCharset("040704B0");
    EXPECT_EQ(Text(label), "File Version: 2.0.0.7-de");
}

TEST_F(VersionLabel, StringLookUps) {
    struct Case {
        const char* name;
        std::string langCharset;
        std::string key;
        std::string text;
    };
    const QString file = WithRecord(Record({{0x0409, 0x04E4}}, {English}));
    // "-1" keeps the table named by the first translation. A key set by hand becomes the prefix,
    // so "productname" finds ProductName but is shown as typed. The missing-table case keeps the
    // default key, so its prefix is still "File Version:".
    const Case cases[] = {
        {"other key", "-1", "ProductName", "ProductName Probe"},
        {"key in other case", "-1", "productname", "productname Probe"},
        {"missing key", "-1", "LegalTrademarks",
         "LegalTrademarks < Error retrieving version info >"},
        {"missing table", "041104B0", "FileVersion",
         "File Version: < Error retrieving version info >"},
        {"empty value", "-1", "Comments", "Comments < No Version Info >"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TVersionLabel label;
        label.SetFileName(file);
        label.SetLangCharset(c.langCharset);
        label.SetVersionResourceKey(c.key);
        EXPECT_EQ(Text(label), c.text);
    }
}

TEST_F(VersionLabel, Flags) {
    struct Case {
        const char* name;
        std::optional<DWORD> flags; // none: a record without the fixed numbers
        std::string text;
    };
    const Case cases[] = {
        {"debug and pre-release", 3, "Flags: Debug Build, Pre-Release Build"},
        {"none", 0, "Flags: "},
        {"all", 0x3F,
         "Flags: Debug Build, Pre-Release Build, Patched Build, Private Build, InfoInferred, "
         "Special Build"},
        {"special only", 0x20, "Flags: Special Build"},
        {"no fixed numbers", std::nullopt, "Flags: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case with no flags still builds the record with 0 and then removes the fixed numbers,
        // so the record has no fixed part at all.
        TVersionRecord record = Record({{0x0409, 0x04E4}}, {English}, c.flags.value_or(0));
        if (!c.flags) {
            record.Fixed.reset();
        }
        TVersionLabel label;
        label.SetFileName(WithRecord(record));
        label.SetVersionResource(vrFlags);
        EXPECT_EQ(Text(label), c.text);
    }
}

TEST_F(VersionLabel, PropertiesSetKeyAndPrefixInOrder) {
    TVersionLabel label;
    label.SetFileName(WithRecord(Record({{0x0409, 0x04E4}}, {English})));
    // Setting the resource sets both its key and its prefix. Setting the key afterwards makes the
    // key itself the prefix, and hiding the prefix leaves only the value.
    label.SetVersionResource(vrProductName);
    EXPECT_EQ(label.GetVersionResourceKey(), "ProductName");
    EXPECT_EQ(Text(label), "Product Name: Probe");
    label.SetVersionResourceKey("FileVersion");
    EXPECT_EQ(Text(label), "FileVersion 2.0.0.7");
    label.SetShowInfoPrefix(false);
    EXPECT_EQ(Text(label), "2.0.0.7");
}

// A record cut short, or with lengths that point past its end, is read as damaged: the
// label says so and nothing reads outside the record.
TEST_F(VersionLabel, DamagedRecordsGiveTheErrorText) {
    const std::string whole = Record({{0x0409, 0x04E4}}, {English}).Serialize();
    std::string longer = whole;
    longer[8] = static_cast<char>(0xFF); // total length beyond the section
    std::string badTable = whole;
    badTable[badTable.size() - 1] = 'x'; // the last value's terminating zero
    for (const std::string& bytes :
         {whole.substr(0, whole.size() - 5), whole.substr(0, 20), longer, badTable}) {
        TVersionLabel label;
        label.SetFileName(WithBytes(bytes));
        label.SetVersionResource(vrFlags);
        EXPECT_EQ(Text(label), "Flags: < Error retrieving version info >");
    }
}

TEST_F(VersionLabel, TheBuiltProgramCarriesTheBuildsVersion) {
    TVersionLabel label; // the running program: this test program, built with the record
    EXPECT_EQ(Text(label), std::string("File Version: ") + VOIDMARK_FILE_VERSION);
    label.SetVersionResource(vrProductName);
    EXPECT_EQ(Text(label), "Product Name: Quorvane Voidmark");
    // Reads the translation of this test program's own record.
    EXPECT_EQ(label.GetLangCharset(), "0409FDE9");
}

} // namespace
