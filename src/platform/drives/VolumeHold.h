// Holds the volume of a drive for the length of a wipe: its root folder, opened once and
// checked to be the root of the confirmed mounted file system. While the hold lives, every
// path of that drive ("D:\0A1B2C3D.TMP") is resolved from the open folder, as openat would
// resolve it, never by looking the letter up again. A volume that leaves its mount point
// (a lazy unmount, a re-pointed link, another volume mounted over it) can then not turn a
// create, a delete or a flush into one on somebody else's file system: the wipe's own files
// are still created, found and deleted on the volume they belong to.
#pragma once

#include "platform/util/UniqueFd.h"
#include "platform/drives/VolumeIdentity.h"

#include <optional>
#include <string>

class VolumeHold {
public:
    // Opens and checks the volume's root; Held() tells whether that succeeded.
    explicit VolumeHold(const VolumeIdentity& volume);
    ~VolumeHold();
    VolumeHold(const VolumeHold&) = delete;
    VolumeHold& operator=(const VolumeHold&) = delete;

    bool Held() const { return root_.Valid(); }
    // Why the volume could not be held.
    const std::string& Problem() const { return problem_; }

    // The path of a held drive's path (rest: "\NAME" after "D:"), starting at the held
    // folder; nullopt when the letter is not held.
    static std::optional<std::string> ResolveHeld(char letter, const std::string& rest);

private:
    VolumeIdentity volume_;
    UniqueFd root_;
    std::string problem_;
};
