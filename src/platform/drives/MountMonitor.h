// Tells when the kernel's mount table changes (a volume mounted or unmounted), through
// libmount's monitor: a descriptor that becomes readable on a change, for a front end's
// event loop. It says only that something changed; the table is read again by whoever
// needs it.
#pragma once

#include <memory>
#include <string>
#include <tl/expected.hpp>

struct libmnt_monitor;

class MountMonitor {
public:
    // Why not when the kernel's table cannot be watched.
    static tl::expected<std::unique_ptr<MountMonitor>, std::string> Open();
    ~MountMonitor();
    MountMonitor(const MountMonitor&) = delete;
    MountMonitor& operator=(const MountMonitor&) = delete;

    // Readable when the table changed; owned by the monitor.
    int Fd() const { return fd_; }
    // Takes every pending change; whether there was one.
    bool TakeChanges();

private:
    MountMonitor(libmnt_monitor* monitor, int fd) : monitor_(monitor), fd_(fd) {}

    libmnt_monitor* monitor_;
    int fd_;
};
