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
    // The file system's UUID, empty where it cannot be read. Another volume put in the
    // place of this one can get the same device number (a USB stick swapped); its UUID
    // tells them apart. A new file system made on the volume has a new one.
    std::string uuid;

    // What a confirmation names besides the letter, read with the identity; never compared.
    std::string devicePath; // "/dev/sdb1", empty without a block device
    std::string label;
    std::string fileSystem;      // as the mount table names it
    std::string model;           // of the disk, where the kernel tells it
    std::uint64_t sizeBytes = 0; // of the device, else of the file system; 0 when unknown
};

// The volume mounted at the letter's target now; nullopt when the letter maps nowhere or
// its target is not the mount point of a mounted file system.
std::optional<VolumeIdentity> ResolveDriveVolume(char letter);
// Whether a and b name the same volume: same letter, mount point, device and disk sequence
// number, and the same UUID where both are known.
bool SameVolume(const VolumeIdentity& a, const VolumeIdentity& b);
// Whether the volume of identity is still mounted at its mount point, and the letter still
// maps there.
bool SameVolumeMounted(const VolumeIdentity& identity);
// The kernel's sequence number of the disk behind a block device (a partition: its disk's),
// new each time a disk appears or a loop device is attached, never reused while the
// system runs; 0 when the kernel keeps none. By device number (sysfs), or on a descriptor
// open on the device (BLKGETDISKSEQ).
std::uint64_t DiskSequence(dev_t device);
std::uint64_t DiskSequenceOfOpenDevice(int fd);
// The volume of identity after a new file system was made on it: what is mounted at the
// letter now, when it is the same device (and disk) at the same place (with its new UUID
// and label);
// nullopt when it is not.
std::optional<VolumeIdentity> ReformattedVolume(const VolumeIdentity& identity);
// Whether files whose st_dev is fileDevice live on the volume (a folder on it, or on a
// subvolume of its file system).
bool OnVolume(dev_t fileDevice, const VolumeIdentity& volume);
