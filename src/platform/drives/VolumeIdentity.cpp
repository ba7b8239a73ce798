// A letter's volume is read from one snapshot of the mount table, so the mount point and
// the device always describe the same mount.
#include "platform/drives/VolumeIdentity.h"

#include "platform/drives/DriveMap.h"
#include "platform/drives/MountTable.h"

#include <cctype>
#include <fstream>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

namespace {

// First line of a sysfs attribute as a number; 0 when it is missing or not a number.
std::uint64_t ReadNumber(const std::string& path) {
    std::ifstream in(path);
    std::uint64_t value = 0;
    if (!(in >> value)) {
        return 0;
    }
    return value;
}

} // namespace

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
    identity.fileSystem = entry->fileSystem;
    if (const auto device = MountTable::BackingDevice(*entry)) {
        identity.device = *device;
        identity.blockDevice = true;
        identity.diskSequence = DiskSequence(*device);
        if (entry->source.rfind("/dev/", 0) == 0) {
            identity.devicePath = entry->source;
            identity.uuid = MountTable::Uuid(entry->source);
            identity.label = MountTable::Label(entry->source, mountPoint);
        }
        identity.model = MountTable::DiskModel(*device);
        identity.sizeBytes = MountTable::DeviceBytes(*device);
    } else {
        struct stat st {};
        if (::stat(mountPoint.c_str(), &st) != 0) {
            return std::nullopt;
        }
        identity.device = st.st_dev;
    }
    if (identity.sizeBytes == 0) {
        struct statvfs fs {};
        if (::statvfs(mountPoint.c_str(), &fs) == 0) {
            identity.sizeBytes = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
        }
    }
    return identity;
}

bool SameVolume(const VolumeIdentity& a, const VolumeIdentity& b) {
    return a.letter == b.letter && a.mountPoint == b.mountPoint && a.device == b.device &&
           a.blockDevice == b.blockDevice && a.diskSequence == b.diskSequence &&
           (a.uuid.empty() || b.uuid.empty() || a.uuid == b.uuid);
}

bool SameVolumeMounted(const VolumeIdentity& identity) {
    const auto now = ResolveDriveVolume(identity.letter);
    return now && SameVolume(*now, identity);
}

std::optional<VolumeIdentity> ReformattedVolume(const VolumeIdentity& identity) {
    auto now = ResolveDriveVolume(identity.letter);
    if (!now || now->mountPoint != identity.mountPoint || now->device != identity.device ||
        now->blockDevice != identity.blockDevice || now->diskSequence != identity.diskSequence) {
        return std::nullopt;
    }
    return now;
}

bool OnVolume(dev_t fileDevice, const VolumeIdentity& volume) {
    struct stat root {};
    if (fileDevice == volume.device ||
        (::stat(volume.mountPoint.c_str(), &root) == 0 && root.st_dev == fileDevice)) {
        return true;
    }
    // A btrfs subvolume's files carry a device number of their own: by the mount's device.
    const MountTable mounts = MountTable::Load();
    const MountEntry* entry = mounts.FindDevno(fileDevice);
    const auto device = entry ? MountTable::BackingDevice(*entry) : std::nullopt;
    return volume.blockDevice && device && *device == volume.device;
}

std::uint64_t DiskSequence(dev_t device) {
    const std::string folder =
        "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    // A partition's folder sits in its disk's and has no sequence number of its own.
    struct stat st {};
    const bool partition = ::stat((folder + "/partition").c_str(), &st) == 0;
    return ReadNumber(folder + (partition ? "/../diskseq" : "/diskseq"));
}

std::uint64_t DiskSequenceOfOpenDevice(int fd) {
    std::uint64_t sequence = 0;
    if (::ioctl(fd, BLKGETDISKSEQ, &sequence) != 0) {
        return 0; // a kernel without disk sequence numbers
    }
    return sequence;
}
