#include "session/FreeExtentStage.h"

#include "platform/drives/FileSystemFacts.h"
#include "platform/drives/MountTable.h"
#include "platform/drives/VolumeHold.h"
#include "platform/util/SizeText.h"
#include "platform/volume/ClaimedDevice.h"
#include "platform/volume/DeviceUsers.h"
#include "platform/volume/FreeSpaceMap.h"
#include "platform/volume/ProtectedVolumes.h"
#include "platform/volume/VolumeFormatter.h"
#include "session/CrashJournal.h"
#include "session/WipeView.h"

#include <chrono>
#include <sys/stat.h>

namespace {

using Clock = std::chrono::steady_clock;

// How long the device may stay busy after the unmount (a flush of what the file system
// still caches).
constexpr auto DeviceFreeTimeout = std::chrono::seconds(15);

std::string ExtentsText(const std::vector<DeviceExtent>& extents, std::uint64_t bytes) {
    return MiBText(static_cast<std::int64_t>(bytes)) + " in " + std::to_string(extents.size()) +
           (extents.size() == 1 ? " extent" : " extents");
}

} // namespace

TFreeExtentResult FreeExtentStage::Skip(TFreeExtentResult result, unsigned reason,
                                        const std::string& why) {
    result.Reasons |= reason;
    problem_ = why;
    c_.view.ShowNote("Note: " + MiBText(result.MapBytes) +
                     " of free space that no file can take is not reached: " + why);
    return result;
}

