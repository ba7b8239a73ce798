#include "platform/drives/VolumeHold.h"

#include "platform/drives/MountTable.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/stat.h>

namespace {

// Held folders by letter (index 0 = A:); -1 when the letter is not held.
std::mutex HeldMutex;
int HeldRoots[26] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                     -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

int LetterIndex(char letter) {
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    return upper >= 'A' && upper <= 'Z' ? upper - 'A' : -1;
}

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

VolumeHold::VolumeHold(const VolumeIdentity& volume) : volume_(volume) {
    const int index = LetterIndex(volume.letter);
    if (index < 0) {
        problem_ = "no drive letter";
        return;
    }
    UniqueFd root(
        ::open(volume.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) {
        problem_ = "cannot open " + volume.mountPoint + ": " + std::strerror(errno);
        return;
    }
    // What was opened must be the root of the very file system confirmed: the mount seen
    // at that place, with the confirmed device behind it.
    struct stat st {};
    const MountTable mounts = MountTable::Load();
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
        return;
    }
    std::lock_guard<std::mutex> lock(HeldMutex);
    if (HeldRoots[index] >= 0) {
        problem_ = "drive " + std::string(1, volume.letter) + ": is held by another operation";
        return;
    }
    root_ = std::move(root);
    HeldRoots[index] = root_.Get();
}

VolumeHold::~VolumeHold() {
    if (root_) {
        std::lock_guard<std::mutex> lock(HeldMutex);
        HeldRoots[LetterIndex(volume_.letter)] = -1;
    }
}

std::optional<std::string> VolumeHold::ResolveHeld(char letter, const std::string& rest) {
    const int index = LetterIndex(letter);
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(HeldMutex);
        fd = index >= 0 ? HeldRoots[index] : -1;
    }
    if (fd < 0) {
        return std::nullopt;
    }
    // The descriptor's link in /proc leads the kernel to the held folder itself (also when
    // it has been unmounted lazily or covered by another mount); the rest is resolved from
    // there, so an O_NOFOLLOW open, an unlink or a stat of "<link>/NAME" acts as its *at()
    // call on the folder would.
    std::string tail = rest;
    std::replace(tail.begin(), tail.end(), '\\', '/');
    tail.erase(0, std::min(tail.find_first_not_of('/'), tail.size()));
    return "/proc/self/fd/" + std::to_string(fd) + "/" + tail;
}
