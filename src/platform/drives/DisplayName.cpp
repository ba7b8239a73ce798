/*
 * Builds the shell-style name of a drive from its label, falling back to the mount point's last
 * name and then to a fixed name.
 */
#include "platform/drives/DisplayName.h"

#include "platform/drives/DriveList.h"

#include <cctype>

namespace {

std::string DisplayName(char letter, const std::string& label, const std::string& mountPoint) {
    std::string name = label;
    if (name.empty()) {
        const auto slash = mountPoint.find_last_of('/');
        // Example: "/mnt/backup" gives "backup". Both "/" and a path ending in "/" leave the name
        // empty and so give "File System".
        if (mountPoint != "/" && slash != std::string::npos) {
            name = mountPoint.substr(slash + 1);
        }
        if (name.empty()) {
            name = "File System";
        }
    }
    return name + " (" + std::string(1, letter) + ":)";
}

} // namespace

std::string GetDriveDisplayName(char letter) {
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    for (const DriveInfo& info : ListDrives()) {
        if (info.letter == upper) {
            return DisplayName(upper, info.label, info.mountPoint);
        }
    }
    // A letter that is not mapped gives just the letter and colon, e.g. "Q:".
    return std::string(1, upper) + ":";
}

std::string GetDriveDisplayName(const VolumeIdentity& volume) {
    return DisplayName(volume.letter, volume.label, volume.mountPoint);
}
