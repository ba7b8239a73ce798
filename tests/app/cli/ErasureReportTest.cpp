// The erasure report of a real run: it validates against its published schema and its
// figures are the run's.
#include "CliProcess.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Every value of "key": <integer> in the text, in order.
std::vector<long long> Numbers(const std::string& json, const std::string& key) {
    std::vector<long long> values;
    const std::regex pattern("\"" + key + "\": (-?[0-9]+)");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), pattern);
         it != std::sregex_iterator(); ++it) {
        values.push_back(std::stoll((*it)[1]));
    }
    return values;
}

} // namespace

TEST(ErasureReport, ARealRunValidatesAgainstTheSchemaAndCarriesItsFigures) {
    LoopVolume::Options options;
    options.sizeBytes = 64ull << 20;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ScopedConfigDir config;
    ScopedTempDir out;
    config.MapDrive('V', volume->MountPoint());
    const std::string report = out.Path() + "/report.json";

    // Method 3: a random pass and a zero pass, both verified.
    CliResult r =
        CliProcess::Run({"wipe-free-space", "V:", "--method", "3", "--report", report, "--yes"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("Summary: drive V: (" + volume->MountPoint() + "), "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("pass 2 (constant 0x00)"), std::string::npos) << r.err;

    EXPECT_TRUE(ValidatesAgainstSchema(report, std::string(VOIDMARK_SOURCE_DIR) +
                                                   "/docs/erasure-report.schema.json"))
        << FileContents(report);

    const std::string json = FileContents(report);
    EXPECT_NE(json.find("\"outcome\": \"completed\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"device\": \"" + volume->Device() + "\""), std::string::npos) << json;
    const long long freeSpace = Numbers(json, "freeSpaceBytes").at(0);
    const auto written = Numbers(json, "bytesWritten");
    const auto readBack = Numbers(json, "bytesReadBack");
    ASSERT_EQ(written.size(), 2u);
    for (std::size_t pass = 0; pass < written.size(); ++pass) {
        // Every pass covers the free space; the fill may find a little more once the
        // reserve is released.
        EXPECT_GE(written[pass], freeSpace * 99 / 100) << "pass " << pass + 1;
        EXPECT_LE(written[pass], freeSpace + (8ll << 20)) << "pass " << pass + 1;
        EXPECT_EQ(readBack[pass], written[pass]) << "pass " << pass + 1;
    }
    EXPECT_NE(json.find("\"check\": \"passed\""), std::string::npos);

    // A report that cannot be written is refused before anything is wiped.
    CliResult bad = CliProcess::Run(
        {"wipe-free-space", "V:", "--report", out.Path() + "/missing/report.json", "--yes"});
    EXPECT_EQ(bad.exitCode, 2) << bad.err;
    EXPECT_EQ(bad.out, "");
}

// Deleted data that is not free space cannot be reached by a wipe of free space; each kind
// is named in the summary and in the report, with the advice that a secure format reaches it.
TEST(ErasureReport, DeletedDataThatIsNotFreeSpaceIsNamed) {
    struct Case {
        const char* name;
        LoopVolume::Options options;
        // Makes the data on the mounted volume; returns a descriptor to keep open, or -1.
        std::function<int(const std::string& mountPoint)> make;
        const char* kind;    // in the report
        const char* summary; // in the summary
    };
    LoopVolume::Options btrfs;
    btrfs.fileSystem = "btrfs";
    btrfs.sizeBytes = 128ull << 20;
    LoopVolume::Options inlineData;
    inlineData.mkfsOptions = {"-O", "inline_data"};
    const Case cases[] = {
        {"a btrfs snapshot", btrfs,
         [](const std::string& mp) {
             std::ofstream(mp + "/secret.txt") << "secret";
             const std::string snapshot =
                 "btrfs subvolume snapshot '" + mp + "' '" + mp + "/before' >/dev/null";
             EXPECT_EQ(std::system(snapshot.c_str()), 0);
             return -1;
         },
         "snapshot", "snapshot before keeps files"},
        {"a deleted file held open", LoopVolume::Options{},
         [](const std::string& mp) {
             const std::string path = mp + "/held.bin";
             const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             EXPECT_GE(fd, 0);
             const std::string data(1 << 20, 's');
             EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
             EXPECT_EQ(::unlink(path.c_str()), 0);
             return fd;
         },
         "still open", "held.bin, deleted but still open in process"},
        {"ext4 with inline data", inlineData, [](const std::string&) { return -1; },
         "small files in metadata", "ext4 keeps small files inside its metadata"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MAKE_LOOP_VOLUME_OR_SKIP(volume, c.options);
        const int held = c.make(volume->MountPoint());
        struct Close {
            int fd;
            ~Close() {
                if (fd >= 0) {
                    ::close(fd);
                }
            }
        } close{held};
        ScopedConfigDir config;
        ScopedTempDir out;
        config.MapDrive('V', volume->MountPoint());
        const std::string report = out.Path() + "/report.json";
        CliResult r = CliProcess::Run(
            {"wipe-free-space", "V:", "--method", "0", "--report", report, "--yes"});
        const auto line = r.err.find("\n  not free space: ");
        ASSERT_NE(line, std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.summary, line), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(a secure format does)"), std::string::npos) << r.err;
        const std::string json = FileContents(report);
        EXPECT_NE(json.find("\"kind\": \"" + std::string(c.kind) + "\""), std::string::npos)
            << json;
    }
}

namespace {

// What stands at a path: its kind and the device it names, to show it unchanged.
std::string Kind(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return "nothing";
    }
    return std::to_string(st.st_mode & S_IFMT) + ":" + std::to_string(st.st_rdev);
}

} // namespace

// A report target that is no file of one's own, or that the secure format would destroy,
// is refused before anything is formatted or wiped: exit 2, the reason named, the target
// as it was.
TEST(ErasureReport, TargetsThatAreNoFileOfOnesOwnAreRefusedBeforeTheRun) {
    MAKE_LOOP_VOLUME_OR_SKIP(volume, LoopVolume::Options{});
    ScopedConfigDir config;
    ScopedTempDir out;
    config.MapDrive('V', volume->MountPoint());
    std::ofstream(volume->MountPoint() + "/keep.txt") << "kept";
    const std::string d = out.Path();
    // A null device of the test's own, so a failure could never replace the system's.
    ASSERT_EQ(::mknod((d + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir((d + "/folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((d + "/null").c_str(), (d + "/to-device").c_str()), 0);
    struct Case {
        const char* name;
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        {"a device node", d + "/null", "is a device"},
        {"a FIFO", d + "/fifo", "is a FIFO"},
        {"a folder", d + "/folder", "is a folder"},
        {"a missing folder", d + "/missing/report.json", "missing does not exist"},
        {"a symbolic link to a device", d + "/to-device", "which is a device"},
        {"a file under /sys", "/sys/report.json", "is on /sys"},
        {"on the volume the command destroys", volume->MountPoint() + "/report.json",
         "is on drive V:, which this command destroys"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = Kind(c.path);
        CliResult r = CliProcess::Run({"secure-format", "V:", "--report", c.path, "--yes"});
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("--report: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "a step began";
        EXPECT_EQ(Kind(c.path), before);
        EXPECT_EQ(ListFolder(volume->MountPoint()),
                  (std::vector<std::string>{"keep.txt", "lost+found"}));
    }
    EXPECT_EQ(ListFolder(d + "/folder"), std::vector<std::string>{});

    // A wipe of the free space keeps the files: its report may go onto the volume wiped,
    // and a report of one's own from before is replaced.
    std::ofstream(volume->MountPoint() + "/report.json") << "an older report";
    CliResult r = CliProcess::Run({"wipe-free-space", "V:", "--method", "0", "--report",
                                   volume->MountPoint() + "/report.json", "--yes"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(
        FileContents(volume->MountPoint() + "/report.json").find("\"outcome\": \"completed\""),
        std::string::npos);
    EXPECT_EQ(ListFolder(volume->MountPoint()),
              (std::vector<std::string>{"keep.txt", "lost+found", "report.json"}));
}
