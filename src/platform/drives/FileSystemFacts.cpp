#include "platform/drives/FileSystemFacts.h"

#include "platform/util/Utf8.h"

#include <algorithm>
#include <cstring>
#include <linux/magic.h>

namespace {

// Magics <linux/magic.h> does not define.
constexpr long NtfsMagic = 0x5346544E;  // the old ntfs driver
constexpr long Ntfs3Magic = 0x7366746E; // ntfs3
constexpr long BcachefsMagic = 0xCA451A4E;
constexpr long ZfsMagic = 0x2FC12FC1;

constexpr std::string_view FusePrefix = "fuse";
constexpr std::string_view FuseBlockPrefix = "fuseblk";

// ext2 and ext3 are served by the ext4 driver here: the same magic, the same reserve.
FileSystemFacts Ext(const char* name, bool inlineData) {
    return {.name = name,
            .mountTypes = {name},
            .magics = {EXT4_SUPER_MAGIC},
            .preallocates = true,
            .reserve = ReserveKind::Ext4Clusters,
            .rootReserve = true,
            .freeSpaceMap = true,
            .smallFilesInMetadata = inlineData,
            // s_hash_seed: 16 bytes at 0xEC of the superblock, which starts at 1024.
            .drawnAtCreation = {.offset = 1024 + 0xEC, .length = 16},
            .maxLabelBytes = 16};
}

std::vector<FileSystemFacts> MakeTable() {
    std::vector<FileSystemFacts> t;
    t.push_back(Ext("ext4", true)); // first: FindMagic gives the driver's own row
    t.push_back(Ext("ext3", false));
    t.push_back(Ext("ext2", false));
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
                 .smallFilesInMetadata = true,
                 .subvolumeDevices = true,
                 // dev_item.uuid: 16 bytes at 0x10B of the superblock, which starts at 64 KiB.
                 .drawnAtCreation = {.offset = 0x10000 + 0x10B, .length = 16},
                 .maxLabelBytes = 255});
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
    t.push_back({.name = "ntfs",
                 .mountTypes = {"ntfs", "ntfs3"},
                 .magics = {NtfsMagic, Ntfs3Magic},
                 .fuseProgram = "ntfs-3g",
                 .fuseSubtypes = {"ntfs-3g", "ntfs"},
                 .compresses = true,
                 .smallFilesInMetadata = true,
                 .maxLabelBytes = 512,
                 .maxLabelUnits = 128});
    // Met on volumes, never made by the formatter.
    t.push_back({.name = "bcachefs",
                 .mountTypes = {"bcachefs"},
                 .magics = {BcachefsMagic},
                 .copyOnWrite = true,
                 .compresses = true,
                 .smallFilesInMetadata = true});
    t.push_back({.name = "zfs",
                 .mountTypes = {"zfs"},
                 .magics = {ZfsMagic},
                 .copyOnWrite = true,
                 .compresses = true,
                 .smallFilesInMetadata = true});
    t.push_back({.name = "nilfs2",
                 .mountTypes = {"nilfs2"},
                 .magics = {NILFS_SUPER_MAGIC},
                 .copyOnWrite = true});
    return t;
}

bool Contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether mountType is prefix itself or prefix.X (a FUSE type with its subtype X).
bool IsOrHasSubtype(std::string_view mountType, std::string_view prefix) {
    return mountType.starts_with(prefix) &&
           (mountType.size() == prefix.size() || mountType[prefix.size()] == '.');
}

// X of "fuse.X" or "fuseblk.X"; empty for any other type.
std::string_view FuseSubtype(std::string_view mountType) {
    for (std::string_view prefix : {FuseBlockPrefix, FusePrefix}) {
        if (IsOrHasSubtype(mountType, prefix) && mountType.size() > prefix.size()) {
            return mountType.substr(prefix.size() + 1);
        }
    }
    return {};
}

} // namespace

const std::vector<FileSystemFacts>& FileSystemFacts::All() {
    static const std::vector<FileSystemFacts> table = MakeTable();
    return table;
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
        if (std::find(fs.magics.begin(), fs.magics.end(), magic) != fs.magics.end()) {
            return &fs;
        }
    }
    return nullptr;
}

MountDriver FileSystemFacts::DriverOf(std::string_view mountType) {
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

bool FileSystemFacts::CheckLabel(const std::string& label, std::string& whyNot) const {
    if (!IsValidUtf8(label)) {
        whyNot = "the label is not valid UTF-8";
        return false;
    }
    for (const unsigned char c : label) {
        if (c < 0x20 || c == 0x7F) {
            whyNot = "the label holds a control character";
            return false;
        }
    }
    const bool units = maxLabelUnits != 0;
    const std::size_t length = units ? Utf16Length(label) : label.size();
    const std::size_t limit = units ? maxLabelUnits : maxLabelBytes;
    if (length > limit || label.size() > maxLabelBytes) {
        whyNot = "the label is too long for " + name + " (at most " + std::to_string(limit) +
                 (units ? " characters)" : " bytes)");
        return false;
    }
    if (labelCharacters == LabelCharacters::FatShortName) {
        for (const unsigned char c : label) {
            if (c >= 0x80) {
                whyNot = "a " + name + " label takes ASCII characters only";
                return false;
            }
            if (std::strchr("*?.,;:/\\|+=<>[]\"", c)) {
                whyNot = "a " + name + " label cannot hold '" + static_cast<char>(c) + "'";
                return false;
            }
        }
        if (!label.empty() && label[0] == ' ') {
            whyNot = "a " + name + " label cannot start with a space";
            return false;
        }
    }
    return true;
}
