/*
 * Builds the table of file-system facts once and answers lookups against it by blkid name,
 * mount-table type, FUSE subtype or statfs magic. Each lookup is a linear scan that returns the
 * first matching row. All keeps the one vector for the whole process, so the row pointers the
 * finders hand out stay valid. FindMounted tries the mount type and falls back to statfs on the
 * path. CheckLabel tests a label against the row's length and character rules.
 */
#include "platform/drives/FileSystemFacts.h"

#include "platform/util/Utf8.h"

#include <algorithm>
#include <cstring>
#include <linux/magic.h>
#include <sys/vfs.h>

namespace {

// Magics <linux/magic.h> does not define.
constexpr long NtfsMagic = 0x5346544E;  // the old ntfs driver
constexpr long Ntfs3Magic = 0x7366746E; // ntfs3
constexpr long BcachefsMagic = 0xCA451A4E;
constexpr long ZfsMagic = 0x2FC12FC1;
constexpr long ConfigfsMagic = 0x62656570;
constexpr long FuseCtlMagic = 0x65735543;
constexpr long MqueueMagic = 0x19800202;

constexpr std::string_view FusePrefix = "fuse";
constexpr std::string_view FuseBlockPrefix = "fuseblk";

// ext2 and ext3 are served by the ext4 driver here: the same magic, the same reserve.
FileSystemFacts Ext(const char* name) {
    // Worked offset: 1024 + 0xEC = 1260, the start of the 16 bytes FileSystemMark reads from the
    // device. The ext2, ext3 and ext4 rows differ only in name and mount type.
    return {.name = name,
            .mountTypes = {name},
            .magics = {EXT4_SUPER_MAGIC},
            .preallocates = true,
            .reserve = ReserveKind::Ext4Clusters,
            .rootReserve = true,
            .freeSpaceMap = true,
            .smallFilesInMetadata = InlineFiles::WithInlineDataFeature,
            // s_hash_seed: 16 bytes at 0xEC of the superblock, which starts at 1024.
            .drawnAtCreation = {.offset = 1024 + 0xEC, .length = 16},
            .maxLabelBytes = 16};
}

// Every finder returns the first row that matches, so the push order is the lookup priority. A
// field a row does not name keeps its default in FileSystemFacts: disk storage, no reserve, flags
// false and label limits of 0.
std::vector<FileSystemFacts> MakeTable() {
    std::vector<FileSystemFacts> t;
    t.push_back(Ext("ext4")); // first: FindMagic gives the driver's own row
    t.push_back(Ext("ext3"));
    t.push_back(Ext("ext2"));
    t.push_back({.name = "xfs",
                 .mountTypes = {"xfs"},
                 .magics = {XFS_SUPER_MAGIC},
                 .preallocates = true,
                 .reserve = ReserveKind::XfsPool,
                 .freeSpaceMap = true,
                 .maxLabelBytes = 12});
    t.push_back({.name = "btrfs",
                 .mountTypes = {"btrfs"},
                 .magics = {BTRFS_SUPER_MAGIC},
                 .copyOnWrite = true,
                 .compresses = true,
                 .smallFilesInMetadata = InlineFiles::Always,
                 .subvolumeDevices = true,
                 // dev_item.uuid: 16 bytes at 0x10B of the superblock, which starts at 64 KiB.
                 .drawnAtCreation = {.offset = 0x10000 + 0x10B, .length = 16},
                 .maxLabelBytes = 255});
    // Two kernel mount types map here. A fusefat mount shows as "fuse.fusefat" or
    // "fuseblk.fusefat", and FindMountType matches its subtype against fuseSubtypes. FatShortName
    // adds CheckLabel's ASCII and punctuation rules.
    t.push_back({.name = "vfat",
                 .mountTypes = {"vfat", "msdos"},
                 .magics = {MSDOS_SUPER_MAGIC},
                 .fuseProgram = "fusefat",
                 .fuseSubtypes = {"fusefat"},
                 .maxLabelBytes = 11,
                 .labelCharacters = LabelCharacters::FatShortName});
    // The file system allows 15 characters, but mkfs.exfat takes 11 (it says "input string
    // is too long" beyond that): the tool's limit is the one that counts.
    t.push_back({.name = "exfat",
                 .mountTypes = {"exfat"},
                 .magics = {EXFAT_SUPER_MAGIC},
                 .fuseProgram = "mount.exfat-fuse",
                 .fuseSubtypes = {"exfat"},
                 .maxLabelBytes = 44,
                 .maxLabelUnits = 11});
    // One row serves both kernel drivers, with two magics and two mount types, and two FUSE
    // subtypes. CheckLabel applies both the 512-byte limit and the 128-unit limit.
    t.push_back({.name = "ntfs",
                 .mountTypes = {"ntfs", "ntfs3"},
                 .magics = {NtfsMagic, Ntfs3Magic},
                 .fuseProgram = "ntfs-3g",
                 .fuseSubtypes = {"ntfs-3g", "ntfs"},
                 .compresses = true,
                 .smallFilesInMetadata = InlineFiles::Always,
                 .maxLabelBytes = 512,
                 .maxLabelUnits = 128});
    // Met on volumes, never made by the formatter.
    t.push_back({.name = "bcachefs",
                 .mountTypes = {"bcachefs"},
                 .magics = {BcachefsMagic},
                 .copyOnWrite = true,
                 .compresses = true,
                 .smallFilesInMetadata = InlineFiles::Always});
    // zfs, bcachefs and nilfs2 set no label limits, so CheckLabel passes only an empty label for
    // them, as it does for every memory and kernel row.
    t.push_back({.name = "zfs",
                 .mountTypes = {"zfs"},
                 .magics = {ZfsMagic},
                 .copyOnWrite = true,
                 .compresses = true,
                 .smallFilesInMetadata = InlineFiles::Always});
    t.push_back({.name = "nilfs2",
                 .mountTypes = {"nilfs2"},
                 .magics = {NILFS_SUPER_MAGIC},
                 .copyOnWrite = true});
    // Mounted everywhere, never volumes: a drive link to one of them must be refused, not
    // filled (a wipe of devtmpfs fills the machine's memory).
    const struct {
        const char* name;
        long magic;
        Storage storage;
    } unstored[] = {
        {"tmpfs", TMPFS_MAGIC, Storage::Memory},
        {"devtmpfs", TMPFS_MAGIC, Storage::Memory},
        {"ramfs", static_cast<long>(RAMFS_MAGIC), Storage::Memory},
        {"hugetlbfs", static_cast<long>(HUGETLBFS_MAGIC), Storage::Memory},
        {"mqueue", MqueueMagic, Storage::Memory},
        {"proc", PROC_SUPER_MAGIC, Storage::Kernel},
        {"sysfs", SYSFS_MAGIC, Storage::Kernel},
        {"cgroup", CGROUP_SUPER_MAGIC, Storage::Kernel},
        {"cgroup2", CGROUP2_SUPER_MAGIC, Storage::Kernel},
        {"debugfs", DEBUGFS_MAGIC, Storage::Kernel},
        {"tracefs", TRACEFS_MAGIC, Storage::Kernel},
        {"securityfs", SECURITYFS_MAGIC, Storage::Kernel},
        {"devpts", DEVPTS_SUPER_MAGIC, Storage::Kernel},
        {"pstore", PSTOREFS_MAGIC, Storage::Kernel},
        {"bpf", static_cast<long>(BPF_FS_MAGIC), Storage::Kernel},
        {"efivarfs", static_cast<long>(EFIVARFS_MAGIC), Storage::Kernel},
        {"configfs", ConfigfsMagic, Storage::Kernel},
        {"fusectl", FuseCtlMagic, Storage::Kernel},
        {"binfmt_misc", BINFMTFS_MAGIC, Storage::Kernel},
        {"autofs", AUTOFS_SUPER_MAGIC, Storage::Kernel},
        {"nsfs", NSFS_MAGIC, Storage::Kernel},
        {"selinuxfs", static_cast<long>(SELINUX_MAGIC), Storage::Kernel},
        {"smackfs", SMACK_MAGIC, Storage::Kernel},
    };
    // Each row gets its own name as its only mount type. tmpfs and devtmpfs share a magic, so
    // FindMagic returns the tmpfs row for a devtmpfs mount; only the mount-type lookup tells them
    // apart.
    for (const auto& row : unstored) {
        t.push_back({.name = row.name,
                     .mountTypes = {row.name},
                     .magics = {row.magic},
                     .storage = row.storage});
    }
    return t;
}

// Exact, case-sensitive match, used for both the mountTypes and the fuseSubtypes lists.
bool Contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether mountType is prefix itself or prefix.X (a FUSE type with its subtype X).
bool IsOrHasSubtype(std::string_view mountType, std::string_view prefix) {
    // Worked: "fuse.exfat" against "fuse" matches, since character 4 is '.'. "fusectl" does not
    // match (character 4 is 'c'), and neither does "fuseblk" against "fuse".
    return mountType.starts_with(prefix) &&
           (mountType.size() == prefix.size() || mountType[prefix.size()] == '.');
}

// X of "fuse.X" or "fuseblk.X"; empty for any other type.
std::string_view FuseSubtype(std::string_view mountType) {
    for (std::string_view prefix : {FuseBlockPrefix, FusePrefix}) {
        if (IsOrHasSubtype(mountType, prefix) && mountType.size() > prefix.size()) {
            // The subtype starts after the dot: "fuseblk.exfat" gives "exfat". A type that ends in
            // the dot, "fuse.", gives empty, the same as no subtype.
            return mountType.substr(prefix.size() + 1);
        }
    }
    return {};
}

// One table serves both directions of the name mapping, so they stay in step. None has no row, so
// it maps to an empty name and no name maps back to it.
constexpr struct {
    ReserveKind kind;
    std::string_view name;
} ReserveKindNames[] = {{ReserveKind::Ext4Clusters, "ext4"}, {ReserveKind::XfsPool, "xfs"}};

} // namespace

