// The share of a volume's free space that the wipe cannot reach unless it is released:
// ext4 keeps reserved_clusters (about 2 %) that not even root may fill, and a caller
// that is not root cannot fill the root reserve. Root may switch the ext4 reserve to 0
// for the duration of a drive wipe, and so the reserve pool of xfs; the old value is
// written back when the object ends. Find tells the old value before Release switches, so
// that the caller can put it on disk first and a run that is killed does not lose it. What
// xfs sets aside per allocation group cannot be released: UnreachableSpace reports it.
#pragma once

#include "platform/drives/FileSystemFacts.h"

#include <cstdint>
#include <optional>
#include <string>

class ReservedSpace {
public:
    ReservedSpace() = default;
    ~ReservedSpace() { Restore(); }
    ReservedSpace(const ReservedSpace&) = delete;
    ReservedSpace& operator=(const ReservedSpace&) = delete;

    // A reserve and its value: ext4 clusters or xfs blocks, as a decimal number.
    struct Value {
        ReserveKind kind = ReserveKind::None;
        std::string value;
    };
    // Finds the ext4 or xfs reserve of the volume holding rootPath ("D:\" or a POSIX path)
    // and its value now; nullopt where none can be released (another file system, not
    // root, no such volume) or nothing is held back. Switches nothing.
    std::optional<Value> Find(const std::string& rootPath);
    // Switches the reserve Find found to 0. False when it cannot; nothing changes then.
    bool Release();
    // Writes the value Find saw back if Release switched it. True when it did; false when
    // nothing was released or the write failed.
    bool Restore();
    // Gives the volume mounted at mountPoint back a reserve that a run recorded before it
    // was killed (a Value that Find gave). False when it cannot.
    static bool RestoreRecorded(ReserveKind kind, const std::string& mountPoint,
                                const std::string& value);
    // The value the kernel gives a reserve of this kind when it mounts the volume at
    // mountPoint (device: its block device): ext4 min(2 % of the clusters, 4096 clusters),
    // xfs min(5 % of the data blocks, 8192 blocks). A recorded value above it is not one
    // the volume had by itself. nullopt when the volume keeps no reserve of that kind or
    // its size cannot be read.
    static std::optional<std::uint64_t>
    DefaultValue(ReserveKind kind, const std::string& mountPoint, const std::string& device);

    // Free space that this process cannot write on the volume: the root reserve for a
    // caller that is not root, plus the ext4 reserve that is in force; on xfs the per-group
    // reservations, the set-aside and the reserve pool that no file may take.
    struct Unreachable {
        // Bytes known to be out of reach; nullopt when none could be measured.
        std::optional<std::int64_t> bytes = 0;
        // More may be out of reach than bytes says: the file system holds back blocks that
        // statfs does not count and only its map measures, and the kernel gave this
        // caller no map (xfs).
        bool partial = false;
    };
    static Unreachable UnreachableSpace(const std::string& rootPath);

private:
    // The reserve Find found and where it is set: the ext4 control file in sysfs, or the
    // mount point of the xfs volume.
    ReserveKind kind_ = ReserveKind::None;
    std::string where_;
    std::string savedValue_;
    bool released_ = false;

    // Sets the reserve of kind at where to value.
    static bool Set(ReserveKind kind, const std::string& where, const std::string& value);
};
