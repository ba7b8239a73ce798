/*
 * Lists the mapped letters by pairing the drive map with the mount table, then adds each mounted
 * drive's file system, device, label and size.
 */
#include "platform/drives/DriveList.h"

#include "platform/drives/DriveMap.h"
#include "platform/drives/MountTable.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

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
            info.label = MountTable::Label(info.device, info.mountPoint);
            struct stat st {};
            // The size comes from the block device when the device path is a block special file.
            // Otherwise it is statvfs on the mount point, as blocks times fragment size. A drive
            // that is not mounted keeps 0.
            if (!info.device.empty() && stat(info.device.c_str(), &st) == 0 &&
                S_ISBLK(st.st_mode)) {
                info.sizeBytes = MountTable::DeviceBytes(st.st_rdev);
            }
            struct statvfs vfs {};
            if (info.sizeBytes == 0 && statvfs(info.mountPoint.c_str(), &vfs) == 0) {
                info.sizeBytes = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
            }
        }
        result.push_back(std::move(info));
    }
    return result;
}
