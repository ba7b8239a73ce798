// Drive letters -> folders. The map is read afresh for every question, so a test or a
// user that edits dosdevices/ or mounts a volume is seen at once.
#pragma once

#include "platform/volume/MountTable.h"
#include "platform/Win32Types.h"

#include <string>
#include <vector>

struct DriveMapping {
    char letter = 0;    // upper case
    std::string target; // mount point or folder, as mapped
};

class DriveMap {
public:
    // <config dir>/dosdevices/ when that folder exists (then it is the whole map), else
    // C: = / and D:..Z: the other mounted block-device file systems by mount point.
    static DriveMap Current();
    static DriveMap Current(const MountTable& mounts);

    bool Explicit() const { return explicit_; }
    const std::vector<DriveMapping>& Drives() const { return drives_; } // letter order
    const DriveMapping* Find(char letter) const;

    // Whether the drive has a medium. A mapped target has one when it is a directory
    // that is mounted, or a plain folder. It has none when it does not exist (a link to
    // nowhere, or a mount folder removed at unmount as desktops do) or when it is a
    // mount point named in fstab whose volume is not mounted now: writing there would
    // land on the file system below.
    bool HasMedium(const DriveMapping& drive, const MountTable& mounts) const;

private:
    bool explicit_ = false;
    std::vector<DriveMapping> drives_;
};

// Splits "D:\A\B" into 'D' and "\A\B"; false for a path without a drive letter.
bool SplitDrivePath(const std::string& path, char& letter, std::string& rest);

// The POSIX path for a path given to a file call. Returns ERROR_SUCCESS; for an unmapped
// letter ERROR_INVALID_DRIVE when the path is the drive itself ("Q:", "Q:\"), else
// ERROR_PATH_NOT_FOUND; ERROR_NOT_READY when the drive has no medium. Paths without a
// drive letter pass through unchanged.
DWORD ResolveWindowsPath(const std::string& path, std::string& posixPath);
