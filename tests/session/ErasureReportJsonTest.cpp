// The erasure report's JSON is valid whatever bytes a volume's names hold.
#include "session/ErasureReport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

TEST(ErasureReportJson, NamesThatAreNotUtf8StillGiveValidJson) {
    ErasureReport report;
    report.volume.letter = "D:";
    report.volume.mountPoint = "/media/\xff\xfe-stick"; // not UTF-8
    report.volume.fileSystem = "vfat";
    report.methodName = "Quote \" backslash \\ tab \t bell \x07"; // JSON escapes
    report.undeletedFiles = {"D:\\0A1B2C3D.TMP", "\xc3"};         // a cut multi-byte sequence
    report.passes.push_back({});
    report.unreachableReservedBytes = std::nullopt;

    const std::string text = report.ToJson();
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(text)) << text;
    // Each of the two invalid bytes turns into its own U+FFFD replacement character, so two bad
    // bytes give two replacement sequences around the rest of the path.
    EXPECT_EQ(parsed["volume"]["mountPoint"], "/media/\xef\xbf\xbd\xef\xbf\xbd-stick");
    // Quotes, backslashes, a tab and a bell must be escaped on the way out and parse back to the
    // exact original bytes.
    EXPECT_EQ(parsed["method"]["name"], report.methodName);
    // The lone lead byte of a cut sequence also becomes a single replacement character, while the
    // valid first name is untouched.
    EXPECT_EQ(parsed["undeletedFiles"][1], "\xef\xbf\xbd");
    // An empty optional and a device that was never set both read back as null.
    EXPECT_TRUE(parsed["unreachableReservedBytes"].is_null());
    EXPECT_TRUE(parsed["volume"]["device"].is_null());
    // The pass count follows the size of passes, so one default-built pass gives 1.
    EXPECT_EQ(parsed["method"]["passCount"], 1);
}
