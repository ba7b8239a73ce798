/*
 * Reads the mount table through libmount into MountEntry values and answers questions about the
 * block devices behind them from sysfs, libblkid and the kernel. Load and LoadKernel both parse a
 * libmount table and hand it to FromTable, which copies each file system in mount order. The Find*
 * lookups then search that vector, mostly from the end, so the latest mount at a place wins. The
 * static helpers turn a dev_t into /sys/dev/block/MAJ:MIN paths, trying the device's own folder
 * first and then its parent, which is the disk for a partition. Label falls back from the
 * superblock to the kernel's ioctl to the label links, whose folder is one process-wide string
 * that tests may override.
 */
#include "platform/drives/MountTable.h"

#include "platform/drives/CanonicalPath.h"
#include "platform/drives/FileSystemFacts.h"

#include <blkid/blkid.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <libmount/libmount.h>
#include <linux/fs.h>
#include <memory>
#include <optional>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Lets TablePtr drop the table's reference on every return path of Load and LoadKernel.
struct TableDeleter {
    void operator()(libmnt_table* table) const { mnt_unref_table(table); }
};
using TablePtr = std::unique_ptr<libmnt_table, TableDeleter>;

// libmount getters return null for a missing field; entries store an empty string instead.
std::string OrEmpty(const char* text) {
    return text ? text : "";
}

// Takes the first number in the file. nullopt when the file cannot be opened or does not start
// with a number, so callers can tell that apart from a real 0.
std::optional<unsigned long long> ReadNumber(const std::string& path) {
    std::ifstream in(path);
    unsigned long long value = 0;
    if (in >> value) {
        return value;
    }
    return std::nullopt;
}

// The super options without the generic ro/rw, which the mount flags carry.
std::string FileSystemOwnOptions(const std::string& superOptions) {
    std::string out;
    std::size_t start = 0;
    // The <= lets the piece after the last comma be taken. For "ro,commit=5" the pieces are "ro"
    // (dropped) and "commit=5"; start then becomes 12, past the size of 11, and the loop ends.
    // Empty pieces from ",," are skipped.
    while (start <= superOptions.size()) {
        std::size_t end = superOptions.find(',', start);
        if (end == std::string::npos) {
            end = superOptions.size();
        }
        const std::string option = superOptions.substr(start, end - start);
        if (!option.empty() && option != "ro" && option != "rw") {
            out += (out.empty() ? "" : ",") + option;
        }
        start = end + 1;
    }
    return out;
}

// Every entry of a parsed table, in mount order.
MountTable FromTable(libmnt_table* table) {
    std::vector<MountEntry> entries;
    libmnt_iter* iter = mnt_new_iter(MNT_ITER_FORWARD);
    libmnt_fs* fs = nullptr;
    // Returns 0 while an entry remains. A null iterator stops the loop at once, giving an empty
    // table. Forward order is what the backward searches rely on.
    while (iter && mnt_table_next_fs(table, iter, &fs) == 0) {
        MountEntry entry;
        entry.source = OrEmpty(mnt_fs_get_source(fs));
        entry.target = OrEmpty(mnt_fs_get_target(fs));
        entry.fileSystem = OrEmpty(mnt_fs_get_fstype(fs));
        entry.root = OrEmpty(mnt_fs_get_root(fs));
        entry.options = OrEmpty(mnt_fs_get_vfs_options(fs));
        entry.fsOptions = FileSystemOwnOptions(OrEmpty(mnt_fs_get_fs_options(fs)));
        entry.devno = mnt_fs_get_devno(fs);
        entry.id = mnt_fs_get_id(fs);
        entries.push_back(std::move(entry));
    }
    mnt_free_iter(iter);
    return MountTable::FromEntries(std::move(entries));
}

} // namespace

MountTable MountTable::Load() {
    TablePtr table(mnt_new_table());
    // A failure to allocate or parse yields an empty table rather than an error, so every lookup
    // then finds nothing.
    if (!table || mnt_table_parse_mtab(table.get(), nullptr) != 0) {
        return MountTable();
    }
    return FromTable(table.get());
}

MountTable MountTable::LoadKernel() {
    TablePtr table(mnt_new_table_from_file("/proc/self/mountinfo"));
    if (!table) {
        return MountTable();
    }
    return FromTable(table.get());
}

MountTable MountTable::FromEntries(std::vector<MountEntry> entries) {
    MountTable result;
    result.entries_ = std::move(entries);
    return result;
}

const MountEntry* MountTable::FindTarget(const std::string& target) const {
    // Later entries are mounted over earlier ones at the same place.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->target == target) {
            return &*it;
        }
    }
    return nullptr;
}

const MountEntry* MountTable::FindDevno(dev_t devno) const {
    // Several entries can share a devno (bind mounts, the same file system mounted twice); the
    // latest one is returned.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->devno == devno) {
            return &*it;
        }
    }
    return nullptr;
}

