// Which volume a drive letter names, resolved once and held for the length of an
// operation: the mount point and the device behind it. A letter is looked up again only to
// ask whether the same volume is still there; a different device mounted at the same
// place is another volume, and nothing meant for the first may touch it.
#pragma once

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

    bool operator==(const VolumeIdentity&) const = default;
};

// The volume mounted at the letter's target now; nullopt when the letter maps nowhere or
// its target is not the mount point of a mounted file system.
std::optional<VolumeIdentity> ResolveDriveVolume(char letter);
// Whether the volume of identity is still mounted at its mount point, and the letter still
// maps there.
bool SameVolumeMounted(const VolumeIdentity& identity);
