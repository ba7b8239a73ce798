// The loop-volume fixture itself: every file system it offers mounts, takes a file,
// and leaves nothing behind, even when the test process is killed; the forensic marker
// count.
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The test's own environment, passed on to the victim child after the report variable.
extern char** environ;

namespace {

// The block name is the last path component: /dev/loop3 gives loop3.
bool LoopAttached(const std::string& device) {
    // /sys/block/loopN/loop/backing_file exists only while loopN is attached.
    const std::string name = device.substr(device.rfind('/') + 1);
    return ::access(("/sys/block/" + name + "/loop/backing_file").c_str(), F_OK) == 0;
}

// A fixed seed gives the same bytes on each run. Each byte is the low eight bits of one mt19937
// output.
std::string RandomBytes(size_t count, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(gen());
    }
    return bytes;
}

struct FsCase {
    const char* fileSystem;
    std::uint64_t sizeMiB;
};

class LoopVolumeFs : public ::testing::TestWithParam<FsCase> {};

// The file is read back after an unmount and a fresh mount, so the text must come through the
// volume. Once the volume's scope ends, its device, image and mount point must all be gone.
TEST_P(LoopVolumeFs, MountsWritesAndTearsDownWithoutTrace) {
    LoopVolume::Options options;
    options.fileSystem = GetParam().fileSystem;
    // MiB to bytes: 16 << 20 is 16777216.
    options.sizeBytes = GetParam().sizeMiB << 20;
    options.label = "VMTEST";
    // Copied out of the volume's scope so they can still be checked after its destructor has run.
    std::string device, image, mountPoint;
    {
        MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
        device = volume->Device();
        image = volume->ImagePath();
        mountPoint = volume->MountPoint();
        ASSERT_TRUE(volume->Mounted());
        EXPECT_TRUE(LoopAttached(device));

        struct statvfs st {};
        ASSERT_EQ(::statvfs(mountPoint.c_str(), &st), 0);
        EXPECT_GT(st.f_bavail, 0u);
        const std::string path = mountPoint + "/PROBE.TMP";
        {
            // The inner scope closes the stream, so its data are flushed before Unmount.
            std::ofstream out(path, std::ios::binary);
            out << "written through " << options.fileSystem;
        }
        // Unmount syncs first and removes the mount folder. Mount makes the folder again at the
        // same path.
        ASSERT_TRUE(volume->Unmount()) << volume->LastError();
        EXPECT_FALSE(volume->Mounted());
        ASSERT_TRUE(volume->Mount()) << volume->LastError();
        std::ifstream in(path, std::ios::binary);
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, std::string("written through ") + options.fileSystem);
    }
    // The volume's destructor ran at the closing brace and should have detached the device,
    // unlinked the image and removed the work folder.
    EXPECT_FALSE(LoopAttached(device)) << device << " is still attached";
    EXPECT_NE(::access(image.c_str(), F_OK), 0) << image << " is left";
    EXPECT_NE(::access(mountPoint.c_str(), F_OK), 0) << mountPoint << " is left";
}

// Each case's test name is its file system, for example
// FileSystems/LoopVolumeFs.MountsWritesAndTearsDownWithoutTrace/ext4.
INSTANTIATE_TEST_SUITE_P(FileSystems, LoopVolumeFs,
                         ::testing::Values(FsCase{"ext2", 16}, FsCase{"ext4", 32},
                                           FsCase{"xfs", 64}, FsCase{"btrfs", 64},
                                           FsCase{"vfat", 32}, FsCase{"exfat", 32},
                                           FsCase{"ntfs", 32}),
                         [](const auto& info) { return std::string(info.param.fileSystem); });

// ToolsFor knows no such name, so Create refuses before its root check. This test therefore runs
// without root, and the message must name the file system.
TEST(LoopVolume, UnknownFileSystemIsRefusedWithAReason) {
    LoopVolume::Options options;
    options.fileSystem = "zfs-on-floppy";
    const auto created = LoopVolume::Create(options);
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().find("zfs-on-floppy"), std::string::npos);
}

// Loop devices whose image was one of this fixture's and is deleted: left attached.
int OrphanedFixtureDevices() {
    // Scans loop0 to loop255. A backing file under a fixture work folder that carries the
    // "(deleted)" mark is an image that is gone while its device stays attached.
    int orphans = 0;
    for (int n = 0; n < 256; ++n) {
        // For a missing or unattached device the stream is empty, getline fails and nothing is
        // counted.
        std::ifstream in("/sys/block/loop" + std::to_string(n) + "/loop/backing_file");
        std::string backing;
        if (std::getline(in, backing) && backing.find("/voidmark-vol-") != std::string::npos &&
            backing.find("(deleted)") != std::string::npos) {
            ++orphans;
        }
    }
    return orphans;
}

