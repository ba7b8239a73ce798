// voidmark-cli audit as a user runs it: the figures on standard output and in a report that
// validates against its published schema, nothing of the searched file in any output, and
// clear refusals (exit 2) where the audit cannot run or must not write.
#include "CliProcess.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>

TEST(Audit, ReportsWhatTheFreeSpaceHoldsWithoutShowingTheSecret) {
    LoopVolume::Options options;
    options.mountOptions = "nodiscard";
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ScopedConfigDir config;
    config.MapDrive('V', volume->MountPoint());
    ScopedTempDir outside;
    // Text, so that a piece of it would stand out in any output.
    std::string secret;
    for (int i = 0; secret.size() < (32u << 10); ++i) {
        secret += "Line " + std::to_string(i) + ": the undisclosed acquisition price.\n";
    }
    const std::string secretPath = outside.Path() + "/secret.txt";
    std::ofstream(secretPath, std::ios::binary) << secret;
    FillWithSecretAndDelete(*volume, secret);

    const std::string report = outside.Path() + "/audit.json";
    const CliResult r = CliProcess::Run({"audit", "V:", "--find", secretPath, "--report", report});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("pieces of 512 bytes found in"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("anything else:"), std::string::npos) << r.out;
    ASSERT_TRUE(
        ValidatesAgainstSchema(report, VOIDMARK_SOURCE_DIR "/docs/audit-report.schema.json"));
    const std::string json = FileContents(report);
    for (const std::string& text : {r.out, r.err, json}) {
        EXPECT_EQ(text.find("undisclosed"), std::string::npos);
    }
    const auto parsed = nlohmann::json::parse(json);
    EXPECT_EQ(parsed["volume"]["device"], volume->Device());
    EXPECT_GT(parsed["searches"][0]["piecesFound"].get<long long>(), 0);
    EXPECT_EQ(parsed["bytesRead"], parsed["freeSpaceBytes"]);
    EXPECT_EQ(parsed["outcome"], "completed");
}

TEST(Audit, RefusesWhereItCannotRunOrWouldWrite) {
    MAKE_LOOP_VOLUME_OR_SKIP(volume, LoopVolume::Options{});
    LoopVolume::Options btrfsOptions;
    btrfsOptions.fileSystem = "btrfs";
    btrfsOptions.sizeBytes = 128ull << 20;
    MAKE_LOOP_VOLUME_OR_SKIP(btrfs, btrfsOptions);
    ScopedConfigDir config;
    config.MapDrive('V', volume->MountPoint());
    config.MapDrive('W', btrfs->MountPoint());
    ScopedTempDir outside;
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* says;
    };
    const std::string onVolume = volume->MountPoint() + "/audit.json";
    const Case cases[] = {
        {"btrfs", {"audit", "W:"}, "btrfs keeps no map of its free blocks"},
        {"report on the audited volume",
         {"audit", "V:", "--report", onVolume},
         "which the audit leaves as it is"},
        {"missing file to find",
         {"audit", "V:", "--find", outside.Path() + "/gone"},
         "No such file"},
        {"unmapped drive", {"audit", "Q:"}, "not mapped"},
        {"no drive", {"audit"}, "needs a drive letter"},
    };
    for (const Case& c : cases) {
        const CliResult r = CliProcess::Run(c.arguments);
        EXPECT_EQ(r.exitCode, 2) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(onVolume));

    // Not root: the map and the device are root's. The user must reach the letter's map
    // and the mount point to get that far.
    const std::string parent = volume->MountPoint().substr(0, volume->MountPoint().rfind('/'));
    ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(config.Path().c_str(), 0755), 0);
    const CliResult r = CliProcess::RunAs({"audit", "V:"}, 65534);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("only root may"), std::string::npos) << r.err;
}
