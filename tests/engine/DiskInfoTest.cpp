// Drive and disk questions: paths, existence, drive accessibility on a real volume that
// is unmounted under its letter, sector sizes, free space by the new and the old call.
#include "engine/DiskInfo.h"
#include "TestEnvironment.h"
#include "platform/util/SystemCalls.h"
#include "platform/win32/FileApi.h"
#include "platform/win32/ModuleApi.h"
#include "platform/win32/VolumeApi.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Returns an empty string if getcwd fails. The tests compare the results before and after
// DriveAccessible, which changes the directory through Chdir and must change it back.
std::string Cwd() {
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) ? buffer : "";
}

// Hides GetDiskFreeSpaceExA for the scope and makes DiskInfo look it up afresh.
class OldSystem {
public:
    // Hiding the entry point alone has no effect once it has been looked up (see
    // LooksTheEntryPointUpOncePerProcess), so the lookup is reset after hiding it.
    OldSystem() {
        SetProcAddressHidden("GetDiskFreeSpaceExA", true);
        ResetDriveFreeSpaceLookup();
    }
    // Unhides and resets again, so the tests that follow find the new call once more.
    ~OldSystem() {
        SetProcAddressHidden("GetDiskFreeSpaceExA", false);
        ResetDriveFreeSpaceLookup();
    }
};

TEST(AppendBackslash, EndsNonEmptyPathsWithOneBackslash) {
    // An empty path stays empty, and a trailing backslash that is already there is not doubled.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"C:", "C:\\"},
        {"C:\\", "C:\\"},
        {"C:\\Program Files\\Voidmark", "C:\\Program Files\\Voidmark\\"},
        {"C:\\Voidmark\\", "C:\\Voidmark\\"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(AppendBackslash(path), expected) << path;
    }
}

TEST(FileOrFolderExists, AnyEntryCountsAlsoThroughWildcards) {
    ScopedConfigDir config;
    ScopedTempDir dir;
    // Letter D now maps to the temporary folder, so the names below are written as drive paths.
    config.MapDrive('D', dir.Path());
    std::ofstream(dir.Path() + "/1A2B3C4D.TMP") << "x";
    ::mkdir((dir.Path() + "/Folder").c_str(), 0755);
    // Both the ? and * wildcards count as a match. The unmapped letter Q gives false, not an
    // error.
    const std::pair<const char*, bool> cases[] = {
        {"D:\\1A2B3C4D.TMP", true},  {"D:\\Folder", true},        {"D:\\*.TMP", true},
        {"D:\\1A2B????.TMP", true},  {"D:\\FFFFFFFF.TMP", false}, {"D:\\*.BAK", false},
        {"Q:\\1A2B3C4D.TMP", false},
    };
    for (const auto& [name, exists] : cases) {
        EXPECT_EQ(FileOrFolderExists(name), exists) << name;
    }
}

TEST(DriveAccessible, AMountedVolumeIsAndTheSameLetterUnmountedIsNot) {
    ScopedConfigDir config;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, LoopVolume::Options{});
    config.MapDrive('D', volume->MountPoint());
    const std::string before = Cwd();
    // Sets a known mode of 0. Later, SetErrorMode(0) returns the previous mode, which must still
    // be 0 if DriveAccessible restored it.
    SetErrorMode(0);

    EXPECT_TRUE(DriveAccessible("D:\\"));
    EXPECT_EQ(Cwd(), before);
    EXPECT_EQ(SetErrorMode(0), 0u) << "error mode restored";

    // D stays mapped to the mount point, but no volume is there any more, so the accessibility,
    // sector and free-space queries must all fail. The failing value for the sector and free-space
    // queries is -1.
    ASSERT_TRUE(volume->Unmount());
    EXPECT_FALSE(DriveAccessible("D:\\"));
    EXPECT_EQ(Cwd(), before);
    EXPECT_FALSE(DriveAccessible("Q:\\")) << "unmapped letter";
    EXPECT_EQ(Cwd(), before);
    EXPECT_EQ(GetBytesPerSector("D:\\"), -1);
    EXPECT_EQ(GetDriveFreeSpace("D:\\"), -1);

    // Mounting again must make the letter accessible again, so the answer follows the volume's
    // current state.
    ASSERT_TRUE(volume->Mount());
    EXPECT_TRUE(DriveAccessible("D:\\"));
}

// Chdir that raises for one path, as a failing handler deep below might.
class ThrowingChdir : public PosixSystemCalls {
public:
    // The only path whose Chdir throws; every other path goes to the real call.
    std::string poisoned;
    int Chdir(const char* path) override {
        if (poisoned == path) {
            throw std::runtime_error("chdir exploded");
        }
        return PosixSystemCalls::Chdir(path);
    }
};

TEST(DriveAccessible, RestoresDirectoryAndErrorModeWhenTheTestRaises) {
    ScopedConfigDir config;
    ScopedTempDir dir;
    config.MapDrive('D', dir.Path());
    const std::string before = Cwd();
    SetErrorMode(0);
    ThrowingChdir calls;
    calls.poisoned = dir.Path();
    {
        // Routes system calls through calls for this block only. The exception leaves
        // DriveAccessible, yet the directory and the error mode must already be restored when it
        // does.
        ScopedSystemCalls seam(calls);
        EXPECT_THROW(DriveAccessible("D:\\"), std::runtime_error);
    }
    EXPECT_EQ(Cwd(), before);
    EXPECT_EQ(SetErrorMode(0), 0u);
}