TEST(LoopVolume, AFailedCreationDetachesWhatItAttached) {
    LoopVolume::Options options;
    options.fileSystem = "xfs";
    options.sizeBytes = 1 << 20; // too small for any xfs: mkfs fails after losetup
    // Checked here because a refusal for lack of root would also satisfy ASSERT_FALSE. The error
    // must instead come from mkfs.xfs.
    if (::geteuid() != 0) {
        VOIDMARK_SKIP_OR_FAIL("loop volumes need root");
    }
    const auto created = LoopVolume::Create(options);
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().find("mkfs.xfs"), std::string::npos) << created.error();
    // Create returned early after losetup, and the volume it held must have detached its device on
    // the way out.
    EXPECT_EQ(OrphanedFixtureDevices(), 0);
}

TEST(LoopVolume, SectorSizeAndSyncReachTheImage) {
    LoopVolume::Options options;
    // The sector size goes to losetup -b, and directIo adds --direct-io=on.
    options.sectorSize = 4096;
    options.directIo = true;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    const std::string name = volume->Device().substr(volume->Device().rfind('/') + 1);
    std::ifstream sizeFile("/sys/block/" + name + "/queue/logical_block_size");
    unsigned sector = 0;
    // The kernel's logical block size of the attached device must equal the requested 4096.
    sizeFile >> sector;
    EXPECT_EQ(sector, 4096u);

    // 8192 random bytes: present once in whole on the image, they give 8192 - 63 = 8129 window
    // offsets.
    const std::string marker = RandomBytes(8192, 7);
    {
        std::ofstream out(volume->MountPoint() + "/MARK.BIN", std::ios::binary);
        out << marker;
    }
    // Flushes the file system, the device and the image file, so the bytes are in the image when
    // it is mapped and scanned.
    volume->Sync();
    EXPECT_EQ(CountMarkerWindows(volume->ImagePath(), marker), marker.size() - 63);
}

