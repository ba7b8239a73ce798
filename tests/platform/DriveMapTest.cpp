// Drive letters: the dosdevices map, links to nowhere, unmapped letters, the automatic
// map of mounted volumes, and what the file calls answer for each.
#include "TestEnvironment.h"
#include "platform/FileApi.h"
#include "platform/VolumeApi.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Returns a pointer into the given vector, valid only while that vector lives; letters are
// compared exactly, and null comes back when no entry has the letter.
const DriveInfo* FindDrive(const std::vector<DriveInfo>& drives, char letter) {
    for (const DriveInfo& drive : drives) {
        if (drive.letter == letter) {
            return &drive;
        }
    }
    return nullptr;
}

// The config dir's dosdevices links alone make the drives: a mapping given in lower case, a link
// whose target is missing, a link made by hand and a link named readme are set up to see which of
// them count.
TEST(DriveMap, DosDevicesLinksAreTheWholeMap) {
    ScopedConfigDir config;
    ScopedTempDir d, f;
    config.MapDrive('d', d.Path());
    config.MapDrive('E', d.Path() + "/nowhere"); // a link to nowhere: a drive without medium
    ASSERT_EQ(::symlink(f.Path().c_str(), (config.Path() + "/dosdevices/F:").c_str()), 0);
    ASSERT_EQ(::symlink("/", (config.Path() + "/dosdevices/readme").c_str()), 0); // ignored

    // Bit n stands for letter 'A' + n, so D, E and F give bits 3, 4 and 5 (0x38); E counts though
    // its target is missing, readme adds no bit, and C: gets none.
    EXPECT_EQ(GetLogicalDrives(), (1u << 3) | (1u << 4) | (1u << 5)) << "no automatic C:";
    EXPECT_EQ(DriveMountPoint('D'), d.Path());
    EXPECT_EQ(DriveMountPoint('f'), f.Path());
    EXPECT_EQ(DriveMountPoint('C'), std::nullopt);

    struct Case {
        std::string windows;
        std::optional<std::string> posix;
    };
    const Case cases[] = {
        {"D:\\A\\B.TMP", d.Path() + "/A/B.TMP"},
        {"d:/a", d.Path() + "/a"},
        {"D:", d.Path()},
        {"D:\\", d.Path()},
        {"D:\\\\X", d.Path() + "/X"},
        {"E:\\X.TMP", d.Path() + "/nowhere/X.TMP"},
        {"Q:\\X.TMP", std::nullopt},
        {"/etc/hostname", "/etc/hostname"},
        {"relative\\name", "relative\\name"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TranslatePath(c.windows), c.posix) << c.windows;
    }

    // One entry per mapping, so readme is not listed; D's folder exists and reports the file
    // system it sits on, while E's missing target leaves it unmounted.
    const auto drives = ListDrives();
    ASSERT_EQ(drives.size(), 3u);
    EXPECT_TRUE(FindDrive(drives, 'D')->mounted);
    EXPECT_FALSE(FindDrive(drives, 'D')->fileSystem.empty()) << "the volume the folder is on";
    EXPECT_FALSE(FindDrive(drives, 'E')->mounted);
}

