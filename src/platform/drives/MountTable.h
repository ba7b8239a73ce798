// A snapshot of the kernel's mount table (through libmount) and facts about the block
// devices behind it as the kernel and blkid tell them: logical sector size, the file system
// and label on a device, ext4's reserved clusters. The one user of libmount and libblkid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct MountEntry {
    std::string source;     // as mounted: "/dev/loop3", "fusefat", "tmpfs"
    std::string target;     // mount point
    std::string fileSystem; // "ext4", "fuseblk", "fuse.fusefat", ...
    std::string root;       // the volume's folder the mount shows: "/" for the whole volume
    std::string options;    // the mount's generic options: "rw,nosuid,relatime"
    // The file system's own options as the kernel shows them ("errors=remount-ro"), without
    // ro/rw (those are generic): what mounting it again the same way passes as its data.
    std::string fsOptions;
    dev_t devno = 0; // st_dev of files on it
    int id = 0;      // the kernel's mount ID: a later mount has a higher one
};

class MountTable {
public:
    // Reads /proc/self/mountinfo; empty when it cannot be read.
    static MountTable Load();
    // Reads /proc/self/mountinfo alone, as the kernel shows it to this process (no mtab
    // file, no user-space options): what is checked before a volume is destroyed.
    static MountTable LoadKernel();
    // A table of given entries, in mount order (tests).
    static MountTable FromEntries(std::vector<MountEntry> entries);

    const std::vector<MountEntry>& Entries() const { return entries_; }
    // The entry mounted last at exactly target (the one that is visible).
    const MountEntry* FindTarget(const std::string& target) const;
    // The visible entry whose files carry st_dev devno.
    const MountEntry* FindDevno(dev_t devno) const;
    // The entry the file or folder path lives on, or null: by its st_dev, else (btrfs
    // subvolumes have an st_dev of their own) the deepest mount point above it.
    const MountEntry* FindContaining(const std::string& path) const;

    // The block device (rdev) behind an entry: its source when that is a block device,
    // else the entry's own devno when sysfs knows it as a block device (fuseblk).
    static std::optional<dev_t> BackingDevice(const MountEntry& entry);
    // /sys/dev/block/MAJ:MIN/queue/logical_block_size (a partition asks its disk).
    static std::optional<unsigned> LogicalBlockSize(dev_t device);
    // The MS_* flags that a mount's generic options stand for (MS_RDONLY for "ro" ...).
    static unsigned long MountFlags(const std::string& options);
    // The TYPE tag: the file system on device as blkid names it ("ext4", "vfat" ...),
    // empty when none or unreadable.
    static std::string FileSystemOn(const std::string& device);
    // The size of a block device in bytes (/sys/dev/block/MAJ:MIN/size), 0 when unknown.
    static std::uint64_t DeviceBytes(dev_t device);
    // The LABEL tag of the file system on device, empty when none or unreadable. For a device
    // the caller may not read (a plain user), the kernel is asked for the label of the file
    // system mounted at mountPoint (when given, and only if that is the device's), else the
    // label links the system's device manager keeps (LabelLinkFolder) are looked up; both
    // everybody may read.
    static std::string Label(const std::string& device, const std::string& mountPoint = {});
    // The folder of those links, "/dev/disk/by-label"; tests point it elsewhere (empty: the
    // system's).
    static void SetLabelLinkFolderForTests(const std::string& folder);
    // The UUID tag of the file system on device, empty when none or unreadable.
    static std::string Uuid(const std::string& device);
    // The model and serial number of the disk behind a block device (a partition asks its
    // disk), as the kernel tells them; empty where it does not (loop devices, many USB
    // bridges).
    static std::string DiskModel(dev_t device);
    static std::string DiskSerial(dev_t device);
    // Whether the disk behind a block device spins (queue/rotational 1) or is flash (0);
    // nullopt where the kernel does not tell.
    static std::optional<bool> DiskRotational(dev_t device);
    // Bytes ext2/3/4 hold back even from root (sysfs reserved_clusters), 0 when unknown.
    static unsigned long long Ext4ReservedBytes(const MountEntry& entry,
                                                unsigned long long clusterBytes);

private:
    static std::string SuperblockTag(const std::string& device, const char* tag);

    std::vector<MountEntry> entries_;
};