const MountEntry* MountTable::FindContaining(const std::string& path) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return nullptr;
    }
    // A btrfs subvolume's st_dev matches no entry, so it falls through to matching by path.
    if (const MountEntry* entry = FindDevno(st.st_dev)) {
        return entry;
    }
    const auto resolved = CanonicalPath(path);
    if (!resolved) {
        return nullptr;
    }
    const std::string& canonical = *resolved;
    const MountEntry* best = nullptr;
    for (const MountEntry& entry : entries_) { // later mounts cover earlier ones
        const std::string& t = entry.target;
        // A prefix only counts when it ends at a path boundary: "/mnt/data" is above "/mnt/data/x"
        // but not "/mnt/database". Indexing at t.size() stays in range because a longer canonical
        // is the only case that reaches it.
        const bool above = canonical == t || t == "/" ||
                           (canonical.rfind(t, 0) == 0 && canonical[t.size()] == '/');
        // With >=, a later entry at the same target replaces an earlier one. For "/home/u/f" with
        // "/" (length 1) and then "/home" (length 5), "/home" wins.
        if (above && (!best || t.size() >= best->target.size())) {
            best = &entry;
        }
    }
    return best;
}

std::optional<dev_t> MountTable::BackingDevice(const MountEntry& entry) {
    struct stat st {};
    if (entry.source.rfind("/dev/", 0) == 0 && ::stat(entry.source.c_str(), &st) == 0 &&
        S_ISBLK(st.st_mode)) {
        return st.st_rdev;
    }
    // Major 0 is the kernel's unnamed device range (tmpfs, btrfs and the like). A readable logical
    // block size shows that sysfs knows the number as a block device.
    if (major(entry.devno) != 0 && LogicalBlockSize(entry.devno)) {
        return entry.devno;
    }
    return std::nullopt;
}

std::optional<unsigned> MountTable::LogicalBlockSize(dev_t device) {
    const std::string base =
        "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    // Tries the device's own queue first, then the parent folder's, which is the disk for a
    // partition. A size of 0 is treated as unknown.
    for (const char* queue : {"/queue/logical_block_size", "/../queue/logical_block_size"}) {
        if (auto size = ReadNumber(base + queue); size && *size > 0) {
            return static_cast<unsigned>(*size);
        }
    }
    return std::nullopt;
}

unsigned long MountTable::MountFlags(const std::string& options) {
    unsigned long flags = 0;
    // flags starts at 0, so an options string libmount cannot parse yields no flags.
    mnt_optstr_get_flags(options.c_str(), &flags, mnt_get_builtin_optmap(MNT_LINUX_MAP));
    return flags;
}

std::string MountTable::FileSystemOn(const std::string& device) {
    return SuperblockTag(device, "TYPE");
}

std::uint64_t MountTable::DeviceBytes(dev_t device) {
    // In 512-byte units whatever the device's sector size.
    const auto sectors = ReadNumber("/sys/dev/block/" + std::to_string(major(device)) + ":" +
                                    std::to_string(minor(device)) + "/size");
    // For example, a size of 2048 gives 1048576 bytes; a missing file gives 0.
    return sectors ? *sectors * 512 : 0;
}

namespace {

// A function-local static, so it is set up on first use; it is shared by the whole process, and
// empty means the system's folder.
std::string& LabelLinkFolder() {
    static std::string folder;
    return folder;
}

// A label as the device manager names its link: unsafe bytes written as \xHH.
std::string DecodeLinkName(const std::string& name) {
    std::string text;
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned value = 0;
        // A sequence is replaced only when "\x" is followed by two hex digits; i + 3 < size
        // guarantees both exist. "My\x20Disk" becomes "My Disk", and i += 3 plus the loop's ++i
        // step past all four characters.
        if (name.compare(i, 2, "\\x") == 0 && i + 3 < name.size() &&
            std::sscanf(name.c_str() + i + 2, "%2x", &value) == 1 &&
            std::isxdigit(static_cast<unsigned char>(name[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(name[i + 3]))) {
            text += static_cast<char>(value);
            i += 3;
        } else {
            text += name[i];
        }
    }
    return text;
}

// The label whose link in the folder leads to device; empty when none does.
std::string LabelFromLinks(const std::string& device) {
    const std::string folder =
        LabelLinkFolder().empty() ? std::string("/dev/disk/by-label") : LabelLinkFolder();
    std::error_code error;
    // Comparing canonical paths lets "/dev/sdb1" and any link to it meet at the same node.
    const std::filesystem::path target = std::filesystem::canonical(device, error);
    if (error) {
        return {};
    }
    // If the folder cannot be opened, the loop does not run. A link that fails to resolve sets
    // linkError and is skipped.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::error_code linkError;
        if (entry.is_symlink(linkError) &&
            std::filesystem::canonical(entry.path(), linkError) == target && !linkError) {
            return DecodeLinkName(entry.path().filename().string());
        }
    }
    return {};
}

// The label the kernel gives for the file system mounted at mountPoint, which must be the
// one on device (not another mounted over it); nullopt when the file system cannot say
// (FS_IOC_GETFSLABEL is not every file system's) or the folder cannot be opened.
std::optional<std::string> MountedLabel(const std::string& device, const std::string& mountPoint) {
    if (mountPoint.empty()) {
        return std::nullopt;
    }
    struct stat node {};
    // Only a block node has an st_rdev that the mounted root's st_dev can be matched against.
    if (::stat(device.c_str(), &node) != 0 || !S_ISBLK(node.st_mode)) {
        return std::nullopt;
    }
    // O_NOFOLLOW keeps a mount point that is itself a symlink from being followed.
    const int folder =
        ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (folder < 0) {
        return std::nullopt;
    }
    std::optional<std::string> label;
    struct stat root {};
    char text[FSLABEL_MAX + 1] = {};
    // The st_dev check confirms this is the device's own file system and not one mounted over it.
    // The buffer has one spare byte, and the terminator is forced anyway.
    if (::fstat(folder, &root) == 0 && root.st_dev == node.st_rdev &&
        ::ioctl(folder, FS_IOC_GETFSLABEL, text) == 0) {
        text[FSLABEL_MAX] = '\0';
        label = std::string(text);
    }
    ::close(folder);
    return label;
}

} // namespace

