#include "platform/drives/VolumeHold.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>

namespace {

// The kernel's ID of the mount an open file lies on (mnt_id in /proc/self/fdinfo); -1
// when it cannot be read.
int MountIdOf(int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    while (info >> key) {
        if (key == "mnt_id:") {
            int id = -1;
            return info >> id ? id : -1;
        }
    }
    return -1;
}

} // namespace

VolumeHold::VolumeHold(const VolumeIdentity& volume, const MountTable& mounts) {
    Take(volume, mounts);
}

bool VolumeHold::Take(const VolumeIdentity& volume, const MountTable& mounts) {
    root_.Reset();
    problem_.clear();
    UniqueFd root(
        ::open(volume.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) {
        problem_ = "cannot open " + volume.mountPoint + ": " + std::strerror(errno);
        return false;
    }
    // What was opened must be the root of the very file system confirmed: the mount seen
    // at that place, with the confirmed device behind it.
    struct stat st {};
    const MountEntry* entry = mounts.FindTarget(volume.mountPoint);
    // By the mount the folder lies on: btrfs gives the files of a subvolume (the top one
    // too) a device number of their own, not the one the mount table shows.
    const int mountId = MountIdOf(root.Get());
    bool same = entry && ::fstat(root.Get(), &st) == 0 &&
                (mountId >= 0 ? mountId == entry->id : st.st_dev == entry->devno);
    if (same) {
        const auto device = MountTable::BackingDevice(*entry);
        same = volume.blockDevice ? device && *device == volume.device : st.st_dev == volume.device;
    }
    if (!same) {
        problem_ = "the volume you confirmed is no longer mounted at " + volume.mountPoint;
        return false;
    }
    root_ = std::move(root);
    return true;
}

std::string VolumeHold::RootPath() const {
    return Held() ? "/proc/self/fd/" + std::to_string(root_.Get()) + "/" : std::string();
}
