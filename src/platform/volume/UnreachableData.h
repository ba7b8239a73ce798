// Deleted data on a volume that is not free space, so that no wipe of free space reaches it:
// files a btrfs snapshot keeps as they were, deleted files a process still holds open, and
// small files a file system keeps inside its metadata. A wipe names them; a format reaches
// them all.
#pragma once

#include "platform/drives/VolumeIdentity.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct FileSystemFacts;

// A deleted file whose blocks stay allocated while a process holds it open.
struct OpenDeletedFile {
    pid_t pid = 0;
    std::string process;     // its command name, as /proc/PID/comm gives it
    std::string path;        // where the file was, as the kernel remembers it
    std::uint64_t bytes = 0; // allocated
};

struct UnreachableData {
    // Snapshot subvolumes, by their path inside the file system.
    std::vector<std::string> snapshots;
    std::vector<OpenDeletedFile> openDeleted;
    // The file system may keep small files inside its metadata (inline extents, inline
    // data, resident attributes): what deleted small files held may stay there.
    bool smallFilesInMetadata = false;

    bool Empty() const { return snapshots.empty() && openDeleted.empty() && !smallFilesInMetadata; }

    // What the volume holds of the kinds above, as far as this process may see (snapshots
    // and other users' processes need root). facts: the volume's row, or null.
    static UnreachableData Find(const VolumeIdentity& volume, const FileSystemFacts* facts);

    // Whether the ext2/3/4 file system on the block device at devicePath has the inline_data
    // feature, read from its superblock (read-only).
    static bool Ext4InlineData(const std::string& devicePath);
    // The snapshot paths in a listing of btrfs subvolumes ("ID 257 gen 9 ... path snaps/a").
    static std::vector<std::string> ParseSnapshotList(const std::string& listing);
};