std::string_view ReserveKindName(ReserveKind kind) {
    for (const auto& row : ReserveKindNames) {
        if (row.kind == kind) {
            return row.name;
        }
    }
    return {};
}

std::optional<ReserveKind> ReserveKindNamed(std::string_view name) {
    for (const auto& row : ReserveKindNames) {
        if (row.name == name) {
            return row.kind;
        }
    }
    return std::nullopt;
}

const std::vector<FileSystemFacts>& FileSystemFacts::All() {
    // Never destroyed: the clean-up at exit (a lost display) still reads it after the
    // static objects are gone.
    static const auto* const table = new std::vector<FileSystemFacts>(MakeTable());
    // The table is built on the first call only; C++ runs the initializer of a function-local
    // static once, even when threads race to it.
    return *table;
}

const FileSystemFacts* FileSystemFacts::Find(std::string_view name) {
    for (const auto& fs : All()) {
        if (fs.name == name) {
            return &fs;
        }
    }
    return nullptr;
}

const FileSystemFacts* FileSystemFacts::FindMountType(std::string_view mountType) {
    // A dotted FUSE type is matched only against fuseSubtypes, and any other type only against
    // mountTypes. "fuseblk.exfat" finds the exfat row by "exfat". A bare "fuse" falls to
    // mountTypes, where no row lists it.
    const std::string_view subtype = FuseSubtype(mountType);
    for (const auto& fs : All()) {
        if (subtype.empty() ? Contains(fs.mountTypes, mountType)
                            : Contains(fs.fuseSubtypes, subtype)) {
            return &fs;
        }
    }
    return nullptr;
}

