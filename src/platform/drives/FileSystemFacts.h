// What the program knows about each file system, kept as data: one row per file system with
// the facts that decide how a wipe or a format treats it, found by the name blkid gives it,
// by the type the mount table shows or by its statfs magic. A question such as "does this
// volume copy on write?" reads a fact here, never a file-system name. The table lives in
// drives, the lowest wing that deals with mounts, so that win32 and drives can read it too;
// how the formatter makes a file system (mkfs tool, options, FUSE mount options) is its
// MkfsRecipe in volume, keyed by these rows.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Free space a file system holds back beyond what statfs reports as available.
enum class ReserveKind {
    None,
    // sysfs reserved_clusters (about 2 %): held back even from root; root may set it to 0.
    Ext4Clusters,
    // The reserve pool (set through an ioctl) and per-allocation-group reservations.
    XfsPool,
};

// The name a reserve kind is recorded under where it must outlive the process (a crash
// journal): "ext4" or "xfs"; empty for None.
std::string_view ReserveKindName(ReserveKind kind);
// The kind recorded under name; nullopt for a name that is no kind's (None has no name).
std::optional<ReserveKind> ReserveKindNamed(std::string_view name);

// The characters a label may hold beyond valid UTF-8 without control characters.
enum class LabelCharacters {
    Any,
    // ASCII without the punctuation mkfs.fat reserves, and no leading space.
    FatShortName,
};

// How a mount is served, as its type in the mount table tells.
enum class MountDriver {
    Kernel,    // the kernel's own driver
    FuseBlock, // a FUSE program over a block device the kernel opened for it ("fuseblk"):
               // the mount table's source is that device
    Fuse,      // a FUSE program ("fuse", "fuse.X"): the source is whatever the mounter chose
};

// Where a file system keeps its files. A wipe of free space overwrites a disk's blocks;
// on the others it only takes the machine's memory (tmpfs, devtmpfs) or writes into the
// kernel's interfaces (proc, sysfs), so they are never wiped or formatted.
enum class Storage {
    Disk,
    Memory, // RAM and swap: nothing of it outlives the mount
    Kernel, // the kernel's own objects shown as files
};

// Whether small files may live inside metadata blocks, never in blocks of their own (inline
// extents, inline data, resident attributes), so that no file reaches what deleted ones held.
enum class InlineFiles {
    Never,
    Always,
    WithInlineDataFeature, // ext4, when the file system was made with inline_data
};

// Bytes at a fixed place on the device.
struct DeviceSpan {
    std::uint64_t offset = 0;
    std::size_t length = 0; // 0: none
};

// Rows are written with designated initializers naming only what they set; the {} of the
// class-typed fields lets them leave the rest out without a warning.
struct FileSystemFacts {
    std::string name{};                    // blkid's TYPE; the name the formatter is asked for
    std::vector<std::string> mountTypes{}; // the mount table's type when the kernel serves it
    std::vector<long> magics{};            // statfs f_type when the kernel serves it
    // Where the kernel has no driver, the FUSE program that mounts it; empty when none.
    std::string fuseProgram{};
    // X of a mount type "fuse.X" or "fuseblk.X" that names this file system. A plain "fuse"
    // or "fuseblk" names none: several programs mount as fuseblk (ntfs-3g, exfat-fuse).
    std::vector<std::string> fuseSubtypes{};

    Storage storage = Storage::Disk;
    // Every write goes to fresh blocks unless the file was made NOCOW while still empty;
    // overwriting a file in place needs free space of its own.
    bool copyOnWrite = false;
    // May store data compressed: a file of zeros then takes almost no blocks.
    bool compresses = false;
    // fallocate gives a file real blocks that later writes overwrite in place
    // (AllocateFileRange).
    bool preallocates = false;
    ReserveKind reserve = ReserveKind::None;
    // Root may fill the blocks statfs counts free but not available (f_bfree > f_bavail).
    bool rootReserve = false;
    // FS_IOC_GETFSMAP lists the free extents.
    bool freeSpaceMap = false;
    InlineFiles smallFilesInMetadata = InlineFiles::Never;
    // The files of each subvolume carry a device number of their own, unrelated to the
    // block device (st_dev is not the device's rdev).
    bool subvolumeDevices = false;

    // Bytes of the superblock that each mkfs draws at random and that giving mkfs a UUID
    // does not set (ext2/3/4: the directory hash seed; btrfs: the device's own UUID): two
    // file systems made with one UUID, even in the same second, differ in them.
    DeviceSpan drawnAtCreation{};

    // Label rules: at most maxLabelBytes bytes and, where the tools count UTF-16 units,
    // at most maxLabelUnits of them (0: bytes only).
    std::size_t maxLabelBytes = 0;
    std::size_t maxLabelUnits = 0;
    LabelCharacters labelCharacters = LabelCharacters::Any;

    static const std::vector<FileSystemFacts>& All();
    // Null for a name with no row.
    static const FileSystemFacts* Find(std::string_view name);
    // By the type the mount table shows: "ext4", "vfat", "fuse.fusefat", "fuseblk.exfat".
    // Null for a plain "fuse" or "fuseblk" and for types with no row.
    static const FileSystemFacts* FindMountType(std::string_view mountType);
    // By statfs f_type. ext2 and ext3 are served by the ext4 driver and share its magic:
    // the lookup gives ext4's row, and rows sharing a magic agree on every fact a caller
    // reads through it. Null for FUSE mounts (one magic for all) and unknown magics.
    static const FileSystemFacts* FindMagic(long magic);
    // The row of the file system mounted at path, whose mount-table type is mountType: by
    // the type, else by the statfs magic of path. Null when neither names a row.
    static const FileSystemFacts* FindMounted(std::string_view mountType, const std::string& path);
    static MountDriver DriverOf(std::string_view mountType);
    // Whether a statfs f_type is that of a FUSE mount (any program, any file system).
    static bool IsFuseMagic(long magic);

    // Whether the file system takes label as its tools take it, so that a label is refused
    // before the device is touched rather than by mkfs after the zeros: valid UTF-8
    // without control characters, within the length the file system counts, and for FAT
    // the characters mkfs.fat takes. The error names the rule broken.
    tl::expected<void, std::string> CheckLabel(const std::string& label) const;
};
