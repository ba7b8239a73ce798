// A letter's volume is read from one snapshot of the mount table, so the mount point and
// the device always describe the same mount.
#include "platform/drives/VolumeIdentity.h"

#include "platform/drives/DriveMap.h"
#include "platform/drives/MountTable.h"

#include <cctype>
#include <sys/stat.h>

std::optional<VolumeIdentity> ResolveDriveVolume(char letter) {
    const MountTable mounts = MountTable::Load();
    const DriveMap map = DriveMap::Current(mounts);
    const DriveMapping* drive = map.Find(letter);
    if (!drive) {
        return std::nullopt;
    }
    std::string mountPoint;
    const MountEntry* entry = map.MountOf(*drive, mounts, &mountPoint);
    if (!entry) {
        return std::nullopt;
    }
    VolumeIdentity identity;
    identity.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    // The resolved target: the mount point itself (only test fixtures map a folder below).
    identity.mountPoint = mountPoint;
    if (const auto device = MountTable::BackingDevice(*entry)) {
        identity.device = *device;
        identity.blockDevice = true;
    } else {
        struct stat st {};
        if (::stat(mountPoint.c_str(), &st) != 0) {
            return std::nullopt;
        }
        identity.device = st.st_dev;
    }
    return identity;
}

bool SameVolumeMounted(const VolumeIdentity& identity) {
    const auto now = ResolveDriveVolume(identity.letter);
    return now && *now == identity;
}
