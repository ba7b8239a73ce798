/*
 * Takes a volume's block device for raw writing after its unmount, and keeps checking that the
 * descriptor still leads to the confirmed device. Claim waits until no process holds the device
 * and an exclusive open succeeds, then runs Check. Check compares the descriptor's device number,
 * medium size and disk sequence with Expected, and records the size. Every failure goes through
 * Lose, which closes the descriptor before reporting. ShareWithTool swaps the exclusive descriptor
 * for a shared one reopened through /proc.
 */
#include "platform/volume/ClaimedDevice.h"

#include "platform/drives/VolumeIdentity.h"
#include "platform/util/SystemCalls.h"
#include "platform/volume/DeviceUsers.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Errors that say the device node leads to no device (any more).
bool NoDevice(int error) {
    // ENOMEDIUM counts as no device too, since Gone covers a device node that is left with no
    // medium.
    return error == ENOENT || error == ENXIO || error == ENODEV || error == ENOMEDIUM;
}

} // namespace

tl::unexpected<ClaimedDevice::Lost> ClaimedDevice::Lose(Status status, std::string text) {
    // Resetting first means every failure path leaves nothing open, whether or not anything had
    // been opened yet.
    fd_.Reset();
    return tl::unexpected(Lost{status, std::move(text)});
}

tl::expected<ClaimedDevice, ClaimedDevice::Lost>
ClaimedDevice::Claim(const Expected& expected, std::chrono::milliseconds timeout,
                     const std::function<void()>& onWait) {
    ClaimedDevice claimed;
    claimed.expected_ = expected;
    const std::string& path = expected.path;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // A process that still holds it (a FUSE daemon on its way out) may be writing back.
        if (!DeviceHeldOpen(expected.device)) {
            // O_EXCL on a block device makes the kernel refuse the open with EBUSY while the
            // device is mounted or claimed; the loop waits that out and fails at once on any other
            // error.
            const int fd = SystemCalls().Open(path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC, 0);
            if (fd >= 0) {
                claimed.fd_.Reset(fd);
                // Check has already closed the descriptor through Lose when it fails, so its error
                // is passed on as it is.
                if (auto checked = claimed.Check(); !checked) {
                    return tl::unexpected(std::move(checked.error()));
                }
                return claimed;
            }
            const int error = errno;
            if (NoDevice(error)) {
                return claimed.Lose(Status::Gone,
                                    "the device " + path + " is gone (detached or removed)");
            }
            if (error != EBUSY) {
                return claimed.Lose(Status::Failed,
                                    "cannot open " + path + ": " + std::strerror(error));
            }
        }
        // The deadline is checked after an attempt, so even a zero timeout tries one open when
        // nothing holds the device.
        if (Clock::now() > deadline) {
            return claimed.Lose(Status::Failed, path + " is still in use after the unmount");
        }
        if (onWait) {
            onWait();
        }
        // Tries are 100 ms apart, so a one-second timeout allows about ten of them.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

tl::expected<void, ClaimedDevice::Lost> ClaimedDevice::Check() {
    const std::string& path = expected_.path;
    if (!fd_) {
        return Lose(Status::Failed, path + " is not open");
    }
    const std::string changed = "the device " + path +
                                " is no longer the volume you confirmed (another disk has "
                                "taken its place)";
    struct stat st {};
    if (SystemCalls().Fstat(fd_.Get(), &st) != 0) {
        return Lose(Status::Failed, "cannot examine " + path + ": " + std::strerror(errno));
    }
    // The comparison is made on the open descriptor, not the path, so a node that was recreated or
    // renamed since cannot mislead it.
    if (!S_ISBLK(st.st_mode) || st.st_rdev != expected_.device) {
        return Lose(Status::Changed, changed);
    }
    std::uint64_t size = 0;
    // When the size query fails because the device is gone, size stays 0, and the next check
    // reports Gone rather than Failed.
    if (::ioctl(fd_.Get(), BLKGETSIZE64, &size) != 0 && !NoDevice(errno)) {
        return Lose(Status::Failed,
                    "cannot read the size of " + path + ": " + std::strerror(errno));
    }
    if (size == 0) {
        return Lose(Status::Gone, "the device " + path + " is gone (detached or removed)");
    }
    // A sequence of 0 means none was known, and the comparison is skipped; device numbers alone
    // cannot tell a reused loop or USB number from the confirmed disk.
    if (expected_.diskSequence != 0 &&
        DiskSequenceOfOpenDevice(fd_.Get()) != expected_.diskSequence) {
        return Lose(Status::Changed, changed);
    }
    // The size is stored only after every check passed, so Size() always reflects a confirmed
    // device.
    size_ = size;
    return {};
}

tl::expected<void, std::string> ClaimedDevice::ShareWithTool() {
    // /proc/self/fd/N leads to the file this descriptor has open, not to what the device
    // path names by now.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
    // This open has no O_EXCL, so the tool can open the device as well.
    const int shared = SystemCalls().Open(self.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (shared < 0) {
        return tl::unexpected("cannot reopen " + expected_.path + ": " + std::strerror(errno));
    }
    // The new descriptor is held before the old one closes, so the device is never left unopened;
    // if the reopen fails, the exclusive descriptor stays in place.
    fd_.Reset(shared); // the exclusive descriptor closes only now
    return {};
}
