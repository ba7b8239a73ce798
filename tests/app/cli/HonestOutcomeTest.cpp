// A run says "completed" and "passed" only when that is true. On a disk whose writes fail
// in one range, a wipe whose failures are answered Ignore goes on over the rest, but ends
// failed, exit 1, with the bytes that were not written named in the summary and the
// report; and a completed run ends at 100 % with figures the image bears out.
#include "CliProcess.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Offset of the first copy of what in the file, or -1.
std::int64_t FindInFile(const std::string& path, const std::string& what) {
    const std::string image = FileContents(path);
    const auto at = image.find(what);
    return at == std::string::npos ? -1 : static_cast<std::int64_t>(at);
}

// The report validates against the published schema.
bool Validates(const std::string& report) {
    return ValidatesAgainstSchema(report, std::string(VOIDMARK_SOURCE_DIR) +
                                              "/docs/erasure-report.schema.json");
}

constexpr std::uint64_t MiB = 1ull << 20;

// ext4 turns itself read-only after an error without marking the mount so (statvfs
// does not say it): whether a file can be made is what tells.
bool ReadOnlyNow(const std::string& mountPoint) {
    const std::string probe = mountPoint + "/.probe";
    const int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno == EROFS;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
}

} // namespace

TEST(HonestOutcome, WriteFailuresAnsweredIgnoreAreNeverCompletedNorPassed) {
    LoopVolume::Options options;
    options.fileSystem = "ext4"; // extents: no indirect blocks among the data the disk refuses
    options.sizeBytes = 24 * MiB;
    options.failingDisk = true;
    options.mountOptions = "nodiscard";
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ScopedConfigDir config;
    ScopedTempDir out;
    config.MapDrive('V', volume->MountPoint());

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        // No terminal: a failed write is answered Ignore, as a closed box answers it.
        {"Ignore answered", {"--method", "0"}},
        {"--on-error ignore", {"--method", "0", "--on-error", "ignore"}},
        // Through the cache the writes succeed and the flush fails; the check must read
        // the disk, not the pages in memory.
        {"--cache with a verified method", {"--method", "3", "--cache", "--on-error", "ignore"}},
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The disk may also refuse a block the file system put its own records in (the
        // fill file's extent index, a folder block): ext4 then turns read-only, and the
        // run ends failed with its files left until the volume is repaired. That is the
        // disk's doing, not what this test checks: the run must still have failed, and the
        // case is tried again, with a new marker, on the repaired volume.
        for (int attempt = 1;; ++attempt) {
            ASSERT_TRUE(volume->FailRange("none")) << volume->LastError();
            // A deleted marker of 4 MiB; the disk then fails writes in one MiB of it.
            const std::string marker = RandomMarker(64 * 1024) + std::to_string(seed++);
            const std::string path = volume->MountPoint() + "/secret.dat";
            {
                std::ofstream file(path, std::ios::binary);
                for (int i = 0; i < 64; ++i) {
                    file << marker;
                }
            }
            volume->Sync();
            const std::int64_t at = FindInFile(volume->ImagePath(), marker.substr(0, 4096));
            ASSERT_GE(at, 0);
            std::remove(path.c_str());
            volume->Sync();
            const std::uint64_t start = (static_cast<std::uint64_t>(at) + MiB) / MiB * MiB;
            ASSERT_TRUE(volume->FailRange("write", start, MiB)) << volume->LastError();

            const std::string report = out.Path() + "/report" + std::to_string(seed) + ".json";
            std::vector<std::string> arguments{"wipe-free-space", "V:"};
            arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
            arguments.insert(arguments.end(), {"--report", report, "--yes"});
            const CliResult r = CliProcess::Run(arguments);
            ASSERT_TRUE(volume->FailRange("none")) << volume->LastError();
            if (ReadOnlyNow(volume->MountPoint())) {
                EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
                EXPECT_EQ((r.out + r.err).find("completed"), std::string::npos) << r.out << r.err;
                ASSERT_LT(attempt, 3) << "the file system turned read-only every time";
                ASSERT_TRUE(volume->Unmount()) << volume->LastError();
                // e2fsck: 0 clean, 1 or 2 repaired.
                const int fsck =
                    std::system(("e2fsck -fy '" + volume->Device() + "' >/dev/null 2>&1").c_str());
                ASSERT_TRUE(WIFEXITED(fsck) && WEXITSTATUS(fsck) <= 2) << fsck;
                ASSERT_TRUE(volume->Mount()) << volume->LastError();
                for (const std::string& name : ListFolder(volume->MountPoint())) {
                    if (name != "lost+found") {
                        std::remove((volume->MountPoint() + "/" + name).c_str());
                    }
                }
                continue;
            }

            EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
            EXPECT_EQ((r.out + r.err).find("completed"), std::string::npos) << r.out << r.err;
            EXPECT_NE(r.err.find("not written: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
            EXPECT_NE(r.out.find("Not written: "), std::string::npos) << "the log names them";
            EXPECT_TRUE(Validates(report)) << FileContents(report);
            const auto json = nlohmann::json::parse(FileContents(report));
            EXPECT_EQ(json["outcome"], "failed");
            // Only what the disk refused is named, with the disk's error: a "disk full" at the
            // end of a fill is its normal end, never a stretch not written.
            std::int64_t notWritten = 0;
            ASSERT_FALSE(json["notReached"]["notWritten"].empty()) << json.dump(2);
            for (const auto& range : json["notReached"]["notWritten"]) {
                notWritten += range["bytes"].get<std::int64_t>();
                EXPECT_NE(range["why"].get<std::string>().find("Input/output error"),
                          std::string::npos)
                    << range.dump();
            }
            EXPECT_GE(notWritten, std::int64_t(MiB)) << json.dump(2);
            EXPECT_GE(json["notReached"]["bytes"].get<std::int64_t>(), std::int64_t(MiB));
            EXPECT_NE(json["notReached"]["reason"].get<std::string>().find("write failure"),
                      std::string::npos);
            for (const auto& pass : json["passes"]) {
                EXPECT_NE(pass["check"], "passed") << pass.dump();
                EXPECT_LE(pass["bytesWritten"].get<std::int64_t>(),
                          json["freeSpaceBytes"].get<std::int64_t>() + std::int64_t(8 * MiB));
            }
            EXPECT_EQ(json["sanitization"]["level"], "none");
            // The last failure no Retry mended: the refused write, or the check that found it.
            const std::string failure = json["failure"].get<std::string>();
            EXPECT_TRUE(failure.find("Input/output error") != std::string::npos ||
                        failure == "CRC check failed")
                << failure;
            // The truth behind it: what the disk refused still holds the marker, and no more
            // of it survives than the report names.
            ASSERT_TRUE(volume->Unmount());
            const std::uint64_t left = CountMarkerWindows(volume->ImagePath(), marker);
            EXPECT_GT(left, 0u);
            EXPECT_LE(std::int64_t(left), json["notReached"]["bytes"].get<std::int64_t>());
            ASSERT_TRUE(volume->Mount()) << volume->LastError();
            EXPECT_EQ(ListFolder(volume->MountPoint()), std::vector<std::string>{"lost+found"});
            break;
        }
    }
}

TEST(HonestOutcome, ACompletedRunEndsAtOneHundredPercentWithFiguresTheImageBearsOut) {
    LoopVolume::Options options;
    options.sizeBytes = 32 * MiB;
    options.mountOptions = "nodiscard";
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ScopedConfigDir config;
    ScopedTempDir out;
    config.MapDrive('V', volume->MountPoint());
    const std::string marker = RandomMarker(64 * 1024);
    {
        std::ofstream file(volume->MountPoint() + "/secret.dat", std::ios::binary);
        for (int i = 0; i < 64; ++i) {
            file << marker;
        }
    }
    volume->Sync();
    std::remove((volume->MountPoint() + "/secret.dat").c_str());
    volume->Sync();

    const std::string report = out.Path() + "/report.json";
    const CliResult r =
        CliProcess::Run({"wipe-free-space", "V:", "--method", "3", "--report", report, "--yes"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("100%"), std::string::npos) << r.err;
    EXPECT_TRUE(Validates(report)) << FileContents(report);
    const auto json = nlohmann::json::parse(FileContents(report));
    EXPECT_EQ(json["outcome"], "completed");
    EXPECT_EQ(json["sanitization"]["level"], "clear");
    EXPECT_TRUE(json["failure"].is_null());
    EXPECT_EQ(json["notReached"]["bytes"], 0);
    EXPECT_TRUE(json["notReached"]["notWritten"].empty());
    const std::int64_t first = json["passes"][0]["bytesWritten"];
    for (const auto& pass : json["passes"]) {
        // Each pass wrote what the first did, read all of it back from the disk.
        EXPECT_EQ(pass["bytesWritten"], first);
        EXPECT_EQ(pass["bytesReadBack"], first);
        EXPECT_EQ(pass["bytesNotWritten"], 0);
        EXPECT_EQ(pass["check"], "passed");
        EXPECT_TRUE(pass["readBackNote"].is_null()) << pass.dump();
    }
    EXPECT_GE(first, json["freeSpaceBytes"].get<std::int64_t>() * 99 / 100);
    ASSERT_TRUE(volume->Unmount());
    EXPECT_EQ(CountMarkerWindows(volume->ImagePath(), marker), 0u);
}

// A btrfs qgroup limit ends the filling before the free space does: the run is not
// complete, and what it left is put down to the quota, not to a reserve of the file system.
TEST(HonestOutcome, ABtrfsQgroupLimitIsReportedAsQuota) {
    LoopVolume::Options options;
    options.fileSystem = "btrfs";
    options.sizeBytes = 128 * MiB;
    options.mountOptions = "nodiscard";
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    const std::string mp = volume->MountPoint();
    if (std::system(("btrfs quota enable '" + mp + "' >/dev/null 2>&1").c_str()) != 0 ||
        std::system(("btrfs qgroup limit 24M '" + mp + "' >/dev/null 2>&1").c_str()) != 0) {
        VOIDMARK_SKIP_OR_FAIL("btrfs qgroups cannot be set here");
    }
    ScopedConfigDir config;
    ScopedTempDir out;
    config.MapDrive('V', mp);
    const std::string report = out.Path() + "/report.json";
    const CliResult r =
        CliProcess::Run({"wipe-free-space", "V:", "--method", "0", "--report", report, "--yes"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(Validates(report)) << FileContents(report);
    const auto json = nlohmann::json::parse(FileContents(report));
    EXPECT_EQ(json["outcome"], "failed");
    EXPECT_GT(json["notReached"]["bytes"].get<std::int64_t>(), 0);
    const std::string reason = json["notReached"]["reason"].get<std::string>();
    EXPECT_NE(reason.find("quota"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("reserve"), std::string::npos) << reason;
    EXPECT_EQ(ListFolder(mp), std::vector<std::string>{}) << "no temporary file is left";
}