void MountTable::SetLabelLinkFolderForTests(const std::string& folder) {
    LabelLinkFolder() = folder;
}

std::string MountTable::Label(const std::string& device, const std::string& mountPoint) {
    if (device.empty()) {
        return {};
    }
    // Only a device that cannot be read is looked up otherwise: a label the superblock says
    // is empty is empty.
    if (::faccessat(AT_FDCWD, device.c_str(), R_OK, AT_EACCESS) != 0) {
        if (const auto mounted = MountedLabel(device, mountPoint)) {
            return *mounted;
        }
        return LabelFromLinks(device);
    }
    return SuperblockTag(device, "LABEL");
}

std::string MountTable::Uuid(const std::string& device) {
    return SuperblockTag(device, "UUID");
}

namespace {

// /sys/dev/block/MAJ:MIN/device/<name>, or the disk's for a partition; trimmed.
std::string DiskAttribute(dev_t device, const char* name) {
    const std::string base =
        "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    // The first readable file wins. Spaces and tabs are trimmed from both ends and "\r" from the
    // end; an all-blank line gives an empty string.
    for (const std::string& folder : {base + "/device/", base + "/../device/"}) {
        std::ifstream in(folder + name);
        std::string text;
        if (in && std::getline(in, text)) {
            const auto first = text.find_first_not_of(" \t");
            const auto last = text.find_last_not_of(" \t\r");
            return first == std::string::npos ? std::string()
                                              : text.substr(first, last - first + 1);
        }
    }
    return {};
}

} // namespace

std::string MountTable::DiskModel(dev_t device) {
    return DiskAttribute(device, "model");
}

std::string MountTable::DiskSerial(dev_t device) {
    std::string serial = DiskAttribute(device, "serial");
    // Falls back to the wwid attribute when the disk reports no serial.
    return serial.empty() ? DiskAttribute(device, "wwid") : serial;
}

std::optional<bool> MountTable::DiskRotational(dev_t device) {
    const std::string base =
        "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    // A partition has no queue of its own: its disk's tells.
    for (const std::string& file : {base + "/queue/rotational", base + "/../queue/rotational"}) {
        std::ifstream in(file);
        int value = -1;
        // Values other than 0 or 1 are ignored, and the next file is tried.
        if (in >> value && (value == 0 || value == 1)) {
            return value == 1;
        }
    }
    return std::nullopt;
}

std::string MountTable::SuperblockTag(const std::string& device, const char* tag) {
    if (device.empty()) {
        return {};
    }
    blkid_probe probe = blkid_new_probe_from_filename(device.c_str());
    if (!probe) {
        return {};
    }
    std::string text;
    blkid_probe_enable_superblocks(probe, 1);
    // Only superblock probing is enabled, with the TYPE, LABEL and UUID values requested.
    // blkid_do_safeprobe returns 0 only for one unambiguous result, so an ambiguous device gives
    // empty text.
    blkid_probe_set_superblocks_flags(probe,
                                      BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID);
    const char* value = nullptr;
    if (blkid_do_safeprobe(probe) == 0 &&
        blkid_probe_lookup_value(probe, tag, &value, nullptr) == 0 && value) {
        text = value;
    }
    blkid_free_probe(probe);
    return text;
}

unsigned long long MountTable::Ext4ReservedBytes(const MountEntry& entry,
                                                 unsigned long long clusterBytes) {
    const FileSystemFacts* facts = FileSystemFacts::FindMountType(entry.fileSystem);
    // Only file systems whose facts declare Ext4Clusters reserving go on; everything else has 0.
    if (!facts || facts->reserve != ReserveKind::Ext4Clusters) {
        return 0;
    }
    const auto slash = entry.source.rfind('/');
    if (slash == std::string::npos) {
        return 0;
    }
    // ext4's sysfs folder is named after the device's base name: "/dev/sdb1" gives "sdb1". For
    // example, 4096 clusters of 4096 bytes give 16777216 bytes.
    const std::string name = entry.source.substr(slash + 1);
    auto clusters = ReadNumber("/sys/fs/ext4/" + name + "/reserved_clusters");
    return clusters ? *clusters * clusterBytes : 0;
}
