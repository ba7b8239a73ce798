#include "platform/drives/DriveList.h"

#include "platform/drives/DriveMap.h"
#include "platform/drives/MountTable.h"

std::vector<DriveInfo> ListDrives() {
    const MountTable mounts = MountTable::Load();
    const DriveMap map = DriveMap::Current(mounts);
    std::vector<DriveInfo> result;
    for (const DriveMapping& drive : map.Drives()) {
        DriveInfo info;
        info.letter = drive.letter;
        info.mountPoint = drive.target;
        const MountEntry* entry = map.MountOf(drive, mounts);
        info.mounted = entry != nullptr;
        if (entry) {
            info.fileSystem = entry->fileSystem;
            if (MountTable::BackingDevice(*entry)) {
                info.device = entry->source.rfind("/dev/", 0) == 0 ? entry->source : "";
            }
            info.label = MountTable::Label(info.device);
        }
        result.push_back(std::move(info));
    }
    return result;
}
