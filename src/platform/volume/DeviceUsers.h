// Who uses a block device, as /proc tells it: the processes that hold it open, and the FUSE
// daemon behind a mount whose mount-table entry names no trustworthy device.
#pragma once

#include <string>
#include <sys/types.h>

// Whether a process other than this one holds the block device (its st_rdev) open.
bool DeviceHeldOpen(dev_t device);

// The block device that the FUSE daemon serving mountPoint holds open: a process run by
// root whose command line names mountPoint and a block device it holds open. Empty unless
// exactly one process fits.
std::string FuseDaemonDevice(const std::string& mountPoint);
