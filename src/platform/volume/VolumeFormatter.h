// Formats the volume a drive letter maps to: resolves its mount point to the block device,
// refuses anything that must not be destroyed (compared by what is mounted where, so a
// btrfs subvolume or a bind mount of a protected folder counts as its device), checks every
// argument before the first byte is written, unmounts, optionally writes zeros over the
// whole device, creates the file system with its mkfs tool and mounts it at the same place.
// Results use the shell format codes (ShellFormat.h).
#pragma once

#include "platform/drives/VolumeIdentity.h"
#include "platform/win32/Win32Types.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class VolumeFormatter {
public:
    struct Target {
        char letter = 0;
        std::string mountPoint;         // canonical path the letter maps to
        std::string device;             // block device that backs it
        std::uint64_t deviceNumber = 0; // st_rdev of the device
        std::uint64_t size = 0;         // bytes
        std::string fileSystem;         // as blkid names the device's contents
        std::string label;
        std::string mountType;  // as the mount table names it (ext4, fuseblk, ...)
        std::string vfsOptions; // rw,nosuid,... of the current mount
    };

    struct Request {
        bool full = false;                // zeros over the whole device before mkfs
        std::string fileSystem;           // empty: the one on the device now
        std::optional<std::string> label; // nullopt: keep the current label
        // Called after each block of zeros; returning false stops the zeroing.
        std::function<bool(std::uint64_t done, std::uint64_t total)> onProgress;
        // What was done, including the output of the tools.
        std::function<void(const std::string& line)> onLog;
        // The volume the user confirmed (ResolveDriveVolume). When set, a different device
        // (or another mount point) at the letter when the format starts is refused.
        std::optional<VolumeIdentity> volume;
        // Called about every 100 ms during long waits (mkfs running, the device to be
        // freed, a flush, the remount), so that a front end can process its events.
        std::function<void()> onWait;
    };

    explicit VolumeFormatter(char letter);

    // Resolves the letter and runs every check that changes nothing (also that the caller is
    // root, after the checks that refuse the volume itself): 0 when the volume
    // may be formatted, SHFMT_NOFORMAT with ErrorText() otherwise.
    LONG Inspect();
    // Inspect(), then what the request adds, still changing nothing: the volume is the one
    // confirmed, and every argument mkfs will get is one it takes (file system known,
    // installed and mountable here, device large enough, label valid for the file system,
    // and a trial run of the same mkfs command on a scratch image succeeds). 0, or
    // SHFMT_NOFORMAT with ErrorText(). A front end may call it before asking the user.
    LONG Check(const Request& request);
    // Check(), then the format. SHFMT_NOFORMAT when refused (nothing is touched),
    // SHFMT_CANCEL when stopped during the zeros (an empty file system is still created and
    // mounted, since the old contents are gone already), SHFMT_ERROR on failure, else 0.
    LONG Format(const Request& request);

    const Target& GetTarget() const { return target_; }
    const std::string& ErrorText() const { return error_; }

    // Whether the formatter can create this file system here (table entry and mkfs tool).
    static bool CanCreate(const std::string& fileSystem, std::string& whyNot);
    // Formatting needs root; checked before anything is touched.
    static bool RunningAsRoot();

private:
    LONG Refuse(const std::string& why);
    LONG CheckArguments(const Request& request);
    bool TrialMkfs(const std::string& fileSystem, const std::string& label);
    void Wait() const;
    LONG Fail(const std::string& why);
    void Log(const std::string& line) const;
    bool Unmount();
    bool WaitUntilDeviceFree();
    bool StillTheSameTarget();
    bool DeviceGone() const;
    // Gone: the device went away (a detached loop device, a medium removed).
    enum class ZeroResult { Done, Stopped, Failed, Gone };
    ZeroResult WriteZeros();
    bool MakeFileSystem(const std::string& fileSystem, const std::string& label);
    bool MountAgain(const std::string& fileSystem);
    bool IsMountedHere() const;

    char letter_;
    Target target_;
    dev_t mountDev_ = 0; // st_dev of the mount point's files
    // What Check() settled: the file system and label mkfs gets.
    std::string fileSystem_, label_;
    std::string error_;
    const Request* request_ = nullptr;
};
