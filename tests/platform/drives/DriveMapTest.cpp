// Drive letters: the dosdevices map, links to nowhere, unmapped letters, the automatic
// map of mounted volumes, and what the file calls answer for each.
#include "platform/drives/DriveMap.h"
#include "TestEnvironment.h"
#include "engine/DiskInfo.h"
#include "engine/SpaceEraser.h"
#include "platform/drives/DisplayName.h"
#include "platform/drives/DriveList.h"
#include "platform/drives/VolumeIdentity.h"
#include "platform/util/ProgramFolders.h"
#include "platform/win32/FileApi.h"
#include "platform/win32/VolumeApi.h"
#include "wipers/Wipers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const DriveInfo* FindDrive(const std::vector<DriveInfo>& drives, char letter) {
    for (const DriveInfo& drive : drives) {
        if (drive.letter == letter) {
            return &drive;
        }
    }
    return nullptr;
}

// Same dosdevices rules as the automatic-map tests below rely on being absent: only names shaped
// like a drive letter become drives.
TEST(DriveMap, DosDevicesLinksAreTheWholeMap) {
    ScopedConfigDir config;
    ScopedTempDir d, f;
    config.MapDrive('d', d.Path());
    config.MapDrive('E', d.Path() + "/nowhere"); // a link to nowhere: a drive without medium
    ASSERT_EQ(::symlink(f.Path().c_str(), (config.Path() + "/dosdevices/F:").c_str()), 0);
    ASSERT_EQ(::symlink("/", (config.Path() + "/dosdevices/readme").c_str()), 0); // ignored

    EXPECT_EQ(GetLogicalDrives(), (1u << 3) | (1u << 4) | (1u << 5)) << "no automatic C:";
    EXPECT_EQ(DriveMountPoint('D'), d.Path());
    EXPECT_EQ(DriveMountPoint('f'), f.Path());
    EXPECT_EQ(DriveMountPoint('C'), std::nullopt);

    struct Case {
        std::string windows;
        std::optional<std::string> posix;
    };
    // Each case pairs a Windows path with what TranslatePath must give; nullopt only for an
    // unmapped letter.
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

    // A round trip through D:: create, see it on disk in d's folder, find it with a lower-case
    // pattern, delete it.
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
    // Q: is not mapped, E: is mapped to a target that does not exist; the code depends on which,
    // and for Q: on whether a name follows the root.
    const Case failures[] = {
        {"Q:\\X.TMP", ERROR_PATH_NOT_FOUND}, {"Q:\\", ERROR_INVALID_DRIVE},
        {"Q:", ERROR_INVALID_DRIVE},         {"E:\\X.TMP", ERROR_NOT_READY},
        {"E:\\", ERROR_NOT_READY},
    };
    // Each error code is read right after its call, before another call can overwrite it.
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

// No dosdevices folder: C: is /, so C:\\etc\\hostname becomes /etc/hostname, and a mounted loop
// volume gets a letter from D: on and loses it when unmounted.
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
    EXPECT_TRUE(GetLogicalDrives() & (1u << (letter - 'A')));

    ASSERT_TRUE(volume->Unmount());
    for (const DriveInfo& drive : ListDrives()) {
        EXPECT_NE(drive.mountPoint, volume->MountPoint()) << "gone from the map";
    }
}

// Folder drives off: the rule that a letter names a mounted file system is what is tested.
struct RealDriveRules {
    // Folder drives stay off for this object's lifetime and are switched back on in the
    // destructor, so an ASSERT that ends a test early still restores the setting for later tests.
    RealDriveRules() { SetFolderDrivesForTests(false); }
    ~RealDriveRules() { SetFolderDrivesForTests(true); }
};

