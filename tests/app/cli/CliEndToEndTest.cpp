// voidmark-cli as a user runs it: the built program on loop-mounted volumes mapped to a
// letter in a throw-away config dir, standard input not a terminal.
#include "CliProcess.h"
#include "ExecGate.h"
#include "TestEnvironment.h"
#include "platform/drives/MountTable.h"
#include "platform/volume/ExternalCommand.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <linux/fsmap.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace {

bool HasTemporaryFile(const std::string& folder) {
    for (const auto& n : ListFolder(folder)) {
        if (n.size() == 12 && n.substr(8) == ".TMP") {
            return true;
        }
    }
    return false;
}

bool MountedAt(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string id, parent, devno, root, target;
        f >> id >> parent >> devno >> root >> target;
        if (target == path) {
            return true;
        }
    }
    return false;
}

// Files full of the marker, written to the device and deleted: their data stays behind.
void WriteAndDeleteSecrets(LoopVolume& volume, const std::string& marker, int files) {
    for (int i = 0; i < files; ++i) {
        std::string path = volume.MountPoint() + "/secret" + std::to_string(i) + ".bin";
        std::ofstream out(path, std::ios::binary);
        for (int k = 0; k < 256; ++k) {
            out.write(marker.data(), static_cast<std::streamsize>(marker.size()));
        }
    }
    volume.Sync();
    for (int i = 0; i < files; ++i) {
        unlink((volume.MountPoint() + "/secret" + std::to_string(i) + ".bin").c_str());
    }
    volume.Sync();
}

struct SecureFormatCase {
    const char* name;
    std::string createdAs;          // file system of the volume before
    std::vector<std::string> extra; // options for secure-format
    std::string expectedType;       // blkid TYPE after
    std::vector<std::string> fsOwn; // entries a fresh file system has in its root
    std::string checkCommand;       // read-only check of the unmounted device; %s = device
};

void PrintTo(const SecureFormatCase& c, std::ostream* os) {
    *os << c.name;
}

class SecureFormatEndToEnd : public ::testing::TestWithParam<SecureFormatCase> {};

TEST_P(SecureFormatEndToEnd, LeavesNoSecretAndAMountedEmptyHealthyVolume) {
    const auto& c = GetParam();
    LoopVolume::Options options;
    options.fileSystem = c.createdAs;
    options.sizeBytes = 48ull << 20;
    options.label = "SECRETS";
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    const std::string marker = RandomMarker(4096);
    WriteAndDeleteSecrets(*volume, marker, 4);
    ASSERT_GT(CountMarkerWindows(volume->ImagePath(), marker), 0u) << "no secret to destroy";

    ScopedConfigDir config;
    config.MapDrive('V', volume->MountPoint());
    std::vector<std::string> args = {"secure-format", "V:", "--yes"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    CliResult r = CliProcess::Run(args);

    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("STEP 1:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Wipe pass 1 in progress\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Wiping completed.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("STEP 3:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(V:) has been formatted and its data was destroyed beyond recovery."),
              std::string::npos)
        << r.out;

    EXPECT_TRUE(MountedAt(volume->MountPoint()));
    auto entries = ListFolder(volume->MountPoint());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, c.fsOwn);
    EXPECT_EQ(BlkidValue("TYPE", volume->Device()), c.expectedType);

    volume->Sync();
    EXPECT_EQ(CountMarkerWindows(volume->ImagePath(), marker), 0u);

    ASSERT_TRUE(volume->Unmount());
    char check[256];
    std::snprintf(check, sizeof check, c.checkCommand.c_str(), volume->Device().c_str());
    EXPECT_EQ(std::system((std::string(check) + " >/dev/null 2>&1").c_str()), 0) << check;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SecureFormatEndToEnd,
                         ::testing::Values(SecureFormatCase{"ext4_kept",
                                                            "ext4",
                                                            {"--method", "1"},
                                                            "ext4",
                                                            {"lost+found"},
                                                            "e2fsck -f -n %s"},
                                           SecureFormatCase{"ext4_to_vfat",
                                                            "ext4",
                                                            {"--method", "0", "--fs", "vfat"},
                                                            "vfat",
                                                            // fusefat lists the label's entry
                                                            {"SECRETS"},
                                                            "fsck.vfat -n %s"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CliRefusal, RootFileSystemAndFoldersThatAreNoVolumeAreNeverTouched) {
    ScopedConfigDir config;
    config.MapDrive('C', "/");
    ScopedTempDir folder;
    config.MapDrive('F', folder.Path());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"format", "C:", "--quick", "--yes"},
          {"format", "C:", "--full", "--fs", "ext4", "--yes"},
          {"secure-format", "C:", "--yes"},
          {"format", "F:", "--quick", "--yes"}}) {
        CliResult r = CliProcess::Run(args);
        EXPECT_EQ(r.exitCode, 2) << args[0] << " " << args[1] << ": " << r.err;
        EXPECT_EQ(LineCount(r.err), 1) << r.err;
        EXPECT_EQ(r.out, "");
        if (args[1] == "C:") {
            EXPECT_NE(r.err.find("root file system"), std::string::npos) << r.err;
        }
    }
    EXPECT_TRUE(MountedAt("/"));
    EXPECT_TRUE(ListFolder(folder.Path()).empty());
}