// One transfer of 4 KiB straight to the device at offset: 0 or the errno it failed with.
int DeviceTransfer(const std::string& device, std::uint64_t offset, bool write) {
    // O_DIRECT skips the page cache, so the transfer reaches the backing file and any failing
    // range at once.
    const int fd = ::open(device.c_str(), (write ? O_WRONLY : O_RDONLY) | O_DIRECT | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    void* block = nullptr;
    // O_DIRECT needs an aligned buffer, and 4096 matches the transfer size.
    if (::posix_memalign(&block, 4096, 4096) != 0) {
        ::close(fd);
        return ENOMEM;
    }
    std::memset(block, 0x5A, 4096);
    const ssize_t n = write ? ::pwrite(fd, block, 4096, static_cast<off_t>(offset))
                            : ::pread(fd, block, 4096, static_cast<off_t>(offset));
    // A short transfer has no errno of its own, so it is reported as EIO. A pwrite returning 2048,
    // for example, gives EIO.
    const int error = n == 4096 ? 0 : (n < 0 ? errno : EIO);
    std::free(block);
    ::close(fd);
    return error;
}

TEST(FailingDisk, FailsTransfersInTheChosenRangeOnlyAndKeepsTheRestOnTheImage) {
    LoopVolume::Options options;
    options.fileSystem = "ext2";
    options.sizeBytes = 16ull << 20;
    options.failingDisk = true;
    options.mountOptions = "nodiscard";
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    // A file through the file system reaches the image as on any loop volume.
    const std::string marker = RandomBytes(8192, 9);
    {
        std::ofstream out(volume->MountPoint() + "/MARK.BIN", std::ios::binary);
        out << marker;
    }
    volume->Sync();
    // Same count as on a plain loop volume: the FUSE layer passes the bytes through unchanged.
    EXPECT_EQ(CountMarkerWindows(volume->ImagePath(), marker), marker.size() - 63);
    // A mounted device refuses writers: the transfers below go to the unmounted device.
    ASSERT_TRUE(volume->Unmount()) << volume->LastError();

    // The failing range runs from offset 8388608 to 9437184. The cases probe its first blocks, its
    // last block at 9437184 - 4096, and the blocks just outside it on either side.
    const std::uint64_t start = 8ull << 20, length = 1ull << 20;
    struct Case {
        const char* name;
        const char* failing;
        std::uint64_t offset;
        bool write;
        int expected;
    };
    // "write" fails only writes, "read" only reads, "both" fails both and "none" clears the range.
    const Case cases[] = {
        {"write inside a write range", "write", start + 4096, true, EIO},
        {"write at the range's last block", "write", start + length - 4096, true, EIO},
        {"write just after it", "write", start + length, true, 0},
        {"write just before it", "write", start - 4096, true, 0},
        {"read inside a write range", "write", start, false, 0},
        {"read inside a read range", "read", start, false, EIO},
        {"write inside a read range", "read", start, true, 0},
        {"both: read", "both", start, false, EIO},
        {"both: write", "both", start, true, EIO},
        {"none", "none", start, true, 0},
    };
    for (const Case& c : cases) {
        // Each case sets its range again first, so no earlier setting carries over. For "none",
        // FailRange sends the word without offset or length.
        ASSERT_TRUE(volume->FailRange(c.failing, start, length)) << volume->LastError();
        EXPECT_EQ(DeviceTransfer(volume->Device(), c.offset, c.write), c.expected) << c.name;
    }
    EXPECT_FALSE(volume->FailRange("sideways", 0, 1)) << "an unknown word is refused";
    // What the device took is on the image; the disk mounts again.
    ASSERT_TRUE(volume->Mount()) << volume->LastError();
}

// ---- a killed test process ----

// The processes holding device open (a FUSE daemon serves its volume this way).
std::vector<pid_t> HoldersOf(const std::string& device) {
    // Names in /proc that are not numbers give pid 0 from atoi and are skipped. The break lists
    // each process at most once.
    std::vector<pid_t> holders;
    DIR* proc = ::opendir("/proc");
    // If /proc cannot be opened, the list stays empty.
    while (const dirent* entry = proc ? ::readdir(proc) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        const std::string fdDir = "/proc/" + std::string(entry->d_name) + "/fd";
        DIR* fds = pid > 0 ? ::opendir(fdDir.c_str()) : nullptr;
        while (const dirent* fd = fds ? ::readdir(fds) : nullptr) {
            char target[512];
            const ssize_t n =
                ::readlink((fdDir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && device == std::string(target, static_cast<size_t>(n))) {
                holders.push_back(pid);
                break;
            }
        }
        if (fds) {
            ::closedir(fds);
        }
    }
    if (proc) {
        ::closedir(proc);
    }
    return holders;
}

bool MountedAt(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, target;
        // The fifth field of a mountinfo line is the mount point, compared exactly.
        if (fields >> id >> parent >> devno >> root >> target && target == path) {
            return true;
        }
    }
    return false;
}

// What a volume of the killed process still holds; empty once nothing is left.
std::string Remains(const std::string& device, const std::string& image,
                    const std::string& mountPoint, const std::vector<pid_t>& daemons) {
    // Each item left ends with "; ", so one failure message names all of them.
    std::string left;
    const std::string name = device.substr(device.rfind('/') + 1);
    std::ifstream backing("/sys/block/" + name + "/loop/backing_file");
    std::string file;
    // The number may be attached again by someone else meanwhile: only our image counts.
    if (std::getline(backing, file) && file.rfind(image, 0) == 0) {
        left += device + " attached to " + file + "; ";
    }
    if (MountedAt(mountPoint)) {
        left += mountPoint + " mounted; ";
    }
    for (pid_t pid : daemons) {
        // Rescanned for each daemon, so a process that has just exited no longer counts.
        const std::vector<pid_t> now = HoldersOf(device);
        if (std::find(now.begin(), now.end(), pid) != now.end()) {
            left += "process " + std::to_string(pid) + " holds " + device + "; ";
        }
    }
    // The image's parent folder, which is the volume's work folder.
    const std::string workDir = image.substr(0, image.rfind('/'));
    if (::access(workDir.c_str(), F_OK) == 0) {
        left += workDir + " exists; ";
    }
    return left;
}

// Run as the victim (the test's own program, started by the test below): makes a volume
// mounted by the kernel and one served by a FUSE daemon, reports them and waits to die.
void BeVictim(const std::string& report) {
    std::ostringstream lines;
    std::vector<std::unique_ptr<LoopVolume>> volumes;
    // ext4 is mounted by the kernel and vfat by a FUSE daemon, so both kinds of cleanup are
    // exercised.
    for (const char* fs : {"ext4", "vfat"}) {
        LoopVolume::Options options;
        options.fileSystem = fs;
        options.sizeBytes = 32ull << 20;
        auto created = LoopVolume::Create(options);
        if (!created) {
            // str() replaces what was written, so the report holds only the skip line even when
            // ext4 was made first.
            lines.str("skip " + created.error() + "\n");
            break;
        }
        std::unique_ptr<LoopVolume> volume = std::move(*created);
        lines << "volume " << volume->Device() << ' ' << volume->ImagePath() << ' '
              << volume->MountPoint();
        // The PIDs after the mount point are the processes holding the device, such as a FUSE
        // daemon.
        for (pid_t pid : HoldersOf(volume->Device())) {
            lines << ' ' << pid;
        }
        lines << '\n';
        volumes.push_back(std::move(volume));
    }
    {
        // Written under .part and then renamed, so the parent, which polls for the report's
        // existence, never reads it half written.
        std::ofstream out(report + ".part");
        out << lines.str();
    }
    std::rename((report + ".part").c_str(), report.c_str());
    // Only with volumes made does it wait to be killed. With none it returns.
    if (!volumes.empty()) {
        for (;;) {
            ::pause();
        }
    }
}

TEST(LoopVolume, KilledTestProcessLeavesNoVolumeBehind) {
    // The child runs this same test and takes the victim's role, chosen by the variable the parent
    // sets.
    if (const char* report = std::getenv("VOIDMARK_VICTIM_REPORT")) {
        BeVictim(report);
        return;
    }
    if (::geteuid() != 0) {
        VOIDMARK_SKIP_OR_FAIL("loop volumes need root");
    }
    ScopedTempDir dir;
    const std::string report = dir.Path() + "/report";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The child is this program filtered to this one test.
    const std::string filter = "--gtest_filter=LoopVolume.KilledTestProcessLeavesNoVolumeBehind";
    std::vector<std::string> env{"VOIDMARK_VICTIM_REPORT=" + report};
    for (char** e = environ; *e; ++e) {
        env.emplace_back(*e);
    }
    std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()),
                            nullptr};
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t victim = 0;
    ASSERT_EQ(::posix_spawn(&victim, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);

    using namespace std::chrono_literals;
    // Polls every 50 ms until done or the limit, and returns done's last result.
    const auto waitUntil = [](auto done, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(50ms);
        }
        return done();
    };
    int status = 0;
    const bool reported = waitUntil(
        [&] {
            // Done when the report exists or the victim has exited. In the latter case victim is
            // set to 0, which makes the comparison true, so it is neither killed nor waited for
            // again.
            return ::access(report.c_str(), F_OK) == 0 ||
                   (::waitpid(victim, &status, WNOHANG) == victim && (victim = 0) == 0);
        },
        120s);
    // A victim still running, the expected case, is killed with SIGKILL, so none of its
    // destructors run.
    if (victim != 0) {
        ::kill(victim, SIGKILL);
        ::waitpid(victim, &status, 0);
    }
    ASSERT_TRUE(reported && ::access(report.c_str(), F_OK) == 0)
        << "the victim ended without a report, status " << status;
    // Only a SIGKILL death proves the volumes were left to whatever outlives the process.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    std::ifstream in(report);
    std::string line;
    int volumes = 0;
    while (std::getline(in, line)) {
        // A skip line carries Create's reason after the five characters "skip ".
        if (line.rfind("skip ", 0) == 0) {
            VOIDMARK_SKIP_OR_FAIL(line.substr(5));
        }
        std::istringstream fields(line);
        std::string word, device, image, mountPoint;
        // A line reads "volume device image mountPoint pid...".
        fields >> word >> device >> image >> mountPoint;
        std::vector<pid_t> daemons;
        for (pid_t pid = 0; fields >> pid;) {
            daemons.push_back(pid);
        }
        ++volumes;
        // Cleanup happens after the kill in other processes, so it gets up to 60 s. The EXPECT
        // then shows whatever is still left.
        waitUntil([&] { return Remains(device, image, mountPoint, daemons).empty(); }, 60s);
        EXPECT_EQ(Remains(device, image, mountPoint, daemons), "") << line;
    }
    // One volume each for ext4 and vfat.
    EXPECT_EQ(volumes, 2);
}

