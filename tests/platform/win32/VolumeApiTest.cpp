// Volume queries on real loop volumes: sector sizes, free space as the caller can fill
// it, FUSE and tmpfs, and the run-time entry-point lookup.
#include "platform/win32/VolumeApi.h"
#include "TestEnvironment.h"
#include "platform/win32/FileApi.h"
#include "platform/win32/ModuleApi.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

// Writes a file until the volume is full; the bytes it got in.
ULONGLONG FillUntilFull(const std::string& folder) {
    const std::string path = folder + "/FILL.TMP";
    // O_TRUNC empties any fill file left by an earlier run. If the file cannot be opened, nothing
    // is counted and 0 is returned.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0) {
        return 0;
    }
    // The file grows in 64 KiB blocks.
    std::vector<char> block(64 << 10, 'f');
    ULONGLONG total = 0;
    for (;;) {
        const ssize_t n = ::write(fd, block.data(), block.size());
        // A short write is counted and the loop writes again. The first error or zero return,
        // which on a full volume is ENOSPC, ends the fill.
        if (n <= 0) {
            break;
        }
        total += static_cast<ULONGLONG>(n);
    }
    ::fsync(fd);
    ::close(fd);
    ::unlink(path.c_str());
    // The fill file is synced, closed and unlinked before returning, so its space is free again
    // for later checks.
    return total;
}

struct SectorCase {
    const char* fileSystem;
    unsigned sectorSize;
    // With a slackPercent of 2 and 60,000,000 bytes reported, the fill must reach at least
    // 58,800,000 bytes.
    unsigned slackPercent; // what the file's own metadata may take of the free space
};

class DiskFreeSpace : public ::testing::TestWithParam<SectorCase> {};

// What GetDiskFreeSpaceExA calls free for the caller is what the caller can write, less
// the blocks the file's own metadata takes; the old call agrees up to whole clusters.
TEST_P(DiskFreeSpace, IsWhatTheCallerCanFillAndSectorsAreTheDevices) {
    LoopVolume::Options options;
    options.fileSystem = GetParam().fileSystem;
    options.sectorSize = GetParam().sectorSize;
    // Each volume is 64 MiB.
    options.sizeBytes = 64ull << 20;
    // The test is skipped where a loop volume of this file system cannot be made.
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ScopedConfigDir config;
    // Drive D is mapped to the mount point, so "D:\\" resolves to the volume.
    config.MapDrive('D', volume->MountPoint());

    ULONGLONG available = 0, total = 0, totalFree = 0;
    ASSERT_TRUE(GetDiskFreeSpaceExA("D:\\", &available, &total, &totalFree)) << GetLastError();
    struct statvfs st {};
    ASSERT_EQ(::statvfs(volume->MountPoint().c_str(), &st), 0);
    // Total and total free are statvfs's own figures. Available may exceed f_bavail, since it
    // counts what this caller can write.
    EXPECT_EQ(total, ULONGLONG(st.f_blocks) * st.f_frsize);
    EXPECT_EQ(totalFree, ULONGLONG(st.f_bfree) * st.f_frsize);
    EXPECT_GE(available, ULONGLONG(st.f_bavail) * st.f_frsize);

    DWORD perCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    ASSERT_TRUE(GetDiskFreeSpaceA("D:\\", &perCluster, &bytesPerSector, &freeClusters, &clusters))
        << GetLastError();
    // The sector size is the one the loop device was made with, not a fixed 512.
    EXPECT_EQ(bytesPerSector, options.sectorSize);
    const ULONGLONG clusterBytes = ULONGLONG(perCluster) * bytesPerSector;
    // The older call counts only whole free clusters, so it can fall short of available by at most
    // one cluster.
    EXPECT_LE(available - ULONGLONG(freeClusters) * clusterBytes, clusterBytes);
    // The cluster count rounds the total down to whole clusters.
    EXPECT_EQ(ULONGLONG(clusters) * clusterBytes, total - total % clusterBytes);

    const ULONGLONG filled = FillUntilFull(volume->MountPoint());
    // The fill can never exceed what was reported as available. At most slackPercent of it may be
    // lost to the fill file's own metadata.
    EXPECT_LE(filled, available);
    EXPECT_GE(filled, available - available * GetParam().slackPercent / 100)
        << "reported " << available << " filled " << filled;
}

INSTANTIATE_TEST_SUITE_P(Volumes, DiskFreeSpace,
                         // btrfs keeps data checksums in the same (mixed) space.
                         ::testing::Values(SectorCase{"ext4", 512, 2}, SectorCase{"ext4", 4096, 2},
                                           SectorCase{"ext2", 512, 2}, SectorCase{"xfs", 4096, 2},
                                           SectorCase{"btrfs", 512, 5}, SectorCase{"vfat", 512, 2},
                                           SectorCase{"exfat", 4096, 2},
                                           SectorCase{"ntfs", 512, 2}),
                         [](const auto& info) {
                             // Each case is named after its file system and sector size, for
                             // example ext44096.
                             return std::string(info.param.fileSystem) +
                                    std::to_string(info.param.sectorSize);
                         });

TEST(DiskFreeSpace, AFileSystemWithoutBlockDeviceHasNoSectorSize) {
    ScopedConfigDir config;
    config.MapDrive('M', "/dev/shm"); // tmpfs
    DWORD perCluster, bytesPerSector, freeClusters, clusters;
    // tmpfs has no block device, so the sector query fails with ERROR_NOT_SUPPORTED.
    EXPECT_FALSE(GetDiskFreeSpaceA("M:\\", &perCluster, &bytesPerSector, &freeClusters, &clusters));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    ULONGLONG available = 0;
    // The extended call still works on tmpfs and accepts null for the totals it is not asked for.
    EXPECT_TRUE(GetDiskFreeSpaceExA("M:\\", &available, nullptr, nullptr));
}

TEST(ProcAddress, KernelEntryPointsCanBeLookedUpAndHidden) {
    const HMODULE kernel = GetModuleHandleA("kernel32");
    ASSERT_NE(kernel, nullptr);
    // Module names match without regard to case or a .DLL ending, and both give the same handle.
    EXPECT_EQ(GetModuleHandleA("KERNEL32.DLL"), kernel);
    EXPECT_EQ(GetModuleHandleA("user32"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    // The address looked up is the implementation's own function.
    EXPECT_EQ(GetProcAddress(kernel, "GetDiskFreeSpaceExA"),
              reinterpret_cast<FARPROC>(&GetDiskFreeSpaceExA));
    EXPECT_EQ(GetProcAddress(kernel, "GetDiskFreeSpaceA"),
              reinterpret_cast<FARPROC>(&GetDiskFreeSpaceA));
    // An entry point with no implementation gives null and ERROR_PROC_NOT_FOUND.
    EXPECT_EQ(GetProcAddress(kernel, "CreateToolhelp32Snapshot"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // A hidden name looks up as null until it is shown again.
    SetProcAddressHidden("GetDiskFreeSpaceExA", true);
    EXPECT_EQ(GetProcAddress(kernel, "GetDiskFreeSpaceExA"), nullptr);
    SetProcAddressHidden("GetDiskFreeSpaceExA", false);
    EXPECT_NE(GetProcAddress(kernel, "GetDiskFreeSpaceExA"), nullptr);
    // A null module finds nothing, even for a known name.
    EXPECT_EQ(GetProcAddress(nullptr, "GetDiskFreeSpaceExA"), nullptr);
}

} // namespace
