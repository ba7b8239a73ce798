// Formats the volume a drive letter maps to: resolves its mount point to the block device,
// refuses anything that must not be destroyed (compared by what is mounted where, so a
// btrfs subvolume or a bind mount of a protected folder counts as its device), checks every
// argument before the first byte is written, unmounts, claims the device (ClaimedDevice:
// one exclusive descriptor, checked to be the confirmed device), optionally writes zeros
// over the whole device through it, creates the file system with its mkfs tool on that same
// device and mounts it at the same place. Results use the shell format codes (ShellFormat.h).
#pragma once

#include "platform/drives/VolumeIdentity.h"
#include "platform/win32/Win32Types.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class ClaimedDevice;

class VolumeFormatter {
public:
    struct Target {
        char letter = 0;
        std::string mountPoint;         // canonical path the letter maps to
        std::string device;             // block device that backs it
        std::uint64_t deviceNumber = 0; // st_rdev of the device
        std::uint64_t diskSequence = 0; // of the device (DiskSequence); 0: none known
        std::uint64_t size = 0;         // bytes
        std::string fileSystem;         // as blkid names the device's contents
        std::string label;
        std::string mountType;  // as the mount table names it (ext4, fuseblk, ...)
        std::string vfsOptions; // rw,nosuid,... of the current mount
        // The file system's own options of the current mount (MountEntry::fsOptions):
        // given again when the same file system is mounted again.
        std::string fsOptions;
    };

    // The stages that change the volume, in the order a format runs them.
    enum class Stage {
        Unmounting,         // the old file system is whole; it may be unmounted
        WritingZeros,       // zeros from the start of the device (full format)
        CreatingFileSystem, // mkfs runs
        Mounting,           // the new file system is whole, not mounted yet
    };

    struct Request {
        bool full = false;                // zeros over the whole device before mkfs
        std::string fileSystem;           // empty: the one on the device now
        std::optional<std::string> label; // nullopt: keep the current label
        // Called after each block of zeros; returning false stops the zeroing.
        std::function<bool(std::uint64_t done, std::uint64_t total)> onProgress;
        // Asked between the stages of the format and after each block of zeros; true stops
        // it at the next point where the volume is left usable (see Format).
        std::function<bool()> stopRequested;
        // What was done, including the output of the tools.
        std::function<void(const std::string& line)> onLog;
        // The volume the user confirmed (ResolveDriveVolume). When set, a different device
        // (or another mount point) at the letter when the format starts is refused.
        std::optional<VolumeIdentity> volume;
        // Called before each stage begins, with the target, the file system being made and
        // whether the format is a full one: what it records (on disk when it returns) lets
        // the next start say how a format that was killed left the volume.
        std::function<void(Stage stage, const Target& target, const std::string& fileSystem,
                           bool full)>
            onStage;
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
    // SHFMT_ERROR on failure, SHFMT_CANCEL when stopped, else 0. A stop before the first
    // write mounts the old file system again; a stop during the zeros ends them at a block
    // boundary and still creates and mounts an empty file system, since the old contents
    // are partly gone; a running mkfs is always let finish. A device that is gone or is
    // another disk by the time it is claimed gets nothing: no write, no mkfs, no mount.
    LONG Format(const Request& request);

    const Target& GetTarget() const { return target_; }
    // Why the format was refused or failed; after a stop, how the volume was left
    // ("stopped while mkfs.ext4 was running; ...").
    const std::string& ErrorText() const { return error_; }
    // Whether the last Inspect() refused only for want of root: every check of the volume
    // itself passed.
    bool RefusedForRoot() const { return refusedForRoot_; }

    // Unmounts target.mountPoint (a FUSE mount through fusermount when the kernel
    // refuses); the error says why not. onWait as in Request.
    static tl::expected<void, std::string> UnmountTarget(const Target& target,
                                                         const std::function<void()>& onWait);
    // Mounts target.device at target.mountPoint as fileSystem, with the generic flags of
    // the old mount (ro, nosuid, ...) or through the file system's FUSE program, and waits
    // until the mount shows; the error says why not. onLog receives the tool's output. The
    // file system the mount had gets its own options (fsOptions) back too; if it refuses
    // them, it is mounted without them and onLog says so.
    static tl::expected<void, std::string>
    MountTarget(const Target& target, const std::string& fileSystem,
                const std::function<void()>& onWait,
                const std::function<void(const std::string&)>& onLog);

    // Whether the formatter can create this file system here (table entry and mkfs tool);
    // the error says what is missing.
    static tl::expected<void, std::string> CanCreate(const std::string& fileSystem);
    // Formatting needs root; checked before anything is touched.
    static bool RunningAsRoot();

private:
    LONG Refuse(const std::string& why);
    LONG CheckArguments(const Request& request);
    bool TrialMkfs(const std::string& fileSystem, const std::string& label);
    LONG Fail(const std::string& why);
    void Log(const std::string& line) const;
    bool StopWanted() const;
    LONG Stopped(const std::string& how);
    bool LetterStillMapsHere();
    enum class ZeroResult { Done, Stopped, Failed };
    ZeroResult WriteZeros(ClaimedDevice& device);
    bool MakeFileSystem(const std::string& fileSystem, const std::string& label,
                        ClaimedDevice& device);
    bool MountAgain(const std::string& fileSystem);
    void EnterStage(Stage stage) const;

    // What the zeros leave for the end of a format to report once the new file system is
    // mounted: SHFMT_CANCEL (stopped) or SHFMT_ERROR (failed) with its text, or 0.
    struct Pending {
        LONG result = 0;
        std::string outcome;
    };
    // The steps of Format after Check, in order. Each returns 0 to go on, else what Format
    // returns, with the volume left as ErrorText() says.
    LONG UnmountStep();
    LONG ClaimStep(ClaimedDevice& device);
    Pending ZerosStep(ClaimedDevice& device);
    LONG MkfsStep(ClaimedDevice& device, const Pending& pending);
    LONG RemountStep(ClaimedDevice& device, const Pending& pending);
    // The old file system mounted again after the volume was unmounted for nothing.
    bool MountOld();
    // SHFMT_ERROR with ErrorText() kept as it was, after mounting the old file system again.
    LONG FailAndMountOld();

    char letter_;
    Target target_;
    dev_t mountDev_ = 0; // st_dev of the mount point's files
    // What Check() settled: the file system and label mkfs gets.
    std::string fileSystem_, label_;
    std::string error_;
    bool refusedForRoot_ = false;
    const Request* request_ = nullptr;
    std::uint64_t zeroed_ = 0; // bytes of zeros written by the last WriteZeros
};
