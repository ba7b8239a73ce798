// Who uses a block device, as /proc tells it: the processes that hold it open, and the FUSE
// daemon behind a mount whose mount-table entry names no trustworthy device.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Whether a process other than this one holds the block device (its st_rdev) open.
bool DeviceHeldOpen(dev_t device);

// The block device that the FUSE daemon serving mountPoint holds open: a process run by
// root whose command line names mountPoint and a block device it holds open. Empty unless
// exactly one process fits.
std::string FuseDaemonDevice(const std::string& mountPoint);

// A process that uses a mounted file system.
struct FileSystemUser {
    pid_t pid = 0;
    std::string name; // its command name (comm)
};
// The processes other than this one that keep the file system whose files carry st_dev
// fileDevice busy: a file open on it, a working or root folder on it, a file of it mapped
// into memory. Any of them makes an unmount fail (EBUSY). In process-id order.
std::vector<FileSystemUser> FileSystemUsers(dev_t fileDevice);
// "1234 (less), 5678 (bash)"
std::string FileSystemUsersText(const std::vector<FileSystemUser>& users);