// While mounted, D: resolves to an identity naming the loop device; after the unmount, with or
// without a folder at the mount point, D: has no medium, resolves to nothing and a free-space wipe
// writes nothing; after remounting the old identity matches again.
TEST(DriveMap, AMappedVolumeThatIsUnmountedHasNoMediumAndAWipeWritesNothing) {
    ScopedConfigDir config;
    RealDriveRules rules;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, LoopVolume::Options{});
    config.MapDrive('D', volume->MountPoint());
    ULONGLONG available = 0;
    EXPECT_TRUE(GetDiskFreeSpaceExA("D:\\", &available, nullptr, nullptr));
    EXPECT_TRUE(ListDrives().at(0).mounted);
    EXPECT_EQ(ListDrives().at(0).device, volume->Device());
    // Lower-case 'd' resolves to 'D'; the identity's device is compared with st_rdev of the loop
    // node, so it records which block device is mounted, not only where.
    const auto identity = ResolveDriveVolume('d');
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->letter, 'D');
    EXPECT_EQ(identity->mountPoint, volume->MountPoint());
    EXPECT_TRUE(identity->blockDevice);
    struct stat device {};
    ASSERT_EQ(::stat(volume->Device().c_str(), &device), 0);
    EXPECT_EQ(identity->device, device.st_rdev);
    EXPECT_TRUE(SameVolumeMounted(*identity));

    // Unmounted, with the mount folder removed (as desktops do) and then left behind (as a
    // /media folder or an fstab mount point stays): both are drives without a medium.
    ASSERT_TRUE(volume->Unmount());
    // The removed-folder pass runs first; the mkdir in the second pass succeeds only if nothing is
    // left at the mount point after Unmount, and the empty folder it makes must not count as a
    // medium.
    for (const bool folderLeftBehind : {false, true}) {
        SCOPED_TRACE(folderLeftBehind ? "folder left behind" : "folder removed");
        if (folderLeftBehind) {
            ASSERT_EQ(::mkdir(volume->MountPoint().c_str(), 0755), 0);
        }
        EXPECT_EQ(DriveMountPoint('D'), volume->MountPoint()) << "still mapped";
        EXPECT_FALSE(ListDrives().at(0).mounted);
        EXPECT_FALSE(GetDiskFreeSpaceExA("D:\\", &available, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
        // Writing through D: must fail with ERROR_NOT_READY rather than create the file in the
        // bare folder on the file system below.
        EXPECT_EQ(CreateFileA("D:\\0000ABCD.TMP", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, 0),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
        // A fresh resolve finds nothing, and the identity taken while mounted no longer matches.
        EXPECT_FALSE(ResolveDriveVolume('D'));
        EXPECT_FALSE(SameVolumeMounted(*identity));

        // The wipe, bound to the standard method, must refuse D:; when the folder exists, an empty
        // listing and a successful rmdir both show nothing was written into it, and the rmdir also
        // leaves no folder, as in the first pass.
        auto method = CreateStandardMethod(0);
        TSpaceEraser eraser;
        ASSERT_TRUE(eraser.BindMethod(method.get()));
        EXPECT_FALSE(eraser.WipeFreeSpace('D'));
        eraser.ReleaseMethod();
        if (folderLeftBehind) {
            EXPECT_TRUE(ListFolder(volume->MountPoint()).empty())
                << "nothing written to the file system below";
            ASSERT_EQ(::rmdir(volume->MountPoint().c_str()), 0);
        }
    }

    // Same device at the same mount point again, so the identity resolved before the unmount
    // matches once more.
    ASSERT_TRUE(volume->Mount());
    EXPECT_TRUE(GetDiskFreeSpaceExA("D:\\", &available, nullptr, nullptr));
    EXPECT_TRUE(SameVolumeMounted(*identity)) << "the same device at the same place";
}

// With folder drives off, a mapping to a plain folder that is no mount point is no drive: no
// identity, ERROR_NOT_READY from CreateFileA and nothing created in it; a mapping to / still
// resolves.
TEST(DriveMap, AFolderThatIsNoMountPointIsNoDrive) {
    ScopedConfigDir config;
    RealDriveRules rules;
    ScopedTempDir folder;
    config.MapDrive('F', folder.Path());
    config.MapDrive('C', "/");
    EXPECT_FALSE(ResolveDriveVolume('F'));
    EXPECT_EQ(CreateFileA("F:\\X.TMP", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, 0),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    EXPECT_TRUE(ListFolder(folder.Path()).empty());
    const auto root = ResolveDriveVolume('C');
    ASSERT_TRUE(root);
    EXPECT_EQ(root->mountPoint, "/");
}

// Synthetic mount tables over real block-device nodes (the loop nodes exist whether or not
// they are attached) and real folders, so the letter rules run without root.
class AutomaticLetters : public ::testing::Test {
protected:
    // Entry names /dev/loop0 to /dev/loop4 as sources, so the suite is skipped unless all five are
    // block nodes; the targets are folders under dir plus one regular file, to show that a mount
    // on a non-directory gets no letter.
    void SetUp() override {
        for (int i = 0; i < 5; ++i) {
            const std::string node = "/dev/loop" + std::to_string(i);
            struct stat st {};
            if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
                GTEST_SKIP() << "no block device node " << node;
            }
        }
        for (const char* name : {"m-first", "a-later", "z-bind", "root-bind", "c-fourth"}) {
            ASSERT_EQ(::mkdir((dir.Path() + "/" + name).c_str(), 0755), 0);
        }
        std::ofstream(dir.Path() + "/file-target") << "x";
    }
    // A synthetic mount row: loop picks /dev/loopN, a target of / stays the root and any other is
    // a name under dir; every row is ext4.
    MountEntry Entry(int id, int loop, const std::string& target) {
        MountEntry entry;
        entry.id = id;
        entry.source = "/dev/loop" + std::to_string(loop);
        entry.target = target == "/" ? target : dir.Path() + "/" + target;
        entry.fileSystem = "ext4";
        return entry;
    }
    // Builds the map from the given rows alone and keys each target's last path component by
    // letter, e.g. dir/m-first gives m-first; / is special-cased, as rfind would leave an empty
    // name.
    std::map<char, std::string> Letters(const std::vector<MountEntry>& entries) {
        std::map<char, std::string> letters;
        const DriveMap map = DriveMap::Current(MountTable::FromEntries(entries));
        for (const DriveMapping& drive : map.Drives()) {
            const auto slash = drive.target.rfind('/');
            letters[drive.letter] = drive.target == "/" ? "/" : drive.target.substr(slash + 1);
        }
        return letters;
    }

    // The map keeps its letter choices in this config dir's drive-letters file, so each call to
    // Letters works from what the previous one recorded.
    ScopedConfigDir config; // no dosdevices: the automatic map, and its letter record
    ScopedTempDir dir;
};

TEST_F(AutomaticLetters, BindMountsAndNonDirectoriesGetNoneAndANewMountMovesNoLetter) {
    // loop0 is at / and root-bind, loop1 at m-first and z-bind, loop2 on a file; only the earlier
    // directory mount of each device gets a letter, so C: is / and D: is m-first.
    std::vector<MountEntry> mounts = {
        Entry(1, 0, "/"),           Entry(2, 1, "m-first"),
        Entry(3, 0, "root-bind"),   // the root file system bound elsewhere
        Entry(4, 1, "z-bind"),      // a folder of a lettered volume bound elsewhere
        Entry(5, 2, "file-target"), // a file bound over a file
    };
    using Map = std::map<char, std::string>;
    EXPECT_EQ(Letters(mounts), (Map{{'C', "/"}, {'D', "m-first"}}));

    // A volume mounted mid-operation at a place that sorts earlier takes a free letter.
    mounts.push_back(Entry(6, 3, "a-later"));
    // a-later sorts before m-first yet gets E:, since D: is already held for loop1.
    EXPECT_EQ(Letters(mounts), (Map{{'C', "/"}, {'D', "m-first"}, {'E', "a-later"}}));
    // The assignments are the config dir's record, not this process's memory.
    std::ifstream record(config.Path() + "/drive-letters");
    std::string text((std::istreambuf_iterator<char>(record)), std::istreambuf_iterator<char>());
    // The record line pairs D with loop1's device number written as major:minor.
    EXPECT_NE(text.find("D 7:1\n"), std::string::npos) << text;

    // D:'s volume goes: E: stays, and D: is free for the next one.
    mounts.erase(mounts.begin() + 1);
    // With m-first removed, z-bind is loop1's only mount and gets D:, while a-later keeps E:.
    EXPECT_EQ(Letters(mounts), (Map{{'C', "/"}, {'D', "z-bind"}, {'E', "a-later"}}))
        << "the bind mount is the device's only mount now, and takes the free letter";
    // Index 2 is now z-bind; with loop1 gone, D: is free and the new loop4 volume takes the lowest
    // free letter.
    mounts.erase(mounts.begin() + 2);
    mounts.push_back(Entry(7, 4, "c-fourth"));
    EXPECT_EQ(Letters(mounts), (Map{{'C', "/"}, {'D', "c-fourth"}, {'E', "a-later"}}));
}

// Mounts are / on loop0, m-first on loop1 and a-later on loop2; with no usable record letters go
// in target order, so a-later gets D: and m-first E:.
TEST_F(AutomaticLetters, ADamagedOrForeignRecordOnlyCostsTheChoiceOfLetters) {
    const std::vector<MountEntry> mounts = {Entry(1, 0, "/"), Entry(2, 1, "m-first"),
                                            Entry(3, 2, "a-later")};
    struct Case {
        const char* name;
        std::string record;
        std::map<char, std::string> letters;
    };
    // A line claiming C does not move / off C:, lower-case z and [ are no drive letters, F given
    // twice stays with the later line's device, a line giving the root device D is ignored, and Z
    // and Y are kept whatever their order.
    const Case cases[] = {
        {"garbage", "\x01\xff not a record\n\n", {{'C', "/"}, {'D', "a-later"}, {'E', "m-first"}}},
        {"C and letters out of range",
         "C 7:1\nz 7:2\n[ 7:2\n",
         {{'C', "/"}, {'D', "a-later"}, {'E', "m-first"}}},
        {"one letter twice", "F 7:1\nF 7:2\n", {{'C', "/"}, {'D', "m-first"}, {'F', "a-later"}}},
        {"the root device", "D 7:0\n", {{'C', "/"}, {'D', "a-later"}, {'E', "m-first"}}},
        {"kept", "Z 7:2\nY 7:1\n", {{'C', "/"}, {'Y', "m-first"}, {'Z', "a-later"}}},
    };
    for (const Case& c : cases) {
        // The temporary stream closes at the end of the statement, before Letters reads the file;
        // trunc replaces whatever the previous case left.
        std::ofstream(config.Path() + "/drive-letters", std::ios::trunc) << c.record;
        EXPECT_EQ(Letters(mounts), c.letters) << c.name;
    }
}

// The same on real mounts: a volume's automatic letter is its own while it is mounted,
// whatever is mounted after it, and the identity resolved from it stays valid.
TEST(DriveMap, AVolumeMountedLaterMovesNoAutomaticLetter) {
    ScopedConfigDir config; // no dosdevices: the automatic map
    MAKE_LOOP_VOLUME_OR_SKIP(first, LoopVolume::Options{});
    // '\0' means no listed drive has that mount point.
    auto letterOf = [](const std::string& mountPoint) {
        for (const DriveInfo& drive : ListDrives()) {
            if (drive.mountPoint == mountPoint) {
                return drive.letter;
            }
        }
        return '\0';
    };
    const char letter = letterOf(first->MountPoint());
    ASSERT_NE(letter, '\0');
    const auto identity = ResolveDriveVolume(letter);
    ASSERT_TRUE(identity);
    // Two more volumes are mounted after the first; each needs a letter of its own while the first
    // keeps its letter and its identity stays valid.
    for (int k = 0; k < 2; ++k) {
        MAKE_LOOP_VOLUME_OR_SKIP(later, LoopVolume::Options{});
        const char laterLetter = letterOf(later->MountPoint());
        EXPECT_NE(laterLetter, '\0');
        EXPECT_NE(laterLetter, letter);
        EXPECT_EQ(letterOf(first->MountPoint()), letter);
        EXPECT_TRUE(SameVolumeMounted(*identity));
    }
}

// Display names: the volume label if any, else the mount point's last component; / and a path
// ending in a slash give File System, and an unmapped letter gives just Q:.
TEST(DriveMap, DisplayNamesAreLabelElseTheMountPointsName) {
    ScopedConfigDir config;
    ScopedTempDir folder;
    config.MapDrive('C', "/");
    config.MapDrive('F', folder.Path() + "/");
    config.MapDrive('G', folder.Path());
    EXPECT_EQ(GetDriveDisplayName('c'), "File System (C:)");
    EXPECT_EQ(GetDriveDisplayName('F'), "File System (F:)") << "a trailing slash names nothing";
    // The folder's own name, the part after its last slash.
    EXPECT_EQ(GetDriveDisplayName('G'),
              folder.Path().substr(folder.Path().rfind('/') + 1) + " (G:)");
    EXPECT_EQ(GetDriveDisplayName('Q'), "Q:");

    LoopVolume::Options options;
    options.label = "BACKUP";
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    config.MapDrive('D', volume->MountPoint());
    EXPECT_EQ(GetDriveDisplayName('D'), "BACKUP (D:)");
}

// Testing a drive changes into it; a current directory that was deleted cannot be named,
// yet the process must not stay in the tested drive (it would keep the volume busy).
TEST(DriveMap, TestingADriveFromADeletedDirectoryDoesNotStayInTheDrive) {
    ScopedConfigDir config;
    ScopedTempDir drive, work;
    config.MapDrive('D', drive.Path());
    // Enter a directory and delete it, so the process is still inside it but getcwd has no path to
    // give.
    const std::string gone = work.Path() + "/gone";
    ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
    struct stat goneStat {};
    ASSERT_EQ(::stat(gone.c_str(), &goneStat), 0);
    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(::chdir(gone.c_str()), 0);
    ASSERT_EQ(::rmdir(gone.c_str()), 0);

    // DriveAccessible changes into D:; the stat of . shows by inode and device that it went back
    // to the deleted directory.
    EXPECT_TRUE(DriveAccessible("D:\\"));
    struct stat here {};
    ASSERT_EQ(::stat(".", &here), 0);
    EXPECT_EQ(here.st_ino, goneStat.st_ino) << "back in the deleted directory";
    EXPECT_EQ(here.st_dev, goneStat.st_dev);
    // Return to the directory saved before, so later tests do not run in a deleted one.
    ASSERT_EQ(::chdir(before), 0);
}

} // namespace
