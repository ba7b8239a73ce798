#include "session/LeftoverRecovery.h"

#include "platform/CrashJournal.h"
#include "platform/UniqueFd.h"
#include "platform/volume/MountTable.h"
#include "platform/volume/ReservedSpace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string MiB(off_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return buf;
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
        const MountEntry* entry = FindVolume(mounts, record.volume);
        if (!entry) {
            lines.push_back("An interrupted wipe left temporary files or reserves on the volume "
                            "last mounted at " +
                            record.volume.mountPoint +
                            ", which is not mounted now; they are cleaned when it is.");
            continue;
        }
        const std::string& at = entry->target;
        // The root folder of that very file system, not what may be mounted over it.
        UniqueFd root(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat rootStat {};
        if (!root || ::fstat(root.Get(), &rootStat) != 0 || rootStat.st_dev != entry->devno) {
            lines.push_back("The volume at " + at +
                            " could not be opened to clean what an "
                            "interrupted wipe left; it is tried again at the next start.");
            continue;
        }
        std::vector<JournalFile> kept;
        for (const JournalFile& file : record.files) {
            struct statx st {};
            if (::statx(root.Get(), file.name.c_str(), AT_SYMLINK_NOFOLLOW,
                        STATX_TYPE | STATX_INO | STATX_SIZE | STATX_BTIME, &st) != 0) {
                if (errno != ENOENT) {
                    kept.push_back(file);
                }
                continue; // never made, or gone already
            }
            if (file.inode == 0) {
                lines.push_back("Left alone: " + at + "/" + file.name +
                                " may be a temporary file of an interrupted wipe, but the wipe "
                                "was killed before it could record it; delete it if it is.");
                continue;
            }
            // An inode number is reused once its file is gone: the creation time tells the
            // wipe's file from a later one, where the file system keeps it.
            const unsigned long long birth =
                (st.stx_mask & STATX_BTIME)
                    ? static_cast<unsigned long long>(st.stx_btime.tv_sec) * 1000000000ull +
                          st.stx_btime.tv_nsec
                    : 0;
            if (!S_ISREG(st.stx_mode) || st.stx_ino != file.inode || birth != file.birth) {
                lines.push_back("Left alone: " + at + "/" + file.name +
                                " is not the temporary file of the interrupted wipe.");
                continue;
            }
            if (::unlinkat(root.Get(), file.name.c_str(), 0) != 0) {
                lines.push_back("Could not delete the temporary file " + at + "/" + file.name +
                                " of an interrupted wipe: " + std::strerror(errno));
                kept.push_back(file);
                continue;
            }
            lines.push_back("Deleted the temporary file " + at + "/" + file.name + " (" +
                            MiB(static_cast<off_t>(st.stx_size)) + ") of an interrupted wipe.");
        }
        record.files = kept;
        if (!record.reserves.empty()) {
            // Deleting the files first gives the reserves room to come back whole.
            ::syncfs(root.Get());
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