TEST(DriveAccessible, RestoresACurrentDirectoryDeeperThanMaxPath) {
    ScopedConfigDir config;
    ScopedTempDir dir;
    config.MapDrive('D', dir.Path());
    std::string deep = dir.Path();
    // Nests 40-character folders until the path is longer than MAX_PATH + 20, so the saved current
    // directory cannot fit in a MAX_PATH buffer.
    while (deep.size() <= MAX_PATH + 20) {
        deep += "/" + std::string(40, 'd');
        ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    }
    const std::string before = Cwd();
    ASSERT_EQ(::chdir(deep.c_str()), 0);
    EXPECT_TRUE(DriveAccessible("D:\\"));
    EXPECT_EQ(Cwd(), deep);
    ASSERT_EQ(::chdir(before.c_str()), 0);
}

TEST(GetBytesPerSector, IsTheLogicalSectorSizeOfTheVolumesDevice) {
    // One loop volume per logical sector size, so the result must come from the device rather than
    // a fixed value.
    for (unsigned sector : {512u, 4096u}) {
        LoopVolume::Options options;
        options.sectorSize = sector;
        MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
        ScopedConfigDir config;
        config.MapDrive('D', volume->MountPoint());
        EXPECT_EQ(GetBytesPerSector("D:\\"), int(sector));
    }
    EXPECT_EQ(GetBytesPerSector("Q:\\"), -1);
}

TEST(GetDriveFreeSpace, IsTheFreeSpaceTheCallerMayUseByEitherCall) {
    ScopedConfigDir config;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, LoopVolume::Options{});
    config.MapDrive('D', volume->MountPoint());
    // Forces a fresh lookup. The expected value is the first output of GetDiskFreeSpaceExA, the
    // bytes available to the caller.
    ResetDriveFreeSpaceLookup();
    ULONGLONG available = 0;
    ASSERT_TRUE(GetDiskFreeSpaceExA("D:\\", &available, nullptr, nullptr));
    EXPECT_EQ(GetDriveFreeSpace("D:\\"), std::int64_t(available));

    DWORD perCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    ASSERT_TRUE(GetDiskFreeSpaceA("D:\\", &perCluster, &bytesPerSector, &freeClusters, &clusters));
    // The old call's free space is sectors per cluster × bytes per sector × free clusters,
    // multiplied in 64 bits here.
    const std::int64_t inClusters = std::int64_t(perCluster) * bytesPerSector * freeClusters;
    {
        OldSystem old;
        EXPECT_EQ(GetDriveFreeSpace("D:\\"), inClusters);
        // With the Ex entry point hidden, GetDriveFreeSpace must give the same result as the old
        // call, which GetDriveFreeSpace32 also gives.
        EXPECT_EQ(GetDriveFreeSpace32("D:\\"), inClusters);
    }
    EXPECT_EQ(GetDriveFreeSpace("Q:\\"), -1);
    EXPECT_EQ(GetDriveFreeSpace32("Q:\\"), -1);
}

// statvfs of a volume with 3 GiB free in 4 KiB fragments.
class ThreeGiBFree : public PosixSystemCalls {
public:
    // The real statvfs runs first, so a missing path still fails. Then 8 GiB in total and 3 GiB
    // free, which is 786,432 fragments of 4096 bytes, are filled in.
    int Statvfs(const char* path, struct statvfs* st) override {
        if (PosixSystemCalls::Statvfs(path, st) != 0) {
            return -1;
        }
        st->f_frsize = 4096;
        st->f_blocks = (8ull << 30) / 4096;
        st->f_bfree = st->f_bavail = (3ull << 30) / 4096;
        return 0;
    }
};

TEST(GetDriveFreeSpace, TheOldCallReadsTwoGiBAndMoreAsNegative) {
    ScopedConfigDir config;
    ScopedTempDir dir; // on a block-device file system, for the sector size
    config.MapDrive('D', dir.Path());
    ThreeGiBFree calls;
    ScopedSystemCalls seam(calls);
    // Reading the sector size needs a block device under the temporary folder.
    if (GetBytesPerSector("D:\\") <= 0) {
        GTEST_SKIP() << "the temporary folder is on no block device";
    }
    ResetDriveFreeSpaceLookup();
    EXPECT_EQ(GetDriveFreeSpace("D:\\"), std::int64_t(3) << 30);
    {
        OldSystem old;
        // 3 GiB is 0xC0000000, which read as a signed 32-bit value is -2^30 = -1,073,741,824.
        EXPECT_EQ(GetDriveFreeSpace("D:\\"), -(std::int64_t(1) << 30)); // 3 GiB mod 2^32
        EXPECT_LT(GetDriveFreeSpace32("D:\\"), 0);
    }
}

TEST(GetDriveFreeSpace, LooksTheEntryPointUpOncePerProcess) {
    ScopedConfigDir config;
    ScopedTempDir dir;
    config.MapDrive('D', dir.Path());
    ThreeGiBFree calls;
    ScopedSystemCalls seam(calls);
    if (GetBytesPerSector("D:\\") <= 0) {
        GTEST_SKIP() << "the temporary folder is on no block device";
    }
    ResetDriveFreeSpaceLookup();
    EXPECT_EQ(GetDriveFreeSpace("D:\\"), std::int64_t(3) << 30);
    // Hiding after the lookup changes nothing until ResetDriveFreeSpaceLookup. After the reset the
    // old call is used and reads 3 GiB as negative. The last two lines restore the normal state
    // for later tests.
    SetProcAddressHidden("GetDiskFreeSpaceExA", true); // too late: already looked up
    EXPECT_EQ(GetDriveFreeSpace("D:\\"), std::int64_t(3) << 30);
    ResetDriveFreeSpaceLookup();
    EXPECT_LT(GetDriveFreeSpace("D:\\"), 0);
    SetProcAddressHidden("GetDiskFreeSpaceExA", false);
    ResetDriveFreeSpaceLookup();
}

} // namespace
