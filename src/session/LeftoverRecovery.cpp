#include "session/LeftoverRecovery.h"

#include "engine/SpaceEraser.h"
#include "platform/drives/FileSystemFacts.h"
#include "platform/drives/FileSystemMark.h"
#include "platform/drives/MountTable.h"
#include "platform/drives/VolumeIdentity.h"
#include "platform/drives/VolumeRootFolder.h"
#include "platform/volume/MkfsRecipe.h"
#include "platform/volume/ReservedSpace.h"
#include "platform/volume/VolumeFormatter.h"
#include "session/CrashJournal.h"
#include "session/SessionTexts.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <tl/expected.hpp>

namespace {

// A name the free-space eraser gives its temporary files: 8 upper-case hex digits and
// ".TMP", in the volume's root folder.
bool IsTemporaryFileName(const std::string& name) {
    return name.size() == 12 && name.compare(8, 4, ".TMP") == 0 &&
           std::all_of(name.begin(), name.begin() + 8,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

bool IsWholeNumber(const std::string& text) {
    return !text.empty() && text.size() <= 19 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A value the low-disk-space broadcast switch can hold: a mask of the drive letters A..Z,
// or -1 (every drive) as a running wipe sets it.
std::optional<std::int32_t> BroadcastValue(const std::string& text) {
    constexpr unsigned long long DriveLetters = (1ull << 26) - 1;
    if (text == "-1") {
        return -1;
    }
    if (!IsWholeNumber(text) || std::stoull(text) > DriveLetters) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(std::stoull(text));
}

bool IsBroadcast(const JournalReserve& reserve) {
    return reserve.kind == TCustomSpaceEraser::LowSpaceBroadcastKind;
}

// Whether the record names only what a wipe of this program changes, as far as that can be
// told without its volume; why not otherwise.
tl::expected<void, std::string> CheckRecord(const JournalRecord& record) {
    for (const JournalFile& file : record.files) {
        if (!IsTemporaryFileName(file.name)) {
            return tl::make_unexpected("it names " + file.name +
                                       ", which is not a temporary file of this program");
        }
    }
    if (record.away) {
        // Only a volume this program unmounts for its free extents: a kernel file system
        // that maps them, on a device node.
        const FileSystemFacts* facts = FileSystemFacts::FindMountType(record.away->fileSystem);
        if (record.away->device.rfind("/dev/", 0) != 0 || !facts || !facts->freeSpaceMap ||
            FileSystemFacts::DriverOf(record.away->fileSystem) != MountDriver::Kernel ||
            record.volume.root != "/") {
            return tl::make_unexpected("it would mount " + record.away->device + " as " +
                                       record.away->fileSystem +
                                       ", which a wipe of this program never unmounts");
        }
    }
    for (const JournalReserve& reserve : record.reserves) {
        // A wipe records a reserve only when it holds something back: 0 is never recorded.
        if (IsBroadcast(reserve)
                ? !BroadcastValue(reserve.value)
                : !IsWholeNumber(reserve.value) || std::stoull(reserve.value) == 0) {
            return tl::make_unexpected("it gives " +
                                       (IsBroadcast(reserve) ? "the low-disk-space warning setting"
                                                             : "the " + reserve.kind + " reserve") +
                                       " the value " + reserve.value + ", which it cannot have");
        }
    }
    return {};
}

// Whether every reserve of the record is one the volume mounted at entry had by itself:
// no larger than the file system's default. Why not otherwise.
tl::expected<void, std::string> CheckReserves(const JournalRecord& record,
                                              const MountEntry& entry) {
    for (const JournalReserve& reserve : record.reserves) {
        if (IsBroadcast(reserve)) {
            continue;
        }
        const auto kind = ReserveKindNamed(reserve.kind);
        const auto limit =
            kind ? ReservedSpace::DefaultValue(*kind, entry.target, entry.source) : std::nullopt;
        if (!limit) {
            return tl::make_unexpected("the volume at " + entry.target + " has no " + reserve.kind +
                                       " reserve whose default can be read");
        }
        if (std::stoull(reserve.value) > *limit) {
            return tl::make_unexpected("it would set the " + reserve.kind + " reserve of " +
                                       entry.target + " to " + reserve.value +
                                       ", more than the file system's default of " +
                                       std::to_string(*limit));
        }
    }
    return {};
}

// The mounts that may show the journal's volume as the wipe saw it, the recorded mount
// point first: the same device, the same file system on it (by UUID where it has one: a
// device may hold another one by now; the caller checks the file system's mark on the open
// folder, as another file system can carry the UUID) and the same folder of it (a bind
// mount of a sub-folder shows other files).
std::vector<const MountEntry*> MountsOf(const MountTable& mounts, const JournalVolume& volume) {
    std::vector<const MountEntry*> found;
    for (const MountEntry& entry : mounts.Entries()) {
        if (entry.root != volume.root ||
            MountTable::BackingDevice(entry).value_or(entry.devno) != volume.device) {
            continue;
        }
        if (!volume.uuid.empty() && (entry.source.rfind("/dev/", 0) != 0 ||
                                     MountTable::Uuid(entry.source) != volume.uuid)) {
            continue;
        }
        found.push_back(&entry);
    }
    std::stable_partition(found.begin(), found.end(),
                          [&](const MountEntry* e) { return e->target == volume.mountPoint; });
    return found;
}

// Gives the system's low-disk-space broadcast switch back its recorded value (it does not
// belong to the volume) and drops it from the record. A recorded -1 is what another wipe
// running at the time had set: a wipe never switches the warnings off for good.
void GiveBroadcastBack(JournalRecord& record, std::vector<std::string>& lines) {
    auto& reserves = record.reserves;
    for (auto it = reserves.begin(); it != reserves.end();) {
        if (!IsBroadcast(*it)) {
            ++it;
            continue;
        }
        const std::int32_t value = *BroadcastValue(it->value);
        if (value != -1 && TCustomSpaceEraser::RestoreLowSpaceBroadcast(value)) {
            lines.push_back("Gave the program's low-disk-space broadcast setting back the "
                            "value it had before an interrupted wipe.");
        }
        it = reserves.erase(it);
    }
}

std::string VolumeText(const JournalVolume& volume) {
    return "the volume last mounted at " + volume.mountPoint +
           (volume.uuid.empty() ? std::string() : " (UUID " + volume.uuid + ")");
}

// "the temporary files 0A1B2C3D.TMP, 0A1B2C3E.TMP and the ext4 reserve"
std::string WaitingText(const JournalRecord& record) {
    std::string text;
    for (const JournalFile& file : record.files) {
        text += (text.empty()
                     ? record.files.size() == 1 ? "the temporary file " : "the temporary files "
                     : ", ") +
                file.name;
    }
    for (const JournalReserve& reserve : record.reserves) {
        text += (text.empty() ? "the " : " and the ") + reserve.kind + " reserve";
    }
    if (record.format) {
        text += (text.empty() ? "the record of its interrupted format" : " and its format");
    }
    if (record.away) {
        text += (text.empty() ? "" : ", and ") + std::string("the volume to mount again from ") +
                record.away->device;
    }
    return text.empty() ? "nothing" : text;
}

// What tells one volume from another in the journals.
std::string VolumeKey(const JournalVolume& volume) {
    return volume.uuid + '\n' + std::to_string(volume.device) + '\n' + volume.root;
}

bool Empty(const JournalRecord& record) {
    return record.reserves.empty() && record.files.empty() && !record.format && !record.away;
}

// Whether the block device a format worked on is still that disk (same number and, where
// the kernel keeps one, the same disk sequence number: a number handed on to another disk
// is not it).
bool FormatDevicePresent(const JournalRecord& record) {
    struct stat st {};
    return ::stat(record.format->device.c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
           st.st_rdev == record.volume.device &&
           (record.format->diskSequence == 0 ||
            DiskSequence(st.st_rdev) == record.format->diskSequence);
}

// "the volume holds ..." and what to do, by the stage the format was killed in. The drive
// has no mounted volume then, so the way out is the system's own tools: the file system
// made again and mounted, then a format through the program where the old data must go.
std::string InterruptedFormatText(const JournalRecord& record) {
    const JournalFormat& f = *record.format;
    const std::string& mp = record.volume.mountPoint;
    const MkfsRecipe* type = MkfsRecipe::Find(f.fileSystem);
    const std::string mkfs = (type ? type->mkfsTool : "mkfs." + f.fileSystem) + " " + f.device;
    const std::string mount = "mount " + f.device + " " + mp;
    std::string when, holds, advice;
    if (f.stage == "unmounting") {
        when = "as it was being unmounted";
        holds = "its old " + (f.oldFileSystem.empty() ? std::string() : f.oldFileSystem + " ") +
                "file system, whole, but perhaps not mounted";
        advice = "Mount it again (" + mount + "), then format it again.";
    } else if (f.stage == "zeros") {
        when = "while zeros were written over it";
        holds = "zeros over its first part, its old data after that, and no file system";
        advice = "Its old data is only partly destroyed: make a file system on it (" + mkfs +
                 "), mount it (" + mount + ") and format it again.";
    } else if (f.stage == "mkfs") {
        when = "while its new " + f.fileSystem + " file system was being made";
        holds = std::string(f.full ? "zeros under " : "") + "an " + f.fileSystem +
                " file system that " + (type ? type->mkfsTool : "mkfs") + " may not have finished";
        advice = "Make the file system again (" + mkfs + ") and mount it (" + mount + ").";
    } else {
        when = "after its new " + f.fileSystem + " file system was made";
        holds = "a new, empty " + f.fileSystem + " file system" +
                (f.full ? " made after zeros over the whole device" : "") + ", not mounted";
        advice = "Mount it (" + mount + ").";
    }
    return "The format of " + f.device + " (the drive last mounted at " + mp +
           ") was interrupted " + when + "; the volume holds " + holds + ". " + advice;
}

// Names a format that was killed, until its device holds a mounted file system again or is
// gone (then said once more and dropped).
void NameInterruptedFormat(JournalRecord& record, const MountTable& mounts,
                           LeftoverRecovery::Mode mode, std::vector<std::string>& lines) {
    const bool present = FormatDevicePresent(record);
    const bool mounted =
        present && std::any_of(mounts.Entries().begin(), mounts.Entries().end(), [&](auto& e) {
            return MountTable::BackingDevice(e) == record.volume.device;
        });
    if (mounted) {
        record.format.reset(); // formatted again, or mounted: nothing to tell
        return;
    }
    if (!present) {
        lines.push_back(InterruptedFormatText(record) + " (" + record.format->device +
                        " is not that disk now; this is not said again.)");
        record.format.reset();
        return;
    }
    if (mode == LeftoverRecovery::Mode::OnDemand) {
        lines.push_back(InterruptedFormatText(record) + " 'voidmark-cli recover --forget " +
                        record.volume.mountPoint + "' drops this record.");
    } else if (!record.noticed) {
        lines.push_back(InterruptedFormatText(record) +
                        " This is said once: 'voidmark-cli recover' says it again.");
    }
    record.noticed = true;
}

// A wipe killed while its volume was unmounted for the device writes: mounts the volume
// again where it was, with the options it had, once the device is checked to be the
// volume's (same device, same disk, same file system UUID, mounted nowhere) and its mount
// point is free. True when it was mounted; lines say what was done or why not.
bool MountAwayVolume(const JournalRecord& record, const MountTable& mounts,
                     std::vector<std::string>& lines) {
    const JournalAway& away = *record.away;
    const std::string& at = record.volume.mountPoint;
    const auto leave = [&](const std::string& why) {
        lines.push_back("The volume " + away.device + " that an interrupted wipe unmounted from " +
                        at + " was not mounted again: " + why + ".");
        return false;
    };
    struct stat st {};
    if (::stat(away.device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) ||
        st.st_rdev != away.deviceNumber ||
        (away.diskSequence != 0 && DiskSequence(st.st_rdev) != away.diskSequence)) {
        return leave(away.device + " is not the device it was (detached, or another disk)");
    }
    if (!record.volume.uuid.empty() && MountTable::Uuid(away.device) != record.volume.uuid) {
        return leave(away.device + " no longer holds the file system it held");
    }
    for (const MountEntry& entry : mounts.Entries()) {
        if (entry.devno == st.st_rdev || entry.source == away.device) {
            return leave(away.device + " is mounted at " + entry.target);
        }
    }
    struct stat folder {};
    if (::stat(at.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        return leave(at + " is not a folder");
    }
    if (mounts.FindTarget(at)) {
        return leave("another volume is mounted at " + at);
    }
    if (!VolumeFormatter::RunningAsRoot()) {
        return leave("mounting it needs root privileges");
    }
    VolumeFormatter::Target target;
    target.mountPoint = at;
    target.device = away.device;
    target.mountType = away.fileSystem;
    target.vfsOptions = away.options;
    target.fsOptions = away.fsOptions;
    if (auto mounted =
            VolumeFormatter::MountTarget(target, away.fileSystem, nullptr,
                                         [&](const std::string& line) { lines.push_back(line); });
        !mounted) {
        return leave(mounted.error());
    }
    lines.push_back("Mounted " + away.device + " again at " + at +
                    ", where it was before an interrupted wipe unmounted it.");
    return true;
}

// Deletes the record's files that are still the wipe's own from the folder; keeps in the
// record what could not be settled.
void CleanFiles(JournalRecord& record, const VolumeRootFolder& root, const std::string& at,
                std::vector<std::string>& lines) {
    std::vector<JournalFile> kept;
    for (const JournalFile& file : record.files) {
        const std::string path = at + "/" + file.name;
        const VolumeRootFolder::FileResult r =
            root.RemoveRecordedFile(file.name, file.inode, file.birth);
        switch (r.state) {
        case VolumeRootFolder::FileState::Gone:
            break;
        case VolumeRootFolder::FileState::Deleted:
            lines.push_back("Deleted the temporary file " + path + " (" + MiBText(r.size) +
                            ") of an interrupted wipe.");
            break;
        case VolumeRootFolder::FileState::NotRecorded:
            lines.push_back("Left alone: " + path +
                            " may be a temporary file of an interrupted wipe, but the wipe "
                            "was killed before it could record it; delete it if it is.");
            break;
        case VolumeRootFolder::FileState::NotTheSame:
            lines.push_back("Left alone: " + path +
                            " is not the temporary file of the interrupted wipe.");
            break;
        case VolumeRootFolder::FileState::Failed:
            lines.push_back("Could not delete the temporary file " + path +
                            " of an interrupted wipe: " + r.error);
            kept.push_back(file);
            break;
        }
    }
    record.files = kept;
}

// Gives the volume mounted at at its recorded reserves back; keeps what could not be.
void RestoreReserves(JournalRecord& record, const std::string& at,
                     std::vector<std::string>& lines) {
    std::vector<JournalReserve> kept;
    for (const JournalReserve& reserve : record.reserves) {
        const auto kind = ReserveKindNamed(reserve.kind);
        if (kind && ReservedSpace::RestoreRecorded(*kind, at, reserve.value)) {
            lines.push_back("Gave the " + reserve.kind + " reserve of " + at +
                            " back its value from before an interrupted wipe (" + reserve.value +
                            ").");
        } else {
            lines.push_back("Could not give the " + reserve.kind + " reserve of " + at +
                            " back its value " + reserve.value +
                            "; it is tried again at the next start.");
            kept.push_back(reserve);
        }
    }
    record.reserves = kept;
}

std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

bool SameUuid(const std::string& a, const std::string& b) {
    return !a.empty() && a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

std::vector<std::string> LeftoverRecovery::Run(Mode mode) {
    std::vector<std::string> lines;
    std::string folderProblem;
    std::vector<CrashJournal::Leftover> leftovers = CrashJournal::FindLeftovers(folderProblem);
    if (!folderProblem.empty()) {
        lines.push_back("Crash journals were left alone: " + folderProblem + ".");
    }
    const MountTable mounts = MountTable::Load();
    std::set<std::string> told; // volumes said to be not mounted, in this run
    for (CrashJournal::Leftover& leftover : leftovers) {
        if (!leftover.distrust.empty()) {
            lines.push_back("The crash journal " + leftover.path +
                            " was left alone: " + leftover.distrust + ".");
            continue;
        }
        if (!leftover.readable) {
            lines.push_back("A crash journal that cannot be read was left alone: " + leftover.path);
            continue;
        }
        JournalRecord& record = leftover.record;
        const JournalRecord before = record;
        if (record.format) {
            NameInterruptedFormat(record, mounts, mode, lines);
            if (record.files.empty() && record.reserves.empty() && !record.away) {
                if (record != before || Empty(record)) {
                    CrashJournal::Update(leftover);
                }
                continue;
            }
        }
        // Everything is judged before anything is done: a journal that names one thing that
        // is not the wipe's own is not acted on at all.
        if (const auto fit = CheckRecord(record); !fit) {
            lines.push_back("The crash journal " + leftover.path +
                            " was left alone: " + fit.error() + ".");
            continue;
        }
        // A volume the wipe unmounted is mounted again first; then it is cleaned as any.
        MountTable current = mounts;
        if (record.away) {
            if (!MountsOf(current, record.volume).empty()) {
                record.away.reset(); // mounted again meanwhile
            } else if (MountAwayVolume(record, current, lines)) {
                record.away.reset();
                current = MountTable::Load();
            }
        }
        std::vector<const MountEntry*> candidates = MountsOf(current, record.volume);
        const MountEntry* entry = nullptr;
        const MountEntry* impostor = nullptr; // the UUID, but another file system
        VolumeRootFolder root;
        for (auto it = candidates.begin(); it != candidates.end();) {
            root = VolumeRootFolder::Open(**it);
            if (root.Valid() && !record.volume.mark.Fits(FileSystemMark::Read(root.Fd(), **it))) {
                impostor = impostor ? impostor : *it;
                root = VolumeRootFolder();
                it = candidates.erase(it);
                continue;
            }
            if (root.Valid()) {
                entry = *it;
                break;
            }
            ++it;
        }
        if (entry) {
            if (const auto fit = CheckReserves(record, *entry); !fit) {
                lines.push_back("The crash journal " + leftover.path +
                                " was left alone: " + fit.error() + ".");
                continue;
            }
        }
        GiveBroadcastBack(record, lines);
        if (entry) {
            const std::string& at = entry->target;
            CleanFiles(record, root, at, lines);
            if (!record.reserves.empty()) {
                // Deleting the files first gives the reserves room to come back whole.
                root.Flush();
                RestoreReserves(record, at, lines);
            }
        } else if (!candidates.empty() && !Empty(record)) {
            lines.push_back("The volume at " + candidates.front()->target +
                            " could not be opened to clean what an interrupted wipe left; it "
                            "is tried again at the next start.");
        } else if (!Empty(record)) {
            if (impostor && (mode == Mode::OnDemand || !record.noticed)) {
                lines.push_back("The volume at " + impostor->target + " carries the UUID of " +
                                VolumeText(record.volume) +
                                " but is another file system; nothing of an interrupted wipe "
                                "was cleaned on it.");
            }
            if (mode == Mode::OnDemand) {
                lines.push_back("Waiting for " + VolumeText(record.volume) +
                                ", which is not mounted now: " + WaitingText(record) +
                                " of an interrupted wipe, cleaned when it is; 'voidmark-cli "
                                "recover --forget " +
                                record.volume.mountPoint + "' drops this record.");
            } else if (!record.noticed && told.insert(VolumeKey(record.volume)).second) {
                lines.push_back("An interrupted wipe left temporary files or reserves on the "
                                "volume last mounted at " +
                                record.volume.mountPoint +
                                ", which is not mounted now; they are cleaned when it is. This "
                                "is said once: 'voidmark-cli recover' lists what is waiting.");
            }
            record.noticed = true;
        }
        if (record != before || Empty(record)) {
            CrashJournal::Update(leftover);
        }
    }
    return lines;
}

std::vector<std::string> LeftoverRecovery::Forget(const std::string& which) {
    std::vector<std::string> lines;
    std::string folderProblem;
    const std::string mountPoint = WithoutTrailingSlash(which);
    for (CrashJournal::Leftover& leftover : CrashJournal::FindLeftovers(folderProblem)) {
        const JournalVolume& volume = leftover.record.volume;
        if (!leftover.distrust.empty() || !leftover.readable ||
            (volume.mountPoint != mountPoint && !SameUuid(volume.uuid, which))) {
            continue;
        }
        if (leftover.file.Remove()) {
            lines.push_back("Forgot what an interrupted wipe left on " + VolumeText(volume) + ": " +
                            WaitingText(leftover.record) +
                            "; what is still there is yours to delete.");
        } else {
            lines.push_back("Could not forget the crash journal " + leftover.path + ".");
        }
    }
    return lines;
}