const FileSystemFacts* FileSystemFacts::FindMagic(long magic) {
    for (const auto& fs : All()) {
        // Returns the first row that lists the magic. No row lists the FUSE magic, so a FUSE mount
        // gets null here.
        if (std::find(fs.magics.begin(), fs.magics.end(), magic) != fs.magics.end()) {
            return &fs;
        }
    }
    return nullptr;
}

const FileSystemFacts* FileSystemFacts::FindMounted(std::string_view mountType,
                                                    const std::string& path) {
    // The type is tried first because statfs cannot tell FUSE file systems apart, nor ext2 from
    // ext4. statfs runs only when the type names no row.
    if (const FileSystemFacts* byType = FindMountType(mountType)) {
        return byType;
    }
    struct statfs fs {};
    return ::statfs(path.c_str(), &fs) == 0 ? FindMagic(fs.f_type) : nullptr;
}

MountDriver FileSystemFacts::DriverOf(std::string_view mountType) {
    // Any type that is neither "fuseblk", "fuse" nor one of their dotted forms counts as
    // kernel-served, unknown types included; "fusectl" gives Kernel.
    if (IsOrHasSubtype(mountType, FuseBlockPrefix)) {
        return MountDriver::FuseBlock;
    }
    if (IsOrHasSubtype(mountType, FusePrefix)) {
        return MountDriver::Fuse;
    }
    return MountDriver::Kernel;
}

bool FileSystemFacts::IsFuseMagic(long magic) {
    return magic == FUSE_SUPER_MAGIC;
}

tl::expected<void, std::string> FileSystemFacts::CheckLabel(const std::string& label) const {
    if (!IsValidUtf8(label)) {
        return tl::unexpected(std::string("the label is not valid UTF-8"));
    }
    for (std::size_t i = 0; i < label.size(); ++i) {
        // Every byte offset is tried, so a control character anywhere in the label refuses it.
        if (ControlCharacterAt(label, i) != 0) {
            return tl::unexpected(std::string("the label holds a control character"));
        }
    }
    // Worked: exfat counts units, so a 12-letter ASCII label has length 12 > 11 and fails with "at
    // most 11 characters". xfs counts bytes, so "é" uses 2 of its 12. The byte limit also holds in
    // unit mode.
    const bool units = maxLabelUnits != 0;
    const std::size_t length = units ? Utf16Length(label) : label.size();
    const std::size_t limit = units ? maxLabelUnits : maxLabelBytes;
    if (length > limit || label.size() > maxLabelBytes) {
        return tl::unexpected(std::string("the label is too long for " + name + " (at most " +
                                          std::to_string(limit) +
                                          (units ? " characters)" : " bytes)")));
    }
    if (labelCharacters == LabelCharacters::FatShortName) {
        // Bytes of 0x80 and above are refused first, so a non-ASCII UTF-8 label fails here before
        // the punctuation check.
        for (const unsigned char c : label) {
            if (c >= 0x80) {
                return tl::unexpected(
                    std::string("a " + name + " label takes ASCII characters only"));
            }
            if (std::strchr("*?.,;:/\\|+=<>[]\"", c)) {
                return tl::unexpected(
                    std::string("a " + name + " label cannot hold '" + static_cast<char>(c) + "'"));
            }
        }
        // An empty label passes the FAT rules. Only a space at the very start is refused, not one
        // inside the label or at its end.
        if (!label.empty() && label[0] == ' ') {
            return tl::unexpected(std::string("a " + name + " label cannot start with a space"));
        }
    }
    return {};
}
