/*
 * Maps drive letters to POSIX folders and turns drive-letter paths into POSIX paths. When <config
 * dir>/dosdevices opens, its letter links make up the whole map. Otherwise C: is / and D: onward
 * go to mounted block devices in mount-point order. The map and mount table are loaded afresh on
 * each resolve. HasMedium checks the same table the map was built from, then the drive's rest of
 * path is joined onto its target.
 */
#include "platform/DriveMap.h"

#include "platform/VolumeApi.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// readlink does not add a terminator, so the buffer is cut to the returned length. A failure or an
// empty result gives "", which the caller takes to mean no link.
std::string ReadLink(const std::string& path) {
    std::string buffer(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length <= 0) {
        return {};
    }
    buffer.resize(static_cast<size_t>(length));
    return buffer;
}

// realpath allocates the result when given null, so it is freed here. A path that cannot be
// resolved is returned as spelled.
std::string Canonical(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) {
        return path;
    }
    std::string result = resolved;
    std::free(resolved);
    return result;
}

// stat follows symbolic links, so an alias of a device node also counts as a block device.
bool IsBlockDevice(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

} // namespace

DriveMap DriveMap::Current() {
    return Current(MountTable::Load());
}

DriveMap DriveMap::Current(const MountTable& mounts) {
    DriveMap map;
    const std::string configDir = ConfigDir();
    const std::string folder = configDir.empty() ? std::string() : configDir + "/dosdevices";
    // Once the folder opens, the map is explicit even if it holds no usable links. Only names of
    // the form letter-colon are taken.
    if (DIR* dir = folder.empty() ? nullptr : ::opendir(folder.c_str())) {
        map.explicit_ = true;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() != 2 || name[1] != ':' ||
                !std::isalpha(static_cast<unsigned char>(name[0]))) {
                continue;
            }
            const std::string link = folder + "/" + name;
            std::string target = ReadLink(link);
            if (target.empty()) {
                continue; // not a symbolic link
            }
            // A relative link target is joined onto the folder without being normalized.
            if (target[0] != '/') {
                target = folder + "/" + target;
            }
            const char letter =
                static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
            // "d:" and "D:" both present: the lower-case link wins, as it is the usual one.
            auto same = std::find_if(map.drives_.begin(), map.drives_.end(),
                                     [&](const DriveMapping& d) { return d.letter == letter; });
            // readdir order is unspecified, which is why the case rule decides the winner. If "D:"
            // -> /a is read first and "d:" -> /b later, D: maps to /b. In the other order it keeps
            // /b.
            if (same == map.drives_.end()) {
                map.drives_.push_back({letter, target});
            } else if (std::islower(static_cast<unsigned char>(name[0]))) {
                same->target = target;
            }
        }
        ::closedir(dir);
    } else {
        map.drives_.push_back({'C', "/"});
        std::vector<const MountEntry*> volumes;
        for (const MountEntry& entry : mounts.Entries()) {
            // An entry is kept only if it is not the root, its source is a /dev block device, and
            // it is the entry FindTarget returns for its own mount point.
            if (entry.target != "/" && entry.source.rfind("/dev/", 0) == 0 &&
                IsBlockDevice(entry.source) && mounts.FindTarget(entry.target) == &entry) {
                volumes.push_back(&entry);
            }
        }
        // Letters follow mount-point order, so /data gets D: and /home gets E:. The stable sort
        // keeps table order for equal targets.
        std::stable_sort(
            volumes.begin(), volumes.end(),
            [](const MountEntry* a, const MountEntry* b) { return a->target < b->target; });
        std::set<std::string> seenSources;
        // Only D: to Z: are given out, so a 24th volume onward gets no letter.
        char letter = 'D';
        for (const MountEntry* entry : volumes) {
            if (letter > 'Z') {
                break;
            }
            // A volume mounted at several places (bind mounts) gets one letter.
            if (seenSources.insert(Canonical(entry->source)).second) {
                map.drives_.push_back({letter++, entry->target});
            }
        }
    }
    // Explicit entries arrive in readdir order, and Drives promises letter order.
    std::sort(map.drives_.begin(), map.drives_.end(),
              [](const DriveMapping& a, const DriveMapping& b) { return a.letter < b.letter; });
    return map;
}

