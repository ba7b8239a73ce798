/*
 * Maps drive letters to folders in one of two ways. When <config dir>/dosdevices opens, each
 * symbolic link there named like "d:" maps its letter to the link's target, and nothing else is
 * mapped. Otherwise C: is / and each other block device mounted on a folder gets a letter from D:
 * to Z:. Those letters are kept in a "drive-letters" record under the config dir, locked with
 * flock so concurrent processes agree, or in memory when the record cannot be used. Each
 * DriveMap::Current call rebuilds the map; the path helpers split, join and translate drive paths
 * against it.
 */
#include "platform/drives/DriveMap.h"

#include "platform/drives/CanonicalPath.h"
#include "platform/util/FileReplacement.h"
#include "platform/util/ProgramFolders.h"
#include "platform/util/UniqueFd.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Read in MountOf without a lock. When set, a letter whose target is a plain folder inside a mount
// still counts as mounted.
std::atomic<bool> folderDrivesForTests{false};

std::string ReadLink(const std::string& path) {
    std::string buffer(PATH_MAX, '\0');
    // A result of 0 or less, from an error or a file that is not a link, gives "", which Current
    // treats as not a link.
    const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length <= 0) {
        return {};
    }
    buffer.resize(static_cast<size_t>(length));
    return buffer;
}

// ---- the record of automatic letters ----

using LetterRecord = std::map<char, dev_t>; // letter -> block device

constexpr const char* recordName = "drive-letters";
constexpr size_t maxRecordBytes = 4096; // 23 short lines; anything longer is not ours

// Assignments kept in memory when the record cannot be written (no config dir, read-only).
std::mutex fallbackMutex;
// Guarded by fallbackMutex, and used in place of the file whenever the record could not be locked
// or read.
LetterRecord fallbackRecord;

LetterRecord ParseRecord(const std::string& text) {
    LetterRecord record;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        char letter = 0;
        unsigned maj = 0, min = 0;
        char extra = 0;
        // sscanf returns 3 only when nothing but spaces follows the device number, so "E 8:1"
        // becomes E -> makedev(8, 1). A line like "E 8:1 x", a malformed line, or a letter outside
        // D..Z is skipped. A repeated letter keeps its last line.
        if (std::sscanf(line.c_str(), "%c %u:%u %c", &letter, &maj, &min, &extra) == 3 &&
            letter >= 'D' && letter <= 'Z') {
            record[letter] = makedev(maj, min);
        }
    }
    return record;
}

std::string FormatRecord(const LetterRecord& record) {
    std::string text;
    for (const auto& [letter, device] : record) {
        text += letter;
        // Writes one line per letter, in letter order, in the form ParseRecord reads back.
        text += ' ' + std::to_string(major(device)) + ':' + std::to_string(minor(device)) + '\n';
    }
    return text;
}

