#include "platform/drives/DisplayName.h"

#include "platform/drives/DriveList.h"

#include <cctype>

std::string GetDriveDisplayName(char letter) {
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    const std::string drive = std::string(1, upper) + ":";
    for (const DriveInfo& info : ListDrives()) {
        if (info.letter != upper) {
            continue;
        }
        std::string name = info.label;
        if (name.empty()) {
            const auto slash = info.mountPoint.find_last_of('/');
            if (info.mountPoint != "/" && slash != std::string::npos) {
                name = info.mountPoint.substr(slash + 1);
            }
            if (name.empty()) {
                name = "File System";
            }
        }
        return name + " (" + drive + ")";
    }
    return drive;
}
