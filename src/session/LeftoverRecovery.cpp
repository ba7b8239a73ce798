#include "session/LeftoverRecovery.h"

#include "engine/SpaceEraser.h"
#include "platform/drives/MountTable.h"
#include "platform/util/CrashJournal.h"
#include "platform/util/UniqueFd.h"
#include "platform/volume/ReservedSpace.h"
#include "session/SessionTexts.h"

#include <cstdio>

namespace {

// The mount of the journal's volume now: by the file system's UUID when it has one (the
// device may have another name after a reboot), else by device; the recorded mount point
// first when the volume is mounted at several places.
const MountEntry* FindVolume(const MountTable& mounts, const JournalVolume& volume) {
    const MountEntry* found = nullptr;
    for (const MountEntry& entry : mounts.Entries()) {
        bool same = false;
        if (!volume.uuid.empty()) {
            same = entry.source.rfind("/dev/", 0) == 0 &&
                   MountTable::Uuid(entry.source) == volume.uuid;
        } else if (auto device = MountTable::BackingDevice(entry)) {
            same = *device == volume.device;
        } else {
            same = entry.devno == volume.device;
        }
        if (same && (!found || entry.target == volume.mountPoint)) {
            found = &entry;
        }
    }
    return found;
}

} // namespace

std::vector<std::string> LeftoverRecovery::Run() {
    std::vector<std::string> lines;
    const MountTable mounts = MountTable::Load();
    for (CrashJournal::Leftover& leftover : CrashJournal::FindLeftovers()) {
        if (!leftover.readable) {
            lines.push_back("A crash journal that cannot be read was left alone: " + leftover.path);
            continue;
        }
        JournalRecord& record = leftover.record;
        // The system's low-space broadcast does not belong to the volume: given back now.
        for (auto it = record.reserves.begin(); it != record.reserves.end();) {
            if (it->kind != TCustomSpaceEraser::LowSpaceBroadcastKind) {
                ++it;
                continue;
            }
            try {
                TCustomSpaceEraser::RestoreLowSpaceBroadcast(it->value);
                lines.push_back("Switched the low-disk-space warnings back on, as they were "
                                "before an interrupted wipe.");
            } catch (const std::exception&) {
                lines.push_back("A crash journal held a low-space setting that is no number: " +
                                it->value + "; left alone.");
            }
            it = record.reserves.erase(it);
        }
        const MountEntry* entry = FindVolume(mounts, record.volume);
        if (!entry) {
            if (record.reserves.empty() && record.files.empty()) {
                CrashJournal::Update(leftover);
                continue;
            }
            lines.push_back("An interrupted wipe left temporary files or reserves on the volume "
                            "last mounted at " +
                            record.volume.mountPoint +
                            ", which is not mounted now; they are cleaned when it is.");
            continue;
        }
        const std::string& at = entry->target;
        // The root folder of that very file system, not what may be mounted over it.
        const UniqueFd root = CrashJournal::OpenVolumeRoot(at, entry->devno);
        if (!root) {
            lines.push_back("The volume at " + at +
                            " could not be opened to clean what an "
                            "interrupted wipe left; it is tried again at the next start.");
            continue;
        }
        std::vector<JournalFile> kept;
        for (const JournalFile& file : record.files) {
            const std::string path = at + "/" + file.name;
            const CrashJournal::FileResult r = CrashJournal::RemoveRecordedFile(root, file);
            switch (r.state) {
            case CrashJournal::FileState::Gone:
                break;
            case CrashJournal::FileState::Deleted:
                lines.push_back("Deleted the temporary file " + path + " (" + MiBText(r.size) +
                                ") of an interrupted wipe.");
                break;
            case CrashJournal::FileState::NotRecorded:
                lines.push_back("Left alone: " + path +
                                " may be a temporary file of an interrupted wipe, but the wipe "
                                "was killed before it could record it; delete it if it is.");
                break;
            case CrashJournal::FileState::NotTheSame:
                lines.push_back("Left alone: " + path +
                                " is not the temporary file of the interrupted wipe.");
                break;
            case CrashJournal::FileState::Failed:
                lines.push_back("Could not delete the temporary file " + path +
                                " of an interrupted wipe: " + r.error);
                kept.push_back(file);
                break;
            }
        }
        record.files = kept;
        if (!record.reserves.empty()) {
            // Deleting the files first gives the reserves room to come back whole.
            CrashJournal::FlushVolume(root);
        }
        std::vector<JournalReserve> reserves;
        for (const JournalReserve& reserve : record.reserves) {
            if (ReservedSpace::RestoreRecorded(reserve.kind, at, reserve.value)) {
                lines.push_back("Gave the " + reserve.kind + " reserve of " + at +
                                " back its value from before an interrupted wipe (" +
                                reserve.value + ").");
            } else {
                lines.push_back("Could not give the " + reserve.kind + " reserve of " + at +
                                " back its value " + reserve.value +
                                "; it is tried again at the "
                                "next start.");
                reserves.push_back(reserve);
            }
        }
        record.reserves = reserves;
        CrashJournal::Update(leftover);
    }
    return lines;
}

std::vector<std::string> LeftoverRecovery::CleanUpRunningWipe() {
    CrashJournal* journal = CrashJournal::Current();
    if (!journal || !journal->Active()) {
        return {};
    }
    // Unlocked, the journal is a leftover like any other.
    journal->End();
    return Run();
}