bool ReadRecord(int dirFd, LetterRecord& record) {
    // O_NOFOLLOW refuses a symbolic link placed where the record should be.
    UniqueFd fd(::openat(dirFd, recordName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        // Any other open error returns false, and the caller falls back to the in-memory record.
        return errno == ENOENT; // none yet: an empty record
    }
    const auto text = ReadAll(fd.Get(), maxRecordBytes);
    if (!text) {
        // Unreadable, or too long to be ours: letters are given afresh (and the record
        // rewritten).
        return text.error() == EFBIG;
    }
    record = ParseRecord(*text);
    return true;
}

// Replaces the record crash-safely, under the config dir's lock.
bool WriteRecord(int dirFd, const LetterRecord& record) {
    RemoveStaleReplacements(dirFd, recordName);
    return ReplaceFileAt(dirFd, recordName, FormatRecord(record)).has_value();
}

// mkdir -p with private folders; whether dir exists afterwards.
bool MakeDirectories(const std::string& dir) {
    // Each pass creates the prefix up to the next '/': for "/home/u/.cfg" it makes "/home", then
    // "/home/u", then the whole path once find returns npos. Existing folders are accepted; new
    // ones get mode 0700 less the umask.
    for (size_t at = 1;; ++at) {
        at = dir.find('/', at);
        const std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        if (at == std::string::npos) {
            return true;
        }
    }
}

struct Candidate {
    // Points into the MountTable given to Current, so it is valid only while that table lives.
    const MountEntry* entry;
    dev_t device;
};

// Gives each candidate (one per device, in mount-point order) its letter: the one the
// record holds for its device when still free, else the lowest letter no mounted volume
// holds. Reads and updates the record under a lock on the config dir, so processes that
// ask at once agree.
std::map<dev_t, char> AssignLetters(const std::vector<Candidate>& candidates) {
    const std::string configDir = ConfigDir();
    UniqueFd dirFd;
    if (!configDir.empty() && MakeDirectories(configDir)) {
        dirFd.Reset(::open(configDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    // The exclusive lock lasts until dirFd is closed. Without a config dir, a folder, the lock or
    // a usable record file, the record comes from memory only.
    const bool locked = dirFd && ::flock(dirFd.Get(), LOCK_EX) == 0;
    // Taken after the file lock, so threads of this process also read and update the in-memory
    // record one at a time.
    std::lock_guard<std::mutex> guard(fallbackMutex);
    LetterRecord record;
    if (!locked || !ReadRecord(dirFd.Get(), record)) {
        record = fallbackRecord;
    }

    std::map<dev_t, char> assigned;
    std::set<char> taken;
    for (const auto& [letter, device] : record) {
        const bool mounted = std::any_of(candidates.begin(), candidates.end(),
                                         [&](const Candidate& c) { return c.device == device; });
        // A recorded letter is kept only for a device still mounted, and each letter and each
        // device is used once. A record listing one device under E and G therefore keeps E, the
        // first in letter order.
        if (mounted && !assigned.count(device) && taken.insert(letter).second) {
            assigned[device] = letter;
        }
    }
    for (const Candidate& candidate : candidates) {
        if (assigned.count(candidate.device)) {
            continue;
        }
        // Devices without a recorded letter take the lowest free letter, in candidate order. Past
        // Z a device gets no letter, and Current leaves it unmapped.
        for (char letter = 'D'; letter <= 'Z'; ++letter) {
            if (taken.insert(letter).second) {
                assigned[candidate.device] = letter;
                break;
            }
        }
    }

    // Only assigned devices go into the new record, so a device that is no longer mounted loses
    // its letter.
    LetterRecord updated;
    for (const auto& [device, letter] : assigned) {
        updated[letter] = device;
    }
    // A changed record is written to the file when locked; if the write fails or no lock was held,
    // it is kept in memory for the next call. A locked call that needed no change, or that wrote
    // the file, clears the memory copy.
    if (updated != record && !(locked && WriteRecord(dirFd.Get(), updated))) {
        fallbackRecord = updated;
    } else if (locked) {
        fallbackRecord.clear();
    }
    return assigned;
}

} // namespace

void SetFolderDrivesForTests(bool allowed) {
    folderDrivesForTests = allowed;
}

DriveMap DriveMap::Current() {
    return Current(MountTable::Load());
}

DriveMap DriveMap::Current(const MountTable& mounts) {
    DriveMap map;
    const std::string configDir = ConfigDir();
    const std::string folder = configDir.empty() ? std::string() : configDir + "/dosdevices";
    if (DIR* dir = folder.empty() ? nullptr : ::opendir(folder.c_str())) {
        // An existing dosdevices folder replaces automatic letters entirely, even when it holds no
        // links.
        map.explicit_ = true;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            // Only names made of a letter and a colon count, such as "d:"; other entries are
            // skipped.
            if (name.size() != 2 || name[1] != ':' ||
                !std::isalpha(static_cast<unsigned char>(name[0]))) {
                continue;
            }
            const std::string link = folder + "/" + name;
            std::string target = ReadLink(link);
            if (target.empty()) {
                continue; // not a symbolic link
            }
            if (target[0] != '/') {
                // Relative link targets are taken relative to the dosdevices folder.
                target = folder + "/" + target;
            }
            const char letter =
                static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
            // "d:" and "D:" both present: the lower-case link wins, as it is the usual one.
            auto same = std::find_if(map.drives_.begin(), map.drives_.end(),
                                     [&](const DriveMapping& d) { return d.letter == letter; });
            if (same == map.drives_.end()) {
                map.drives_.push_back({letter, target});
            } else if (std::islower(static_cast<unsigned char>(name[0]))) {
                same->target = target;
            }
        }
        ::closedir(dir);
    } else {
        map.drives_.push_back({'C', "/"});
        std::set<dev_t> excluded; // devices of the root and ones already a candidate
        for (const MountEntry& entry : mounts.Entries()) {
            struct stat st {};
            // Devices mounted at / are excluded so the root volume appears only as C:.
            if (entry.target == "/" && ::stat(entry.source.c_str(), &st) == 0 &&
                S_ISBLK(st.st_mode)) {
                excluded.insert(st.st_rdev);
            }
        }
        // Mount order, so that of several mounts of one device the first, the one the
        // others were bound from, is the one lettered.
        std::vector<const MountEntry*> ordered;
        for (const MountEntry& entry : mounts.Entries()) {
            ordered.push_back(&entry);
        }
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const MountEntry* a, const MountEntry* b) { return a->id < b->id; });
        std::vector<Candidate> candidates;
        for (const MountEntry* entry : ordered) {
            struct stat source {};
            struct stat target {};
            // A candidate is a mount other than / whose source is a block device under /dev/. It
            // must also be the entry the table gives for its target, and that target must be a
            // directory.
            if (entry->target == "/" || entry->source.rfind("/dev/", 0) != 0 ||
                ::stat(entry->source.c_str(), &source) != 0 || !S_ISBLK(source.st_mode) ||
                mounts.FindTarget(entry->target) != entry ||
                ::stat(entry->target.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
                continue;
            }
            // The insert fails for a device already excluded or already a candidate, so only the
            // first mount of each device, in mount order, becomes one.
            if (excluded.insert(source.st_rdev).second) {
                candidates.push_back({entry, source.st_rdev});
            }
        }
        // Candidates go in mount-point order, and new letters follow that order: with nothing
        // recorded, /media/b gets D: before /mnt/a gets E:.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) {
                             return a.entry->target < b.entry->target;
                         });
        const std::map<dev_t, char> letters = AssignLetters(candidates);
        for (const Candidate& candidate : candidates) {
            if (auto it = letters.find(candidate.device); it != letters.end()) {
                map.drives_.push_back({it->second, candidate.entry->target});
            }
        }
    }
    // The map ends sorted by letter, whichever way it was built.
    std::sort(map.drives_.begin(), map.drives_.end(),
              [](const DriveMapping& a, const DriveMapping& b) { return a.letter < b.letter; });
    return map;
}

