// The file-system facts table: the facts each row gives the wipe and the formatter, the
// lookups by mount-table type (FUSE names included) and by statfs magic, and the same
// lookups against real loop-mounted volumes, so a wrong magic or name shows.
#include "platform/drives/FileSystemFacts.h"
#include "TestEnvironment.h"
#include "platform/drives/MountTable.h"
#include "platform/volume/MkfsRecipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <linux/magic.h>
#include <set>
#include <sys/vfs.h>

namespace {

// The facts that change what the program does, row by row.
TEST(FileSystemFacts, EachRowGivesTheFactsThatDriveBehaviour) {
    struct Row {
        const char* name;
        bool copyOnWrite, preallocates, rootReserve, freeSpaceMap, subvolumeDevices;
        ReserveKind reserve;
        const char* fuseProgram;
    };
    const auto None = ReserveKind::None;
    const Row rows[] = {
        {"ext2", false, true, true, true, false, ReserveKind::Ext4Clusters, ""},
        {"ext3", false, true, true, true, false, ReserveKind::Ext4Clusters, ""},
        {"ext4", false, true, true, true, false, ReserveKind::Ext4Clusters, ""},
        {"xfs", false, true, false, true, false, ReserveKind::XfsPool, ""},
        {"btrfs", true, false, false, false, true, None, ""},
        {"vfat", false, false, false, false, false, None, "fusefat"},
        {"exfat", false, false, false, false, false, None, "mount.exfat-fuse"},
        {"ntfs", false, false, false, false, false, None, "ntfs-3g"},
        {"bcachefs", true, false, false, false, false, None, ""},
        {"zfs", true, false, false, false, false, None, ""},
        {"nilfs2", true, false, false, false, false, None, ""},
    };
    for (const Row& r : rows) {
        const FileSystemFacts* fs = FileSystemFacts::Find(r.name);
        ASSERT_NE(fs, nullptr) << r.name;
        EXPECT_EQ(fs->copyOnWrite, r.copyOnWrite) << r.name;
        EXPECT_EQ(fs->preallocates, r.preallocates) << r.name;
        EXPECT_EQ(fs->rootReserve, r.rootReserve) << r.name;
        EXPECT_EQ(fs->freeSpaceMap, r.freeSpaceMap) << r.name;
        EXPECT_EQ(fs->subvolumeDevices, r.subvolumeDevices) << r.name;
        EXPECT_EQ(fs->reserve, r.reserve) << r.name;
        EXPECT_EQ(fs->fuseProgram, r.fuseProgram) << r.name;
    }
    EXPECT_EQ(std::count_if(FileSystemFacts::All().begin(), FileSystemFacts::All().end(),
                            [](const FileSystemFacts& fs) { return fs.storage == Storage::Disk; }),
              static_cast<long>(std::size(rows)))
        << "a row without a test case";
    EXPECT_EQ(FileSystemFacts::Find("zfs_member"), nullptr);
    EXPECT_EQ(FileSystemFacts::Find(""), nullptr);
}

// What keeps its files in memory or is the kernel's own is known by its mount type and by
// its magic (a bind mount shows the type of what it binds), so a wipe refuses it.
TEST(FileSystemFacts, KernelAndMemoryFileSystemsAreNoDisks) {
    const struct {
        const char* mountType;
        long magic;
        Storage storage;
    } cases[] = {
        {"devtmpfs", TMPFS_MAGIC, Storage::Memory},
        {"tmpfs", TMPFS_MAGIC, Storage::Memory},
        {"ramfs", static_cast<long>(RAMFS_MAGIC), Storage::Memory},
        {"proc", PROC_SUPER_MAGIC, Storage::Kernel},
        {"sysfs", SYSFS_MAGIC, Storage::Kernel},
        {"cgroup2", CGROUP2_SUPER_MAGIC, Storage::Kernel},
        {"debugfs", DEBUGFS_MAGIC, Storage::Kernel},
    };
    for (const auto& c : cases) {
        const FileSystemFacts* byType = FileSystemFacts::FindMountType(c.mountType);
        ASSERT_NE(byType, nullptr) << c.mountType;
        EXPECT_EQ(byType->storage, c.storage) << c.mountType;
        ASSERT_NE(FileSystemFacts::FindMagic(c.magic), nullptr) << c.mountType;
        EXPECT_EQ(FileSystemFacts::FindMagic(c.magic)->storage, c.storage) << c.mountType;
    }
    // The same answer by magic where the type names nothing (a type the table lacks).
    EXPECT_EQ(FileSystemFacts::FindMounted("unknown", "/proc")->storage, Storage::Kernel);
    EXPECT_EQ(FileSystemFacts::FindMounted("ext4", "/proc")->storage, Storage::Disk);
}

// A mount type names one row at most, and a magic shared by rows gives facts they agree on:
// otherwise a lookup would answer for the wrong file system.
TEST(FileSystemFacts, MountTypesAreUniqueAndRowsSharingAMagicAgree) {
    std::set<std::string> types;
    for (const FileSystemFacts& fs : FileSystemFacts::All()) {
        for (const std::string& type : fs.mountTypes) {
            EXPECT_TRUE(types.insert(type).second) << type << " names two rows";
            EXPECT_EQ(FileSystemFacts::FindMountType(type), &fs) << type;
        }
        for (const std::string& subtype : fs.fuseSubtypes) {
            EXPECT_TRUE(types.insert("fuse." + subtype).second) << subtype << " names two rows";
        }
        for (const long magic : fs.magics) {
            const FileSystemFacts* byMagic = FileSystemFacts::FindMagic(magic);
            ASSERT_NE(byMagic, nullptr) << fs.name;
            EXPECT_EQ(byMagic->preallocates, fs.preallocates) << fs.name;
            EXPECT_EQ(byMagic->reserve, fs.reserve) << fs.name;
            EXPECT_EQ(byMagic->copyOnWrite, fs.copyOnWrite) << fs.name;
            EXPECT_EQ(byMagic->freeSpaceMap, fs.freeSpaceMap) << fs.name;
        }
        EXPECT_FALSE(fs.magics.empty()) << fs.name;
    }
    EXPECT_EQ(FileSystemFacts::FindMagic(EXT2_SUPER_MAGIC)->name, "ext4");
    EXPECT_EQ(FileSystemFacts::FindMagic(XFS_SUPER_MAGIC)->name, "xfs");
    EXPECT_EQ(FileSystemFacts::FindMagic(FUSE_SUPER_MAGIC), nullptr);
    EXPECT_EQ(FileSystemFacts::FindMagic(TMPFS_MAGIC)->storage, Storage::Memory);
    EXPECT_TRUE(FileSystemFacts::IsFuseMagic(FUSE_SUPER_MAGIC));
    EXPECT_FALSE(FileSystemFacts::IsFuseMagic(EXT4_SUPER_MAGIC));
}

// The FUSE types: a subtype names its file system, a bare fuse or fuseblk names none, and
// the driver tells whether the mount table's source is the device.
TEST(FileSystemFacts, MountTypesFindTheirRowAndDriver) {
    struct Case {
        const char* type;
        const char* row; // null: no row
        MountDriver driver;
    };
    const Case cases[] = {
        {"ext4", "ext4", MountDriver::Kernel},
        {"ext2", "ext2", MountDriver::Kernel},
        {"msdos", "vfat", MountDriver::Kernel},
        {"ntfs3", "ntfs", MountDriver::Kernel},
        {"fuse.fusefat", "vfat", MountDriver::Fuse},
        {"fuse.exfat", "exfat", MountDriver::Fuse},
        {"fuseblk.exfat", "exfat", MountDriver::FuseBlock},
        {"fuseblk.ntfs-3g", "ntfs", MountDriver::FuseBlock},
        {"fuseblk", nullptr, MountDriver::FuseBlock},
        {"fuse", nullptr, MountDriver::Fuse},
        {"fuse.sshfs", nullptr, MountDriver::Fuse},
        {"fuse.ext4", nullptr, MountDriver::Fuse},   // a FUSE program is not the kernel's ext4
        {"fusectl", "fusectl", MountDriver::Kernel}, // the kernel's, not a FUSE mount
        {"tmpfs", "tmpfs", MountDriver::Kernel},
        {"overlay", nullptr, MountDriver::Kernel},
        {"", nullptr, MountDriver::Kernel},
    };
    for (const Case& c : cases) {
        const FileSystemFacts* fs = FileSystemFacts::FindMountType(c.type);
        if (c.row) {
            ASSERT_NE(fs, nullptr) << c.type;
            EXPECT_EQ(fs->name, c.row) << c.type;
        } else {
            EXPECT_EQ(fs, nullptr) << c.type << " gave " << fs->name;
        }
        EXPECT_EQ(FileSystemFacts::DriverOf(c.type), c.driver) << c.type;
    }
}

// Lengths count bytes, or UTF-16 units where the tools count those (é is two bytes, one
// unit); FAT labels take the characters mkfs.fat takes.
TEST(FileSystemFacts, LabelRulesCountWhatTheToolsCount) {
    struct Case {
        const char* fs;
        std::string label;
        bool taken;
    };
    std::string e11, e12;
    for (int i = 0; i < 11; ++i) {
        e11 += "\xc3\xa9";
    }
    e12 = e11 + "\xc3\xa9";
    const Case cases[] = {
        {"ext4", std::string(16, 'x'), true},
        {"ext4", std::string(17, 'x'), false},
        {"ext4", e11.substr(0, 16), true},
        {"xfs", std::string(13, 'x'), false},
        {"exfat", e11, true},
        {"exfat", e12, false},
        {"vfat", "MY DISK", true},
        {"vfat", "MY-DISK_2", true},
        {"vfat", "A:B", false},
        {"ntfs", std::string(128, 'n'), true},
        {"ntfs", std::string(129, 'n'), false},
        {"btrfs", "", true},
        // Control characters, C1 ones in UTF-8 too (CSI, U+009B), are no label.
        {"ext4", "a\x1b[2Jb", false},
        {"ext4",
         "a\xc2\x9b"
         "31m",
         false},
        {"ext4",
         "a\x9b"
         "31m",
         false},
    };
    for (const Case& c : cases) {
        const auto checked = FileSystemFacts::Find(c.fs)->CheckLabel(c.label);
        EXPECT_EQ(checked.has_value(), c.taken)
            << c.fs << " '" << c.label << "': " << (checked ? "" : checked.error());
        EXPECT_TRUE(checked || !checked.error().empty()) << c.fs << " '" << c.label << "'";
    }
    // CSI as UTF-8 (U+009B) is refused as ESC is, with ESC's reason.
    const FileSystemFacts* ext4 = FileSystemFacts::Find("ext4");
    const auto esc = ext4->CheckLabel("a\x1b[2Jb");
    const auto csi = ext4->CheckLabel("a\xc2\x9b"
                                      "31m");
    ASSERT_FALSE(esc);
    ASSERT_FALSE(csi);
    EXPECT_EQ(csi.error(), esc.error());
}

// The names are what crash journals on disk hold: a journal written before an upgrade must
// still name its reserve.
TEST(FileSystemFacts, ReserveKindsKeepTheNamesJournalsRecord) {
    EXPECT_EQ(ReserveKindName(ReserveKind::Ext4Clusters), "ext4");
    EXPECT_EQ(ReserveKindName(ReserveKind::XfsPool), "xfs");
    EXPECT_EQ(ReserveKindName(ReserveKind::None), "");
    for (ReserveKind kind : {ReserveKind::Ext4Clusters, ReserveKind::XfsPool}) {
        EXPECT_EQ(ReserveKindNamed(ReserveKindName(kind)), kind);
    }
    for (const char* name : {"", "ext3", "EXT4", "xfs ", "btrfs", "low-space-broadcast"}) {
        EXPECT_EQ(ReserveKindNamed(name), std::nullopt) << name;
    }
}

TEST(FileSystemFacts, EveryFileSystemTheFormatterMakesHasItsRow) {
    for (const MkfsRecipe& type : MkfsRecipe::All()) {
        ASSERT_NE(type.facts, nullptr) << type.mkfsTool;
        EXPECT_EQ(MkfsRecipe::Find(type.Name()), &type);
    }
}

// The table against the running kernel and the tools: the magic statfs reports, the type
// the mount table shows and the name blkid gives lead to the volume's own row.
class FileSystemFactsOnVolume : public ::testing::TestWithParam<const char*> {};

TEST_P(FileSystemFactsOnVolume, LookupsFindTheVolumesRow) {
    LoopVolume::Options options;
    options.fileSystem = GetParam();
    options.sizeBytes = options.fileSystem == "xfs" ? 300ull << 20 : 64ull << 20;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    const FileSystemFacts* row = FileSystemFacts::Find(options.fileSystem);
    ASSERT_NE(row, nullptr);

    EXPECT_EQ(MountTable::FileSystemOn(volume->Device()), options.fileSystem);
    const MountTable mounts = MountTable::LoadKernel();
    const MountEntry* entry = mounts.FindTarget(volume->MountPoint());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->root, "/");
    struct statfs sf {};
    ASSERT_EQ(::statfs(volume->MountPoint().c_str(), &sf), 0);
    if (FileSystemFacts::DriverOf(entry->fileSystem) == MountDriver::Kernel) {
        EXPECT_EQ(FileSystemFacts::FindMountType(entry->fileSystem), row) << entry->fileSystem;
        // ext2 and ext3 share ext4's magic: the row lists it, the lookup gives ext4's.
        EXPECT_NE(std::find(row->magics.begin(), row->magics.end(), sf.f_type), row->magics.end())
            << std::hex << sf.f_type;
        EXPECT_NE(FileSystemFacts::FindMagic(sf.f_type), nullptr) << std::hex << sf.f_type;
    } else {
        // Served by its FUSE program: the type names this row or none, never another.
        EXPECT_FALSE(row->fuseProgram.empty());
        const FileSystemFacts* byType = FileSystemFacts::FindMountType(entry->fileSystem);
        EXPECT_TRUE(byType == nullptr || byType == row) << entry->fileSystem;
        EXPECT_TRUE(FileSystemFacts::IsFuseMagic(sf.f_type)) << std::hex << sf.f_type;
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FileSystemFactsOnVolume,
                         ::testing::Values("ext2", "ext4", "xfs", "btrfs", "vfat", "exfat",
                                           "ntfs"));

} // namespace
