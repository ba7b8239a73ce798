// The volumes that are never formatted: the system's (root, boot, EFI, /usr, /var), the
// one holding this program, and the homes of the user and of whoever ran the program
// through sudo or pkexec. Each is compared by the file system its folder is on and by the
// device behind the mount that holds it, so that a btrfs subvolume or a bind mount of a
// protected folder still counts as its volume.
#pragma once

#include "platform/drives/MountTable.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class ProtectedVolumes {
public:
    // The protected folders as they are now, each placed in mounts.
    static ProtectedVolumes Find(const MountTable& mounts);

    // What a mount is ("the root file system" ...) when it shows a protected volume: the
    // files at its mount point carry st_dev fileDev, and the mount table gives it devno.
    // nullopt when it shows none.
    std::optional<std::string> Mount(dev_t fileDev, dev_t devno) const;
    // What the block device (its st_rdev) holds when it holds a protected volume; nullopt
    // when it holds none.
    std::optional<std::string> Device(dev_t device) const;

private:
    struct Volume {
        dev_t fileDev = 0;                // st_dev of the protected folder
        std::optional<dev_t> holderDevno; // devno of the mount that holds the folder
        std::optional<dev_t> device;      // the block device behind that mount
        std::string what;
    };
    std::vector<Volume> volumes_;
};