TEST(CliRefusal, VolumeWithoutBlockDevice) {
    if (geteuid() != 0) {
        VOIDMARK_SKIP_OR_FAIL("mounting a tmpfs needs root");
        return;
    }
    ScopedTempDir folder;
    ASSERT_EQ(mount("tmpfs", folder.Path().c_str(), "tmpfs", 0, "size=4m"), 0);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{folder.Path()};
    std::ofstream(folder.Path() + "/keep.txt") << "kept";
    ScopedConfigDir config;
    config.MapDrive('T', folder.Path());
    CliResult r = CliProcess::Run({"secure-format", "T:", "--yes"});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("not backed by a block device"), std::string::npos) << r.err;
    EXPECT_EQ(ListFolder(folder.Path()), std::vector<std::string>{"keep.txt"});
}

// A drive letter may be linked to any mount point; the kernel's file systems and those in
// memory are no volume to wipe: a wipe of devtmpfs would fill the machine's memory, one of
// /proc would "complete" having written nothing. (devtmpfs itself is refused through the
// facts table's row, never by wiping the real /dev in a test.)
TEST(CliRefusal, KernelAndMemoryFileSystemsAreNoWipeTarget) {
    if (geteuid() != 0) {
        VOIDMARK_SKIP_OR_FAIL("mounting a tmpfs needs root");
        return;
    }
    ScopedTempDir memory, bound;
    ASSERT_EQ(mount("tmpfs", memory.Path().c_str(), "tmpfs", 0, "size=4m"), 0);
    ASSERT_EQ(mount("/proc", bound.Path().c_str(), nullptr, MS_BIND, nullptr), 0);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmountMemory{memory.Path()}, unmountBound{bound.Path()};
    std::ofstream(memory.Path() + "/keep.txt") << "kept";
    auto usedBlocks = [&] {
        struct statvfs st {};
        EXPECT_EQ(statvfs(memory.Path().c_str(), &st), 0);
        return st.f_blocks - st.f_bfree;
    };
    const auto usedBefore = usedBlocks();
    ScopedConfigDir config;
    const struct {
        char letter;
        std::string mountPoint;
        const char* kind;
    } cases[] = {
        {'P', "/proc", "the kernel's own file system"},
        {'S', "/sys", "the kernel's own file system"},
        {'T', memory.Path(), "in the machine's memory"},
        {'B', bound.Path(), "the kernel's own file system"},
    };
    for (const auto& c : cases) {
        config.MapDrive(c.letter, c.mountPoint);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mountPoint);
        const std::string drive = std::string(1, c.letter) + ":";
        CliResult r = CliProcess::Run({"wipe-free-space", drive, "--yes", "--method", "0"});
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_EQ(LineCount(r.err), 1) << r.err;
        EXPECT_NE(r.err.find(c.kind), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("completed"), std::string::npos) << r.out;
    }
    EXPECT_EQ(ListFolder(memory.Path()), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(usedBlocks(), usedBefore);
}

