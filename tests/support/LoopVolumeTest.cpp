// The loop-volume fixture itself: every file system it offers mounts, takes a file,
// and leaves nothing behind; the forensic marker count.
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

bool LoopAttached(const std::string& device) {
    // /sys/block/loopN/loop/backing_file exists only while loopN is attached.
    const std::string name = device.substr(device.rfind('/') + 1);
    return ::access(("/sys/block/" + name + "/loop/backing_file").c_str(), F_OK) == 0;
}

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

TEST_P(LoopVolumeFs, MountsWritesAndTearsDownWithoutTrace) {
    LoopVolume::Options options;
    options.fileSystem = GetParam().fileSystem;
    options.sizeBytes = GetParam().sizeMiB << 20;
    options.label = "VMTEST";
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
            std::ofstream out(path, std::ios::binary);
            out << "written through " << options.fileSystem;
        }
        ASSERT_TRUE(volume->Unmount()) << volume->LastError();
        EXPECT_FALSE(volume->Mounted());
        ASSERT_TRUE(volume->Mount()) << volume->LastError();
        std::ifstream in(path, std::ios::binary);
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, std::string("written through ") + options.fileSystem);
    }
    EXPECT_FALSE(LoopAttached(device)) << device << " is still attached";
    EXPECT_NE(::access(image.c_str(), F_OK), 0) << image << " is left";
    EXPECT_NE(::access(mountPoint.c_str(), F_OK), 0) << mountPoint << " is left";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, LoopVolumeFs,
                         ::testing::Values(FsCase{"ext2", 16}, FsCase{"ext4", 32},
                                           FsCase{"xfs", 64}, FsCase{"btrfs", 64},
                                           FsCase{"vfat", 32}, FsCase{"exfat", 32},
                                           FsCase{"ntfs", 32}),
                         [](const auto& info) { return std::string(info.param.fileSystem); });

TEST(LoopVolume, UnknownFileSystemIsRefusedWithAReason) {
    LoopVolume::Options options;
    options.fileSystem = "zfs-on-floppy";
    std::string whyNot;
    EXPECT_EQ(LoopVolume::Create(options, whyNot), nullptr);
    EXPECT_NE(whyNot.find("zfs-on-floppy"), std::string::npos);
}

// Loop devices whose image was one of this fixture's and is deleted: left attached.
int OrphanedFixtureDevices() {
    int orphans = 0;
    for (int n = 0; n < 256; ++n) {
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
    std::string whyNot;
    if (::geteuid() != 0) {
        VOIDMARK_SKIP_OR_FAIL("loop volumes need root");
    }
    EXPECT_EQ(LoopVolume::Create(options, whyNot), nullptr);
    EXPECT_NE(whyNot.find("mkfs.xfs"), std::string::npos) << whyNot;
    EXPECT_EQ(OrphanedFixtureDevices(), 0);
}

TEST(LoopVolume, SectorSizeAndSyncReachTheImage) {
    LoopVolume::Options options;
    options.sectorSize = 4096;
    options.directIo = true;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    const std::string name = volume->Device().substr(volume->Device().rfind('/') + 1);
    std::ifstream sizeFile("/sys/block/" + name + "/queue/logical_block_size");
    unsigned sector = 0;
    sizeFile >> sector;
    EXPECT_EQ(sector, 4096u);

    const std::string marker = RandomBytes(8192, 7);
    {
        std::ofstream out(volume->MountPoint() + "/MARK.BIN", std::ios::binary);
        out << marker;
    }
    volume->Sync();
    EXPECT_EQ(CountMarkerWindows(volume->ImagePath(), marker), marker.size() - 63);
}

// One transfer of 4 KiB straight to the device at offset: 0 or the errno it failed with.
int DeviceTransfer(const std::string& device, std::uint64_t offset, bool write) {
    const int fd = ::open(device.c_str(), (write ? O_WRONLY : O_RDONLY) | O_DIRECT | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    void* block = nullptr;
    if (::posix_memalign(&block, 4096, 4096) != 0) {
        ::close(fd);
        return ENOMEM;
    }
    std::memset(block, 0x5A, 4096);
    const ssize_t n = write ? ::pwrite(fd, block, 4096, static_cast<off_t>(offset))
                            : ::pread(fd, block, 4096, static_cast<off_t>(offset));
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
    EXPECT_EQ(CountMarkerWindows(volume->ImagePath(), marker), marker.size() - 63);
    // A mounted device refuses writers: the transfers below go to the unmounted device.
    ASSERT_TRUE(volume->Unmount()) << volume->LastError();

    const std::uint64_t start = 8ull << 20, length = 1ull << 20;
    struct Case {
        const char* name;
        const char* failing;
        std::uint64_t offset;
        bool write;
        int expected;
    };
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
        ASSERT_TRUE(volume->FailRange(c.failing, start, length)) << volume->LastError();
        EXPECT_EQ(DeviceTransfer(volume->Device(), c.offset, c.write), c.expected) << c.name;
    }
    EXPECT_FALSE(volume->FailRange("sideways", 0, 1)) << "an unknown word is refused";
    // What the device took is on the image; the disk mounts again.
    ASSERT_TRUE(volume->Mount()) << volume->LastError();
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
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << c.content;
        }
        EXPECT_EQ(CountMarkerWindows(path, marker), c.expected) << c.name;
    }
}

} // namespace