TEST(DriveMap, FileCallsWorkThroughLettersAndFailCleanlyElsewhere) {
    ScopedConfigDir config;
    ScopedTempDir d;
    config.MapDrive('D', d.Path());
    config.MapDrive('E', d.Path() + "/nowhere");

    // CREATE_NEW fails if the name already exists, so success shows the file was made here; access
    // confirms it is in d's folder, and the lower-case pattern finds the upper-case name.
    HANDLE file = CreateFileA("D:\\0000ABCD.TMP", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    EXPECT_EQ(::access((d.Path() + "/0000ABCD.TMP").c_str(), F_OK), 0);
    WIN32_FIND_DATAA data;
    HANDLE search = FindFirstFileA("d:\\*.tmp", &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(data.cFileName, "0000ABCD.TMP");
    FindClose(search);
    EXPECT_TRUE(DeleteFileA("D:\\0000ABCD.TMP"));

    struct Case {
        const char* path;
        DWORD error;
    };
    // Unmapped Q: gives ERROR_PATH_NOT_FOUND when a file name follows and ERROR_INVALID_DRIVE for
    // the bare letter or root; E:, mapped but pointing nowhere, gives ERROR_NOT_READY either way.
    const Case failures[] = {
        {"Q:\\X.TMP", ERROR_PATH_NOT_FOUND}, {"Q:\\", ERROR_INVALID_DRIVE},
        {"Q:", ERROR_INVALID_DRIVE},         {"E:\\X.TMP", ERROR_NOT_READY},
        {"E:\\", ERROR_NOT_READY},
    };
    // Each checked error code is read straight after its own call, before the next call can
    // replace it; FindFirstFileA, DeleteFileA and GetDiskFreeSpaceA are checked only for failing.
    for (const Case& c : failures) {
        EXPECT_EQ(CreateFileA(c.path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, 0),
                  INVALID_HANDLE_VALUE)
            << c.path;
        EXPECT_EQ(GetLastError(), c.error) << "CreateFileA " << c.path;
        EXPECT_FALSE(SetCurrentDirectoryA(c.path)) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << "SetCurrentDirectoryA " << c.path;
        EXPECT_EQ(FindFirstFileA(c.path, &data), INVALID_HANDLE_VALUE) << c.path;
        EXPECT_FALSE(DeleteFileA(c.path)) << c.path;
        ULONGLONG available = 0;
        EXPECT_FALSE(GetDiskFreeSpaceExA(c.path, &available, nullptr, nullptr)) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << "GetDiskFreeSpaceExA " << c.path;
        DWORD spc, bps, freeClusters, total;
        EXPECT_FALSE(GetDiskFreeSpaceA(c.path, &spc, &bps, &freeClusters, &total)) << c.path;
    }
}

// With no dosdevices folder the map is built from mounted volumes: C: is /, so bit 2 of the drive
// mask is set.
TEST(DriveMap, WithoutDosDevicesCIsRootAndMountedVolumesFollow) {
    ScopedConfigDir config; // no dosdevices folder: the automatic map
    EXPECT_EQ(DriveMountPoint('C'), "/");
    EXPECT_EQ(TranslatePath("C:\\etc\\hostname"), "/etc/hostname");
    EXPECT_TRUE(GetLogicalDrives() & (1u << 2));

    LoopVolume::Options options;
    options.label = "VMLABEL";
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    auto drives = ListDrives();
    const DriveInfo* mine = nullptr;
    for (const DriveInfo& drive : drives) {
        EXPECT_GE(drive.letter, 'C');
        if (drive.mountPoint == volume->MountPoint()) {
            mine = &drive;
        }
    }
    ASSERT_NE(mine, nullptr) << "the loop volume has a letter";
    EXPECT_GE(mine->letter, 'D');
    EXPECT_TRUE(mine->mounted);
    EXPECT_EQ(mine->device, volume->Device());
    EXPECT_EQ(mine->fileSystem, "ext4");
    EXPECT_EQ(mine->label, "VMLABEL");
    const char letter = mine->letter;
    // The letter's bit is letter - 'A', so E: would set bit 4.
    EXPECT_TRUE(GetLogicalDrives() & (1u << (letter - 'A')));

    // Once unmounted, the volume leaves the automatic map altogether instead of keeping a letter
    // without medium.
    ASSERT_TRUE(volume->Unmount());
    for (const DriveInfo& drive : ListDrives()) {
        EXPECT_NE(drive.mountPoint, volume->MountPoint()) << "gone from the map";
    }
}

// A dosdevices mapping outlives the unmount: D: stays mapped and shows ERROR_NOT_READY until the
// volume is mounted again; at(0) is D: because it is the only mapping.
TEST(DriveMap, AMappedVolumeThatIsUnmountedHasNoMedium) {
    ScopedConfigDir config;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, LoopVolume::Options{});
    config.MapDrive('D', volume->MountPoint());
    ULONGLONG available = 0;
    EXPECT_TRUE(GetDiskFreeSpaceExA("D:\\", &available, nullptr, nullptr));
    EXPECT_TRUE(ListDrives().at(0).mounted);
    EXPECT_EQ(ListDrives().at(0).device, volume->Device());

    ASSERT_TRUE(volume->Unmount());
    EXPECT_EQ(DriveMountPoint('D'), volume->MountPoint()) << "still mapped";
    EXPECT_FALSE(ListDrives().at(0).mounted);
    EXPECT_FALSE(GetDiskFreeSpaceExA("D:\\", &available, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);

    ASSERT_TRUE(volume->Mount());
    EXPECT_TRUE(GetDiskFreeSpaceExA("D:\\", &available, nullptr, nullptr));
}

} // namespace
