// Drive letters -> mounted file systems. The map is read afresh for every question, so a
// test or a user that edits dosdevices/ or mounts a volume is seen at once.
//
// Automatic letters are kept in a small record, <config dir>/drive-letters, one line
// "D 7:3" (letter, block device major:minor) per lettered volume. A volume that has a
// letter keeps it for as long as it is mounted: a new mount takes the lowest letter that no
// mounted volume holds, whatever its mount point sorts as, so it can never move a letter
// that a running operation resolved. Letters of volumes no longer mounted are freed. The
// record is keyed by the block device because that is what a mount point cannot fake and
// what survives remounting elsewhere; it is a cache of assignments, never trusted for
// anything but the choice of letter (a line naming a device that is not mounted is
// dropped). When the record cannot be written the assignments are kept for the life of
// the process.
#pragma once

#include "platform/drives/MountTable.h"

#include <optional>
#include <string>
#include <vector>

struct DriveMapping {
    char letter = 0;    // upper case
    std::string target; // mount point or folder, as mapped
};

class DriveMap {
public:
    // <config dir>/dosdevices/ when that folder exists (then it is the whole map), else
    // C: = / and D:..Z: the other mounted block-device file systems: one letter for each
    // device (not the root's), given to its first mount that is a directory; bind mounts
    // of a volume already lettered, and of the root's device, get none.
    static DriveMap Current();
    static DriveMap Current(const MountTable& mounts);

    bool Explicit() const { return explicit_; }
    const std::vector<DriveMapping>& Drives() const { return drives_; } // letter order
    const DriveMapping* Find(char letter) const;

    // The mounted file system a drive names: the visible mount whose mount point is the
    // drive's target (links resolved). Null when the drive has no medium: the target does
    // not exist (a link to nowhere, a mount folder removed at unmount) or is a folder that
    // is no mount point (a mount folder left behind) - writing there would land on the
    // file system below. canonicalTarget receives the resolved target.
    const MountEntry* MountOf(const DriveMapping& drive, const MountTable& mounts,
                              std::string* canonicalTarget = nullptr) const;
    bool HasMedium(const DriveMapping& drive, const MountTable& mounts) const {
        return MountOf(drive, mounts) != nullptr;
    }

private:
    bool explicit_ = false;
    std::vector<DriveMapping> drives_;
};

// Tests: lets a mapped folder that is no mount point stand as a drive on the file system
// it lives on (the fixtures map throw-away folders). Off unless a test turns it on.
void SetFolderDrivesForTests(bool allowed);

// Splits "D:\A\B" into 'D' and "\A\B"; false for a path without a drive letter.
bool SplitDrivePath(const std::string& path, char& letter, std::string& rest);

// The mount point (or folder) a letter maps to; nullopt when it maps nowhere.
std::optional<std::string> DriveMountPoint(char letter);
// "D:\A\B.TMP" -> "/mnt/d/A/B.TMP"; other paths unchanged; nullopt for an unmapped letter.
std::optional<std::string> TranslatePath(const std::string& windowsPath);

// target + rest, with backslashes turned into slashes: ("/mnt/d", "\\A\\B") -> "/mnt/d/A/B".
std::string JoinDrivePath(const std::string& target, const std::string& rest);
