// Which volume a drive letter names, resolved once and held for the length of an
// operation: the mount point and the device behind it. A letter is looked up again only to
// ask whether the same volume is still there; a different device mounted at the same
// place is another volume, and nothing meant for the first may touch it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

struct VolumeIdentity {
    char letter = 0;        // upper case
    std::string mountPoint; // canonical path
    // The block device behind the file system when it has one (survives a new file system
    // made on it), else the st_dev of its files.
    dev_t device = 0;
    bool blockDevice = false;
    // The disk sequence number of that block device (DiskSequence), 0 when the kernel keeps
    // none: a loop or USB device number handed on to another disk has the same device but
    // another sequence number.
    std::uint64_t diskSequence = 0;

    bool operator==(const VolumeIdentity&) const = default;
};

// The volume mounted at the letter's target now; nullopt when the letter maps nowhere or
// its target is not the mount point of a mounted file system.
std::optional<VolumeIdentity> ResolveDriveVolume(char letter);
// Whether the volume of identity is still mounted at its mount point, and the letter still
// maps there.
bool SameVolumeMounted(const VolumeIdentity& identity);
// The kernel's sequence number of the disk behind a block device (a partition: its disk's),
// new each time a disk appears or a loop device is attached, never reused while the
// system runs; 0 when the kernel keeps none. By device number (sysfs), or on a descriptor
// open on the device (BLKGETDISKSEQ).
std::uint64_t DiskSequence(dev_t device);
std::uint64_t DiskSequenceOfOpenDevice(int fd);