// Waits up to a minute for a running wipe to create its first temporary file.
bool WaitForTemporaryFile(const std::string& folder) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!HasTemporaryFile(folder) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return HasTemporaryFile(folder);
}

TEST(CliWipe, InterruptStopsTheWipeAndDeletesTheTemporaryFiles) {
    LoopVolume::Options options;
    options.sizeBytes = 64ull << 20;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ScopedConfigDir config;
    config.MapDrive('V', volume->MountPoint());

    // 35 passes over the free space: long enough to be interrupted part way.
    CliProcess process({"wipe-free-space", "V:", "--method", "6", "--yes"});
    ASSERT_TRUE(WaitForTemporaryFile(volume->MountPoint())) << "the wipe never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(process.Pid(), SIGINT);
    CliResult r = process.Wait();

    EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
    EXPECT_NE(r.out.find("Wiping interrupted by user.\n"), std::string::npos) << r.out;
    EXPECT_FALSE(HasTemporaryFile(volume->MountPoint()));
    EXPECT_EQ(ListFolder(volume->MountPoint()), std::vector<std::string>{"lost+found"});
    // The run's method was not saved as the setting.
    std::ifstream hive(config.Path() + "/user.reg");
    std::string text((std::istreambuf_iterator<char>(hive)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("WipeMethodIndex"), std::string::npos) << text;
}

TEST(CliWipe, VolumeLeavingItsMountPointEndsTheWipeAndItsOwnFilesAreDeletedFromIt) {
    // The drive's letter no longer leads to the volume: it was unmounted lazily (the mount
    // point shows the folder underneath, on the file system of /tmp), or the letter's link
    // was pointed elsewhere. In both places a file of the temporary file's name waits.
    for (bool repoint : {false, true}) {
        SCOPED_TRACE(repoint ? "link re-pointed" : "lazy unmount");
        LoopVolume::Options options;
        options.sizeBytes = 64ull << 20;
        MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
        ScopedConfigDir config;
        ScopedTempDir elsewhere;
        config.MapDrive('V', volume->MountPoint());
        CliProcess process({"wipe-free-space", "V:", "--method", "6", "--yes"});
        ASSERT_TRUE(WaitForTemporaryFile(volume->MountPoint())) << "the wipe never started";
        std::string name;
        for (const std::string& n : ListFolder(volume->MountPoint())) {
            if (n.size() == 12 && n.ends_with(".TMP")) {
                name = n;
            }
        }
        std::string planted;
        if (repoint) {
            planted = elsewhere.Path() + "/" + name;
            std::ofstream(planted) << "a stranger's file";
            config.MapDrive('V', elsewhere.Path());
        } else {
            ASSERT_EQ(umount2(volume->MountPoint().c_str(), MNT_DETACH), 0);
            planted = volume->MountPoint() + "/" + name;
            std::ofstream(planted) << "a stranger's file";
        }
        CliResult r = process.Wait();

        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("left its mount point"), std::string::npos) << r.err;
        std::ifstream stranger(planted);
        std::string text((std::istreambuf_iterator<char>(stranger)),
                         std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "a stranger's file");
        if (!repoint) {
            unlink(planted.c_str());
            ASSERT_TRUE(volume->Unmount()) << volume->LastError();
            ASSERT_TRUE(volume->Mount()) << volume->LastError();
        }
        // The wipe's own file was deleted from the volume it was on.
        EXPECT_FALSE(HasTemporaryFile(volume->MountPoint()));
    }
}

