/*
 * Wraps a libmount monitor on the kernel mount table and exposes a descriptor to poll; TakeChanges
 * drains pending events once that descriptor is readable. Open enables kernel watching before it
 * asks for the descriptor, and drops the monitor on either failure.
 */
#include "platform/drives/MountMonitor.h"

#include <libmount/libmount.h>

#include <cerrno>
#include <cstring>

tl::expected<std::unique_ptr<MountMonitor>, std::string> MountMonitor::Open() {
    libmnt_monitor* monitor = mnt_new_monitor();
    if (!monitor) {
        return tl::make_unexpected(std::string("cannot make a mount monitor"));
    }
    // libmount reports failures as negative errno values, hence strerror(-rc).
    if (const int rc = mnt_monitor_enable_kernel(monitor, 1); rc < 0) {
        mnt_unref_monitor(monitor);
        return tl::make_unexpected(std::string("cannot watch the mount table: ") +
                                   std::strerror(-rc));
    }
    const int fd = mnt_monitor_get_fd(monitor);
    if (fd < 0) {
        mnt_unref_monitor(monitor);
        return tl::make_unexpected(std::string("cannot watch the mount table: ") +
                                   std::strerror(-fd));
    }
    return std::unique_ptr<MountMonitor>(new MountMonitor(monitor, fd));
}

MountMonitor::~MountMonitor() {
    mnt_unref_monitor(monitor_); // closes fd_
}

bool MountMonitor::TakeChanges() {
    bool changed = false;
    const char* file = nullptr;
    int type = 0;
    // 0: a change was taken; 1: none left; negative: an error (treated as a change, so the
    // table is read again rather than missed).
    for (;;) {
        const int rc = mnt_monitor_next_change(monitor_, &file, &type);
        if (rc == 1) {
            break;
        }
        changed = true;
        if (rc < 0) {
            // On an error the monitor's pending events are cleared and the loop stops, so a
            // failing call is not retried forever.
            mnt_monitor_event_cleanup(monitor_);
            break;
        }
    }
    return changed;
}