TFreeExtentResult FreeExtentStage::Run(TCustomSpaceEraser& eraser) {
    TFreeExtentResult result;
    problem_.clear();
    awaySeconds_ = 0;
    device_.clear();
    const VolumeIdentity& volume = c_.volume;
    const MountTable mounts = MountTable::LoadKernel();
    const MountEntry* entry = mounts.FindTarget(volume.mountPoint);
    const FileSystemFacts* facts =
        entry ? FileSystemFacts::FindMountType(entry->fileSystem) : nullptr;
    if (!entry || !facts || !facts->freeSpaceMap ||
        FileSystemFacts::DriverOf(entry->fileSystem) != MountDriver::Kernel || !c_.hold.Held()) {
        return result; // no map: the eraser measures what it can
    }
    // No file of the wipe is open now: the map shows no preallocation of a file being
    // written as used.
    const auto extents = FreeSpaceMap::Read(c_.hold.Fd());
    if (!extents) {
        return result; // not root, or a kernel without the map
    }
    const std::uint64_t bytes = FreeSpaceMap::TotalBytes(*extents);
    result.MapRead = true;
    result.MapBytes = static_cast<std::int64_t>(bytes);
    if (bytes == 0) {
        return result;
    }
    c_.view.ShowNote("The files could not reach " + ExtentsText(*extents, bytes) +
                     " of free space that the file system keeps for itself");
    if (c_.stayMounted) {
        return Skip(result, nrKeptMounted,
                    "the volume was to stay mounted, and only a write through its device "
                    "while it is unmounted reaches them");
    }
    if (!VolumeFormatter::RunningAsRoot()) {
        // The map is open to every user; unmounting and writing the device are root's.
        return Skip(result, nrNotRoot,
                    "only root may unmount the volume and write them through its device; "
                    "nothing was unmounted (run the wipe as root to reach them)");
    }

    // What the formatter checks before it unmounts: a whole volume on a block device, not
    // one that is never touched, nothing on top of it, the device mounted only here.
    struct stat devStat {};
    const std::string device = entry->source;
    if (!volume.blockDevice || entry->root != "/" || device.rfind("/dev/", 0) != 0 ||
        ::stat(device.c_str(), &devStat) != 0 || !S_ISBLK(devStat.st_mode) ||
        devStat.st_rdev != volume.device) {
        return Skip(result, nrHeldBack,
                    volume.mountPoint + " does not show a whole volume on a block device");
    }
    struct stat rootStat {};
    const ProtectedVolumes protectedVolumes = ProtectedVolumes::Find(MountTable::Load());
    if (::fstat(c_.hold.Fd(), &rootStat) == 0) {
        if (auto what = protectedVolumes.Mount(rootStat.st_dev, entry->devno)) {
            return Skip(result, nrHeldBack,
                        volume.mountPoint + " is " + *what + ", which is never unmounted");
        }
    }
    if (auto what = protectedVolumes.Device(volume.device)) {
        return Skip(result, nrHeldBack, device + " holds " + *what + ", which is never unmounted");
    }
    for (const MountEntry& other : mounts.Entries()) {
        if (&other == entry) {
            continue;
        }
        if (other.target.rfind(volume.mountPoint + "/", 0) == 0) {
            return Skip(result, nrBusy,
                        "another volume is mounted inside it (" + other.target + ")");
        }
        if (other.devno == volume.device || other.source == device) {
            return Skip(result, nrBusy, device + " is also mounted at " + other.target);
        }
    }
    if (const auto users = FileSystemUsers(entry->devno); !users.empty()) {
        return Skip(result, nrBusy,
                    "the volume is in use by process " + FileSystemUsersText(users) +
                        "; nothing was unmounted");
    }
    // A program started from a folder of the volume keeps it busy itself.
    struct stat cwd {};
    if (::stat(".", &cwd) == 0 && cwd.st_dev == entry->devno) {
        return Skip(result, nrBusy,
                    "this program was started in a folder of the volume, which keeps it in "
                    "use; start it from another folder");
    }
    if (DeviceHeldOpen(volume.device)) {
        return Skip(result, nrBusy,
                    "another process holds " + device + " open; nothing was unmounted");
    }

    VolumeFormatter::Target target;
    target.letter = volume.letter;
    target.mountPoint = volume.mountPoint;
    target.device = device;
    target.deviceNumber = volume.device;
    target.diskSequence = volume.diskSequence;
    target.mountType = entry->fileSystem;
    target.vfsOptions = entry->options;
    target.fsOptions = entry->fsOptions;
    const auto onWait = [this] { c_.view.ProcessPendingEvents(); };
    const auto log = [this](const std::string& line) { c_.view.AddLogLine(line); };

    // On disk before the volume goes: a run killed from here on is mounted again by the
    // next start. Unrecorded, the volume stays mounted.
    if (!c_.journal.RecordAway({device, volume.device, volume.diskSequence, entry->fileSystem,
                                entry->options, entry->fsOptions})) {
        return Skip(result, nrFailure,
                    "the crash journal could not record the unmount, and without it a run "
                    "that ended meanwhile would leave the volume unmounted; nothing was "
                    "unmounted");
    }
    eraser.AddStageBytes(static_cast<std::int64_t>(bytes));
    c_.view.AddLogLine("Unmounting " + volume.mountPoint + " to write them through " + device);
    if (c_.onAway) {
        c_.onAway(true);
    }
    c_.hold.Release();
    const auto awayFrom = Clock::now();
    // The volume back where it was and held again; false when it cannot be (then the files
    // wait in the journal for the next start).
    const auto comeBack = [&]() {
        const auto mounted = VolumeFormatter::MountTarget(target, entry->fileSystem, onWait, log);
        awaySeconds_ = std::chrono::duration<double>(Clock::now() - awayFrom).count();
        if (!mounted) {
            problem_ = mounted.error() +
                       "; the next start of the program mounts it again and deletes "
                       "the temporary files";
            eraser.VolumeAway = true;
            return false;
        }
        if (!c_.hold.Take(volume, MountTable::Load()) || !SameVolumeMounted(volume)) {
            problem_ = "after mounting it again, " + volume.mountPoint +
                       " does not show the volume that was unmounted";
            eraser.VolumeAway = true;
            return false;
        }
        eraser.HeldRoot = c_.hold.RootPath();
        c_.journal.ForgetAway();
        if (c_.onAway) {
            c_.onAway(false);
        }
        c_.view.AddLogLine("Mounted " + device + " again at " + volume.mountPoint);
        return true;
    };

    if (auto unmounted = VolumeFormatter::UnmountTarget(target, onWait); !unmounted) {
        // Still mounted: nothing happened to it.
        c_.hold.Take(volume, MountTable::Load());
        eraser.HeldRoot = c_.hold.RootPath();
        c_.journal.ForgetAway();
        if (c_.onAway) {
            c_.onAway(false);
        }
        const auto users = FileSystemUsers(entry->devno);
        return Skip(result, nrBusy,
                    unmounted.error() + (users.empty() ? std::string()
                                                       : " (in use by process " +
                                                             FileSystemUsersText(users) + ")"));
    }

    auto held = ClaimedDevice::Claim({device, volume.device, volume.diskSequence},
                                     DeviceFreeTimeout, onWait);
    bool sameVolume = held.has_value();
    if (sameVolume && !volume.uuid.empty() &&
        MountTable::Uuid("/proc/self/fd/" + std::to_string(held->Fd())) != volume.uuid) {
        sameVolume = false;
    }
    if (!sameVolume) {
        const std::string why = held ? device + " no longer holds the volume" : held.error().text;
        if (held) {
            held->Release();
        }
        result.Ended = true;
        result.Reasons |= nrHeldBack;
        if (!held && held.error().status != ClaimedDevice::Status::Failed) {
            // Whatever answers to the device now is not the volume: it is not mounted.
            problem_ =
                why + "; nothing was written to it and " + volume.mountPoint + " stays unmounted";
            eraser.VolumeAway = true;
            return result;
        }
        if (comeBack()) {
            problem_ = why + "; nothing was written to it";
        }
        return result;
    }

    device_ = device;
    c_.view.AddLogLine("Writing every pass into " + ExtentsText(*extents, bytes) + " of " + device);
    ClaimedDevice& claimed = *held;
    const auto wiped = eraser.WipeDeviceExtents(claimed.Fd(), *extents);
    // The mount opens the device by its path and needs it unclaimed: it stays open here,
    // not exclusively, so the path still leads to the device just checked.
    const auto checked = claimed.Check();
    if (checked && !claimed.ShareWithTool()) {
        claimed.Release();
    }
    const bool back = checked && comeBack();
    claimed.Release();
    if (!checked) {
        problem_ = checked.error().text + "; " + volume.mountPoint + " stays unmounted";
        eraser.VolumeAway = true;
    }
    if (!wiped) {
        if (back || problem_.empty()) {
            problem_ = wiped.error();
        } else {
            problem_ = wiped.error() + "; then " + problem_;
        }
        result.Reasons |= nrHeldBack;
        result.Ended = true;
        return result;
    }
    if (!*wiped || !back) {
        result.Ended = true; // a stop or an answer ended it, or the volume is not back
        result.Reasons |= nrHeldBack;
        return result;
    }
    result.DeviceBytes = result.MapBytes;
    c_.view.AddLogLine("The volume was unmounted for " +
                       std::to_string(static_cast<int>(awaySeconds_ * 10 + 0.5) / 10) + "." +
                       std::to_string(static_cast<int>(awaySeconds_ * 10 + 0.5) % 10) + " s");
    return result;
}