TEST(CliFormat, NotRootIsRefusedBeforeAnythingIsTouched) {
    LoopVolume::Options options;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    std::ofstream(volume->MountPoint() + "/keep.txt") << "kept";
    ScopedConfigDir config;
    config.MapDrive('V', volume->MountPoint());
    // The unprivileged user must be able to reach the map and the mount point.
    std::string parent = volume->MountPoint().substr(0, volume->MountPoint().rfind('/'));
    ASSERT_EQ(chmod(parent.c_str(), 0755), 0);
    ASSERT_EQ(chmod(config.Path().c_str(), 0755), 0);

    CliResult r = CliProcess::RunAs({"format", "V:", "--quick", "--yes"}, 65534);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("root privileges"), std::string::npos) << r.err;
    EXPECT_TRUE(MountedAt(volume->MountPoint()));
    auto entries = ListFolder(volume->MountPoint());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"keep.txt", "lost+found"}));
}

// Ctrl-C at the terminal while the format's mkfs runs: mkfs is out of the terminal's
// process group and finishes, the new file system is mounted, and the run ends as stopped
// (130) saying how the volume was left. The signal goes to the group as mkfs starts.
TEST(CliFormat, CtrlCDuringMkfsLetsItFinishAndEndsStoppedWithTheVolumeMounted) {
    struct Case {
        std::vector<std::string> args;
        std::string said; // on standard error, before "mkfs.ext4 was running; ..."
    };
    const Case cases[] = {
        {{"format", "V:", "--quick", "--yes"}, "voidmark-cli: format of drive V: stopped while "},
        {{"secure-format", "V:", "--yes"}, "voidmark-cli: full format stopped while "},
    };
    const auto mkfs = ExternalCommand::FindTool("mkfs.ext4");
    if (!mkfs) {
        GTEST_SKIP() << "mkfs.ext4 is not installed";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        MAKE_LOOP_VOLUME_OR_SKIP(volume, LoopVolume::Options{});
        std::ofstream(volume->MountPoint() + "/keep.txt") << "old";
        ScopedConfigDir config;
        config.MapDrive('V', volume->MountPoint());

        std::atomic<pid_t> cli{0};
        std::atomic<bool> interrupted{false};
        auto gateMade = ExecGate::Create(*mkfs, [&](pid_t pid) {
            // The format's mkfs has the device as its descriptor 3; trial runs do not.
            if (cli != 0 && ExecGate::ParentOf(pid) == cli &&
                ExecGate::OpenFile(pid, 3) == volume->Device() && !interrupted) {
                kill(-cli, SIGINT);
                interrupted = true;
            }
        });
        if (!gateMade) {
            VOIDMARK_SKIP_OR_FAIL(gateMade.error());
        }
        std::unique_ptr<ExecGate> gate = std::move(*gateMade);
        CliProcess process(c.args);
        cli = process.Pid();
        CliResult r = process.Wait();
        gate.reset();

        ASSERT_TRUE(interrupted) << "mkfs never started on the device\n" << r.out << r.err;
        EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
        EXPECT_NE(r.err.find(c.said +
                             "mkfs.ext4 was running; it was let finish, so the drive "
                             "holds a new, empty ext4 file system, mounted at " +
                             volume->MountPoint() + "\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("failed"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Destroying data"), std::string::npos) << "no wipe after a stop";
        EXPECT_TRUE(MountedAt(volume->MountPoint()));
        EXPECT_EQ(ListFolder(volume->MountPoint()), std::vector<std::string>{"lost+found"});
        EXPECT_EQ(BlkidValue("TYPE", volume->Device()), "ext4");
    }
}