// Lookup ignores case, since letters are stored upper case.
const DriveMapping* DriveMap::Find(char letter) const {
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    for (const DriveMapping& drive : drives_) {
        if (drive.letter == upper) {
            return &drive;
        }
    }
    return nullptr;
}

bool DriveMap::HasMedium(const DriveMapping& drive, const MountTable& mounts) const {
    struct stat st {};
    if (::stat(drive.target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    // An explicit folder that exists but is neither a mount point nor named in fstab counts as a
    // plain folder with a medium.
    if (!explicit_) {
        return true; // the automatic map holds mounted volumes only
    }
    const std::string canonical = Canonical(drive.target);
    if (mounts.FindTarget(canonical)) {
        return true;
    }
    return !MountTable::InFstab(canonical);
}

// Only the first two characters are checked, so "C:foo" gives rest "foo", and "C:" gives an empty
// rest.
bool SplitDrivePath(const std::string& path, char& letter, std::string& rest) {
    if (path.size() < 2 || path[1] != ':' || !std::isalpha(static_cast<unsigned char>(path[0]))) {
        return false;
    }
    letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
    rest = path.substr(2);
    return true;
}

std::optional<std::string> DriveMountPoint(char letter) {
    const DriveMap map = DriveMap::Current();
    if (const DriveMapping* drive = map.Find(letter)) {
        return drive->target;
    }
    return std::nullopt;
}

namespace {

// Backslashes become slashes, leading separators are dropped, and trailing slashes of the target
// are trimmed unless it is "/". For example, "/mnt/d/" with "\A\B" gives "/mnt/d/A/B", and "/"
// with "\A" gives "/A". A rest of "\" alone returns the target as it is.
std::string JoinDrivePath(const std::string& target, const std::string& rest) {
    std::string tail = rest;
    std::replace(tail.begin(), tail.end(), '\\', '/');
    tail.erase(0, tail.find_first_not_of('/') == std::string::npos ? tail.size()
                                                                   : tail.find_first_not_of('/'));
    if (tail.empty()) {
        return target;
    }
    std::string base = target;
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    return base == "/" ? "/" + tail : base + "/" + tail;
}

} // namespace

// Unlike ResolveWindowsPath, this does not check for a medium. It gives nullopt only for an
// unmapped letter.
std::optional<std::string> TranslatePath(const std::string& windowsPath) {
    char letter = 0;
    std::string rest;
    if (!SplitDrivePath(windowsPath, letter, rest)) {
        return windowsPath;
    }
    const auto target = DriveMountPoint(letter);
    if (!target) {
        return std::nullopt;
    }
    return JoinDrivePath(*target, rest);
}

DWORD ResolveWindowsPath(const std::string& path, std::string& posixPath) {
    char letter = 0;
    std::string rest;
    if (!SplitDrivePath(path, letter, rest)) {
        posixPath = path;
        return ERROR_SUCCESS;
    }
    // One table serves both building the map and HasMedium, so both see the same mounts.
    const MountTable mounts = MountTable::Load();
    const DriveMap map = DriveMap::Current(mounts);
    const DriveMapping* drive = map.Find(letter);
    if (!drive) {
        // For example, "Q:" and "Q:\" give ERROR_INVALID_DRIVE, but "Q:\x" gives
        // ERROR_PATH_NOT_FOUND. On any error, posixPath is left unchanged.
        const bool driveItself = rest.empty() || rest == "\\" || rest == "/";
        return driveItself ? ERROR_INVALID_DRIVE : ERROR_PATH_NOT_FOUND;
    }
    if (!map.HasMedium(*drive, mounts)) {
        return ERROR_NOT_READY;
    }
    posixPath = JoinDrivePath(drive->target, rest);
    return ERROR_SUCCESS;
}
