// The display name of a drive, as the shell gives it: the volume label followed by the
// letter in parentheses ("BACKUP (D:)"); without a label, the mount point's last name, and
// "File System" for the root. The drive picker and every message of a run use it.
#pragma once

#include "platform/drives/VolumeIdentity.h"

#include <string>

std::string GetDriveDisplayName(char letter);
// The display name of the volume as it was read (the one a run confirmed).
std::string GetDriveDisplayName(const VolumeIdentity& volume);