TEST(CliWipe, AbortOnReadOnlyVolumeFailsNamingTheOperation) {
    LoopVolume::Options options;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ASSERT_EQ(
        mount(nullptr, volume->MountPoint().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    ScopedConfigDir config;
    config.MapDrive('V', volume->MountPoint());
    CliResult r = CliProcess::Run({"wipe-free-space", "V:", "--on-error", "abort", "--yes"});
    mount(nullptr, volume->MountPoint().c_str(), nullptr, MS_REMOUNT, nullptr);

    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("The following error occured while wiping the free space on drive V: "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Error opening file\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Wiping failed.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("\n  nothing was written\n"), std::string::npos) << r.err;
    EXPECT_FALSE(HasTemporaryFile(volume->MountPoint()));
    EXPECT_EQ(ListFolder(config.Path() + "/state"), std::vector<std::string>{})
        << "a crash journal was left";
}

// xfs keeps free blocks from every file: a wipe that may unmount the volume reaches them
// through the device and exits 0; one told to stay mounted names them and exits 1.
TEST(CliWipe, StayMountedNamesWhatOnlyTheDeviceReaches) {
    LoopVolume::Options options;
    options.fileSystem = "xfs";
    options.sizeBytes = 300ull << 20;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ScopedConfigDir config;
    config.MapDrive('V', volume->MountPoint());

    CliResult kept = CliProcess::Run({"wipe-free-space", "V:", "--stay-mounted", "--yes"});
    EXPECT_EQ(kept.exitCode, 1) << kept.out << kept.err;
    EXPECT_NE(kept.err.find("of free space was not reached (kept mounted)"), std::string::npos)
        << kept.err;
    EXPECT_EQ(kept.out.find("Unmounting"), std::string::npos) << kept.out;

    CliResult reached = CliProcess::Run({"wipe-free-space", "V:", "--yes"});
    EXPECT_EQ(reached.exitCode, 0) << reached.out << reached.err;
    EXPECT_NE((reached.out + reached.err).find("reached through " + volume->Device()),
              std::string::npos)
        << reached.out << reached.err;
    EXPECT_NE(reached.out.find("Wiping completed.\n"), std::string::npos) << reached.out;
    // Mounted again where it was.
    EXPECT_NE(MountTable::LoadKernel().FindTarget(volume->MountPoint()), nullptr);
    EXPECT_FALSE(HasTemporaryFile(volume->MountPoint()));
}

// Run as a plain user, the wipe cannot release the reserves, unmount the volume or write
// through its device: the file system's map (open to every user) shows what the files could
// not reach, and the run ends failed (exit 1) naming those bytes, "not root", in the notes,
// the summary and the report. Where the kernel gives the user no map, xfs keeps blocks that
// statfs does not count: the run names what it could measure and says that more was not
// reached, an amount only root can measure - never a figure made up.
TEST(CliWipe, NotRootNamesWhatOnlyRootReaches) {
    struct Case {
        const char* name;
        const char* fileSystem;
        std::uint64_t sizeMiB;
        bool noMap;        // the kernel refuses the user the map
        const char* named; // in the run's notes and failure
    };
    const Case cases[] = {
        {"ext4: the root reserve", "ext4", 64, false, "only root may unmount the volume"},
        {"xfs: the reserve pool and what xfs holds back", "xfs", 300, false,
         "only root may unmount the volume"},
        {"xfs, no map for the user", "xfs", 300, true,
         "; the file system holds back more, an amount only root can measure"},
    };
    const uid_t user = 65534;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopVolume::Options options;
        options.fileSystem = c.fileSystem;
        options.sizeBytes = c.sizeMiB << 20;
        MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
        ScopedConfigDir config;
        config.MapDrive('V', volume->MountPoint());
        // The user reaches the mount point, may write the volume's root folder, and owns
        // the config folder (settings, the crash journal, the report).
        const std::string parent = volume->MountPoint().substr(0, volume->MountPoint().rfind('/'));
        ASSERT_EQ(chmod(parent.c_str(), 0755), 0);
        ASSERT_EQ(chown(volume->MountPoint().c_str(), user, user), 0);
        const std::string report = config.Path() + "/report.json";
        ASSERT_EQ(std::system(("chown -R 65534:65534 '" + config.Path() + "'").c_str()), 0);
        struct statvfs sv {};
        ASSERT_EQ(statvfs(volume->MountPoint().c_str(), &sv), 0);

        CliProcess process({"wipe-free-space", "V:", "--method", "0", "--report", report, "--yes"},
                           int(user), c.noMap ? FS_IOC_GETFSMAP : 0);
        const CliResult r = process.Wait();
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("completed"), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.err.find("was not wiped completely: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("not reached (reserve, not root)"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\n  not reached: "), std::string::npos) << "the summary";
        std::ifstream in(report);
        const auto json = nlohmann::json::parse(in, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << report;
        EXPECT_EQ(json["outcome"], "failed");
        EXPECT_EQ(json["notReached"]["reason"], "reserve, not root");
        EXPECT_EQ(json["notReached"]["atLeast"], c.noMap);
        EXPECT_TRUE(json["throughDevice"].is_null());
        EXPECT_EQ(json["sanitization"]["level"], "none");
        // At least what statfs keeps from the user (the root reserve, the pool), and on
        // ext4, where statfs counts every free block, no more than a few blocks beyond.
        const auto kept = std::int64_t((sv.f_bfree - sv.f_bavail) * sv.f_frsize);
        const auto bytes = json["notReached"]["bytes"].get<std::int64_t>();
        EXPECT_GE(bytes, std::string(c.fileSystem) == "xfs" ? 1 : kept);
        if (std::string(c.fileSystem) == "ext4") {
            EXPECT_LE(bytes, kept + 64 * 1024);
        }
        EXPECT_TRUE(ValidatesAgainstSchema(report, std::string(VOIDMARK_SOURCE_DIR) +
                                                       "/docs/erasure-report.schema.json"));
        EXPECT_TRUE(MountedAt(volume->MountPoint()));
        EXPECT_FALSE(HasTemporaryFile(volume->MountPoint()));
        EXPECT_EQ(ListFolder(config.Path() + "/state"), std::vector<std::string>{})
            << "a crash journal was left";
    }
}

TEST(CliUsage, BadInputGetsOneLineAndLeavesNothingBehind) {
    ScopedConfigDir config;
    ScopedTempDir folder;
    config.MapDrive('V', folder.Path());
    config.MapDrive('W', "/"); // a mounted volume; refused before anything is written
    struct Case {
        std::vector<std::string> args;
        const char* mentions;
    };
    const Case cases[] = {
        {{}, "no command"},
        {{"wipe-free-space", "Q:", "--yes"}, "drive Q: is not mapped"},
        {{"format", "Q:", "--quick", "--yes"}, "drive Q: is not mapped"},
        {{"wipe-free-space", "V:", "--method", "9", "--yes"}, "unknown method index 9"},
        {{"secure-format", "V:", "--method", "7", "--yes"}, "unknown method index 7"},
        {{"wipe-free-space", "V:", "--buffer-kb", "3", "--yes"}, "--buffer-kb 3"},
        {{"format", "V:", "--quick", "--fs", "zfs", "--yes"}, "no mkfs tool for file system 'zfs'"},
        {{"secure-format", "V:", "--fs", "hfs", "--yes"}, "'hfs'"},
        {{"wipe-free-space", "W:"}, "give --yes"}, // no terminal to ask on
        {{"format", "V:", "--full"}, "is not mounted"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) {
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        CliResult r = CliProcess::Run(c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(LineCount(r.err), 1) << r.err;
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
        EXPECT_TRUE(ListFolder(folder.Path()).empty());
    }
}

// A .reg file whose method would make every later start crawl is refused with one line
// naming it, and later runs are as before; a stored index naming no method gives the
// default method, below the range as above it.
TEST(CliSettings, AHostileRegFileIsRefusedAndAnIndexOutOfRangeGivesTheDefault) {
    ScopedConfigDir config;
    ScopedTempDir folder;
    const std::string key =
        "[HKEY_CURRENT_USER\\Software\\Quorvane\\Effacio\\Erase Options\\Wipe Methods\\";
    std::ostringstream hostile;
    hostile << "Windows Registry Editor Version 5.00\n\n" << key << "Hostile]\n" << std::hex;
    for (int k = 0; k < 200000; ++k) {
        hostile << '"' << k << "\"=hex:00,00,ff\n";
    }
    hostile << "\n" << key << "Fine]\n\"p\"=hex:00,01,aa\n";
    const std::string file = folder.Path() + "/hostile.reg";
    std::ofstream(file) << hostile.str();
    CliResult refused = CliProcess::Run({"import-reg", file});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(LineCount(refused.err), 1) << refused.err;
    EXPECT_NE(refused.err.find("wipe method \"Hostile\" stores 200000 values"), std::string::npos)
        << refused.err;
    CliResult methods = CliProcess::Run({"methods"});
    EXPECT_EQ(methods.exitCode, 0);
    EXPECT_EQ(methods.out.find("Fine"), std::string::npos) << methods.out;

    const std::string index = folder.Path() + "/index.reg";
    for (const char* stored : {"-1", "7", "99999999999"}) {
        std::ofstream(index) << "Windows Registry Editor Version 5.00\n\n"
                                "[HKEY_CURRENT_USER\\Software\\Quorvane\\Quorvane Voidmark\\Erase "
                                "Options]\n\"WipeMethodIndex\"=\""
                             << stored << "\"\n";
        ASSERT_EQ(CliProcess::Run({"import-reg", index}).exitCode, 0) << stored;
        CliResult listed = CliProcess::Run({"methods"});
        EXPECT_NE(listed.out.find("\n* 3 "), std::string::npos) << stored << listed.out;
    }
}

TEST(CliSettings, ImportedSettingsAreTheDefaultsOfLaterRuns) {
    ScopedConfigDir config;
    ScopedTempDir folder;
    const std::string good = folder.Path() + "/settings.reg";
    std::ofstream(good) << "Windows Registry Editor Version 5.00\r\n\r\n"
                           "[HKEY_CURRENT_USER\\Software\\Quorvane\\Quorvane Voidmark\\Erase "
                           "Options]\r\n\"WipeMethodIndex\"=\"0\"\r\n";
    const std::string bad = folder.Path() + "/bad.reg";
    std::ofstream(bad) << "Windows Registry Editor Version 5.00\r\n\r\n"
                          "[HKEY_CURRENT_USER\\Software\\Quorvane\\Quorvane Voidmark\\Erase "
                          "Options]\r\n\"WipeMethodIndex\"=\"5\"\r\nnot a line of a .reg file\r\n";

    CliResult before = CliProcess::Run({"methods"});
    EXPECT_NE(before.out.find("\n* 3 "), std::string::npos) << before.out; // the default

    CliResult imported = CliProcess::Run({"import-reg", good});
    EXPECT_EQ(imported.exitCode, 0) << imported.err;
    CliResult rejected = CliProcess::Run({"import-reg", bad});
    EXPECT_EQ(rejected.exitCode, 1);
    EXPECT_EQ(LineCount(rejected.err), 1) << rejected.err;
    CliResult missing = CliProcess::Run({"import-reg", folder.Path() + "/none.reg"});
    EXPECT_EQ(missing.exitCode, 1);

    CliResult after = CliProcess::Run({"methods"});
    EXPECT_NE(after.out.find("\n* 0 "), std::string::npos) << after.out;
}

TEST(CliUsage, EveryCommandAnswersHelp) {
    for (const char* command :
         {"drives", "methods", "wipe-free-space", "format", "secure-format", "import-reg"}) {
        CliResult r = CliProcess::Run({command, "--help"});
        EXPECT_EQ(r.exitCode, 0) << command;
        EXPECT_EQ(r.out.rfind(std::string("Usage: voidmark-cli ") + command, 0), 0u) << r.out;
    }
}

} // namespace
