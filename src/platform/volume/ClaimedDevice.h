// A volume's block device taken for raw writes once its file system is unmounted: opened
// once, for writing and exclusively (the kernel refuses that while anything mounts or
// claims the device), and checked on that descriptor against the device that was
// confirmed, so that writes meant for the volume can never reach a disk that took over its
// path or number (a loop or USB device number is handed on; the disk sequence number
// tells them apart).
#pragma once

#include "platform/util/UniqueFd.h"

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

class ClaimedDevice {
public:
    struct Expected {
        std::string path;               // the device node: opened, and named in messages
        dev_t device = 0;               // its confirmed st_rdev
        std::uint64_t diskSequence = 0; // its confirmed disk sequence number; 0: none known
    };
    // Why the device is not (or no longer) held: callers leave a device that is gone or
    // changed unmounted, whatever answers to it now, and may mount one that failed again.
    enum class Status {
        Gone,    // no such device any more, or no medium (a detached loop device)
        Changed, // another disk answers to the device now
        Failed,  // it could not be opened (still in use, or an error)
    };
    struct Lost {
        Status status = Status::Failed;
        std::string text; // why, naming the device
    };

    // An unclaimed device: nothing open.
    ClaimedDevice() = default;
    ClaimedDevice(ClaimedDevice&&) noexcept = default;
    ClaimedDevice& operator=(ClaimedDevice&&) noexcept = default;

    // Opens expected.path read-write, exclusive and close-on-exec through the system-call
    // seam, trying again while something still holds the device (a FUSE daemon lets go of
    // it some time after its unmount) until timeout, calling onWait between tries; then
    // Check(). Nothing stays open on failure.
    static tl::expected<ClaimedDevice, Lost> Claim(const Expected& expected,
                                                   std::chrono::milliseconds timeout,
                                                   const std::function<void()>& onWait = {});
    // The descriptor is still on the confirmed device, and the device still has a medium;
    // when not, the device is closed.
    tl::expected<void, Lost> Check();
    // Gives up the exclusive claim, so that a tool can open the device, but keeps it open
    // (reopened through this descriptor: the same device whatever its path names now), so
    // that its number cannot pass to another disk while the tool works. The error says why
    // it cannot be reopened.
    tl::expected<void, std::string> ShareWithTool();
    // Closes the device.
    void Release() { fd_.Reset(); }

    int Fd() const { return fd_.Get(); }
    // Bytes, as read at the last Check().
    std::uint64_t Size() const { return size_; }

private:
    // Closes the device and says why it is not held.
    tl::unexpected<Lost> Lose(Status status, std::string text);

    Expected expected_;
    UniqueFd fd_;
    std::uint64_t size_ = 0;
};
