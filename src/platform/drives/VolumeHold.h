// Holds the volume of a drive for the length of a wipe: its root folder, opened once and
// checked to be the root of the confirmed mounted file system. Whoever is handed RootPath
// reaches the volume through the open folder, as openat would, never by looking the letter
// up again. A volume that leaves its mount point (a lazy unmount, a re-pointed link,
// another volume mounted over it) can then not turn a create, a delete or a flush into one
// on somebody else's file system: the wipe's own files are still created, found and
// deleted on the volume they belong to.
#pragma once

#include "platform/drives/MountTable.h"
#include "platform/drives/VolumeIdentity.h"
#include "platform/util/UniqueFd.h"

#include <string>

class VolumeHold {
public:
    // Opens the volume's root and checks it against mounts (a snapshot taken for the
    // operation); Held() tells whether that succeeded.
    VolumeHold(const VolumeIdentity& volume, const MountTable& mounts);
    VolumeHold(const VolumeHold&) = delete;
    VolumeHold& operator=(const VolumeHold&) = delete;

    bool Held() const { return root_.Valid(); }
    // Lets go of the volume (so that it can be unmounted), and takes it again: the same
    // checks as at construction, against mounts. RootPath() changes with a new hold.
    void Release() { root_.Reset(); }
    bool Take(const VolumeIdentity& volume, const MountTable& mounts);
    // The held folder's descriptor; -1 when not held.
    int Fd() const { return root_.Get(); }
    // Why the volume could not be held.
    const std::string& Problem() const { return problem_; }

    // The held folder as a path ("/proc/self/fd/N/", valid while the hold lives): the
    // descriptor's link leads the kernel to the folder itself, also when it has been
    // unmounted lazily or covered by another mount, so an O_NOFOLLOW open, an unlink or a
    // stat of RootPath() + "NAME" acts as its *at() call on the folder would. Empty when
    // not held.
    std::string RootPath() const;
    // The held folder's descriptor, -1 when not held; owned by the hold.
    int RootFd() const { return root_.Get(); }

private:
    UniqueFd root_;
    std::string problem_;
};