const DriveMapping* DriveMap::Find(char letter) const {
    // Lookup ignores case, so 'd' finds D:.
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    for (const DriveMapping& drive : drives_) {
        if (drive.letter == upper) {
            return &drive;
        }
    }
    return nullptr;
}

const MountEntry* DriveMap::MountOf(const DriveMapping& drive, const MountTable& mounts,
                                    std::string* canonicalTarget) const {
    const auto canonical = CanonicalPath(drive.target);
    struct stat st {};
    // The target must resolve to an existing directory. A dangling link or a removed mount folder
    // gives nullptr, which ListDrives reports as not mounted.
    if (!canonical || ::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return nullptr;
    }
    if (canonicalTarget) {
        *canonicalTarget = *canonical;
    }
    // Normally only a folder that is itself a mount point counts.
    if (const MountEntry* entry = mounts.FindTarget(*canonical)) {
        return entry;
    }
    return folderDrivesForTests ? mounts.FindContaining(*canonical) : nullptr;
}

bool SplitDrivePath(const std::string& path, char& letter, std::string& rest) {
    // Example: "d:\X" gives 'D' and "\X", and "d:" gives an empty rest. Neither "\X" nor "1:" is a
    // drive path.
    if (path.size() < 2 || path[1] != ':' || !std::isalpha(static_cast<unsigned char>(path[0]))) {
        return false;
    }
    letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
    rest = path.substr(2);
    return true;
}

std::optional<std::string> DriveMountPoint(char letter) {
    // Builds a whole map on each call, so it reads the mount table and, without dosdevices, may
    // take the record lock.
    const DriveMap map = DriveMap::Current();
    if (const DriveMapping* drive = map.Find(letter)) {
        return drive->target;
    }
    return std::nullopt;
}

std::string JoinDrivePath(const std::string& target, const std::string& rest) {
    std::string tail = rest;
    std::replace(tail.begin(), tail.end(), '\\', '/');
    // Backslashes become slashes and leading slashes are dropped, so an all-slash rest becomes
    // empty.
    tail.erase(0, tail.find_first_not_of('/') == std::string::npos ? tail.size()
                                                                   : tail.find_first_not_of('/'));
    if (tail.empty()) {
        return target;
    }
    std::string base = target;
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    // Example: "/mnt/d/" with "\A\B.TMP" gives "/mnt/d/A/B.TMP", and "/" with "\x" gives "/x". An
    // empty rest returns the target unchanged.
    return base == "/" ? "/" + tail : base + "/" + tail;
}

std::optional<std::string> TranslatePath(const std::string& windowsPath) {
    char letter = 0;
    std::string rest;
    if (!SplitDrivePath(windowsPath, letter, rest)) {
        // Paths without a drive letter pass through unchanged.
        return windowsPath;
    }
    const auto target = DriveMountPoint(letter);
    if (!target) {
        return std::nullopt;
    }
    return JoinDrivePath(*target, rest);
}