TEST(CountMarkerWindows, CountsEveryOffsetWhereSomeWindowOfTheMarkerLies) {
    ScopedTempDir dir;
    const std::string marker = RandomBytes(1000, 1);
    const std::string noise = RandomBytes(5000, 2);
    struct Case {
        const char* name;
        std::string content;
        std::uint64_t expected;
    };
    // A whole 1000-byte marker gives 1000 - 63 = 937. A 100-byte piece gives 37, so two give 74.
    // Seventy bytes at the end give 7. Sixty-four bytes give exactly 1, and 63 give none.
    const Case cases[] = {
        {"absent", noise, 0},
        {"whole marker at an odd offset", noise.substr(0, 77) + marker + noise, 1000 - 63},
        {"exactly one window", noise.substr(0, 3) + marker.substr(500, 64) + noise, 1},
        {"63 bytes are not a window", noise.substr(0, 3) + marker.substr(500, 63) + noise, 0},
        {"two pieces", marker.substr(0, 100) + noise + marker.substr(900, 100), (100 - 63) * 2},
        {"at the very end", noise + marker.substr(10, 70), 70 - 63},
        {"shorter than a window", marker.substr(0, 40), 0},
    };
    for (const Case& c : cases) {
        const std::string path = dir.Path() + "/image";
        {
            // The same path is truncated and rewritten for each case.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << c.content;
        }
        EXPECT_EQ(CountMarkerWindows(path, marker), c.expected) << c.name;
    }
}

} // namespace
