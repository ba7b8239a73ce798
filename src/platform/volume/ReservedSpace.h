// The share of a volume's free space that the wipe cannot reach unless it is released:
// ext4 keeps reserved_clusters (about 2 %) that not even root may fill, and a caller
// that is not root cannot fill the root reserve. Root may switch the ext4 reserve to 0
// for the duration of a drive wipe, and so the reserve pool of xfs; the old value is
// written back when the object ends. The old value goes into the current crash journal
// before the switch, so a run that is killed does not lose it. What xfs sets aside per
// allocation group cannot be released: UnreachableBytes reports it.
#pragma once

#include <cstdint>
#include <string>

class ReservedSpace {
public:
    ReservedSpace() = default;
    ~ReservedSpace() { Restore(); }
    ReservedSpace(const ReservedSpace&) = delete;
    ReservedSpace& operator=(const ReservedSpace&) = delete;

    // Switches the ext4 or xfs reserve of the volume holding rootPath ("D:\" or a POSIX
    // path) to 0. False where that cannot be done (another file system, not root, no such
    // volume); nothing changes then.
    bool Release(const std::string& rootPath);
    // Writes the saved value back if Release switched it; silent on failure.
    void Restore();
    // Gives the volume mounted at mountPoint back a reserve that a run recorded in its
    // crash journal ("ext4" clusters, "xfs" blocks). False when it cannot.
    static bool RestoreRecorded(const std::string& kind, const std::string& mountPoint,
                                const std::string& value);

    // Bytes of free space that this process cannot write on the volume: the root reserve
    // for a caller that is not root, plus the ext4 reserve that is in force; on xfs the
    // per-group reservations and set-aside that no file may take (known to root only).
    // -1 if unknown.
    static std::int64_t UnreachableBytes(const std::string& rootPath);

private:
    std::string sysfsFile_;     // /sys/fs/ext4/<device>/reserved_clusters while released
    std::string xfsMountPoint_; // while the xfs reserve pool is released
    std::string savedValue_;
};
