/*
 * Answers who uses a device or a file system by walking /proc. Every numeric entry except this
 * process is visited, and its fd/, map_files/, cwd, root, cmdline and comm are examined with stat,
 * readlink and read. DeviceHeldOpen and FuseDaemonDevice match block devices held open by st_rdev;
 * FileSystemUsers matches files by st_dev and collects pids and command names. An entry that
 * cannot be opened or stat'ed, for instance because the process ended during the walk, simply
 * counts as not matching.
 */
#include "platform/volume/DeviceUsers.h"

#include "platform/drives/CanonicalPath.h"
#include "platform/util/UniqueFd.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Reads a /proc file of NUL-separated strings.
std::vector<std::string> ReadNulList(const std::string& path) {
    // An unreadable file yields an empty list. Each NUL ends an item, and a last item without one
    // is kept as well: "a\0b" gives "a" and "b".
    std::vector<std::string> items;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return items;
    }
    std::string data;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd.Get(), buf, sizeof buf)) > 0) {
        data.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find('\0', start);
        if (end == std::string::npos) {
            end = data.size();
        }
        items.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

std::string ReadLink(const std::string& path) {
    char buf[PATH_MAX];
    // One byte is held back because readlink does not terminate its result; the returned length
    // builds the string. A failure gives an empty string.
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Calls f with "/proc/<pid>" of every process but this one.
template <typename F> void ForEachProcess(F&& f) {
    DIR* dir = opendir("/proc");
    if (!dir) {
        return;
    }
    pid_t self = getpid();
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        // Only names that are wholly a positive number are processes; ".", ".." and names such as
        // "self" stop strtol early and are skipped.
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self) {
            continue;
        }
        f(std::string("/proc/") + entry->d_name);
    }
    closedir(dir);
}

// Block devices (st_rdev) that a process holds open, with the path it opened.
std::vector<std::pair<dev_t, std::string>> OpenBlockDevices(const std::string& procDir) {
    std::vector<std::pair<dev_t, std::string>> devices;
    std::string fdDir = procDir + "/fd";
    DIR* dir = opendir(fdDir.c_str());
    if (!dir) {
        return devices;
    }
    while (dirent* entry = readdir(dir)) {
        // Skips "." and "..", which are not descriptors.
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::string link = fdDir + "/" + entry->d_name;
        struct stat st {};
        // stat follows the fd link to the open file itself, and its st_rdev is paired with the
        // link text, the path the process opened.
        if (stat(link.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            devices.emplace_back(st.st_rdev, ReadLink(link));
        }
    }
    closedir(dir);
    return devices;
}

} // namespace

bool DeviceHeldOpen(dev_t device) {
    bool held = false;
    ForEachProcess([&](const std::string& procDir) {
        // Once a holder is found, the remaining processes are passed over without looking at their
        // descriptors.
        if (held) {
            return;
        }
        for (const auto& d : OpenBlockDevices(procDir)) {
            if (d.first == device) {
                held = true;
            }
        }
    });
    return held;
}

// A FUSE mount that is not "fuseblk" (fusefat) has no trustworthy device in the mount
// table: its source is whatever the mounter chose to call it. Its daemon knows.
std::string FuseDaemonDevice(const std::string& mountPoint) {
    std::string device;
    int matches = 0;
    ForEachProcess([&](const std::string& procDir) {
        // Only a daemon run by root speaks for a device: anyone may mount a FUSE file
        // system and name any device in its command line or its fsname.
        struct stat owner {};
        // The owner of /proc/<pid> is taken as the user the process runs as.
        if (stat(procDir.c_str(), &owner) != 0 || owner.st_uid != 0) {
            return;
        }
        auto args = ReadNulList(procDir + "/cmdline");
        // A command line with only the program name names no mount point.
        if (args.size() < 2) {
            return;
        }
        std::string cwd = ReadLink(procDir + "/cwd");
        // Options (a leading '-') and empty arguments are not paths. Relative paths are resolved
        // against the daemon's working folder, the way the daemon itself would have resolved them.
        auto resolve = [&](const std::string& arg) -> std::optional<std::string> {
            if (arg.empty() || arg[0] == '-') {
                return std::nullopt;
            }
            return CanonicalPath(arg[0] == '/' ? arg : cwd + "/" + arg);
        };
        bool namesMountPoint = false;
        // Argument 0 is the program itself, so the search starts at 1.
        for (std::size_t i = 1; i < args.size(); ++i) {
            auto r = resolve(args[i]);
            if (r && *r == mountPoint) {
                namesMountPoint = true;
            }
        }
        if (!namesMountPoint) {
            return;
        }
        // A held-open device counts only if an argument also names that device node, so a device
        // the daemon opened for another reason is not taken. The reported path is the one the
        // daemon opened.
        for (const auto& [rdev, path] : OpenBlockDevices(procDir)) {
            for (std::size_t i = 1; i < args.size(); ++i) {
                struct stat st {};
                auto r = resolve(args[i]);
                if (r && stat(r->c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == rdev) {
                    device = path;
                    ++matches;
                    // The return leaves this process after its first match, so matches counts
                    // processes, not devices.
                    return;
                }
            }
        }
    });
    // Several fitting daemons are ambiguous and none gives no answer; both cases return an empty
    // string.
    return matches == 1 ? device : std::string();
}

namespace {

// Whether any entry of the folder (fd/ or map_files/ of a process) leads to a file on
// fileDevice.
bool AnyEntryOn(const std::string& folder, dev_t fileDevice) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        return false;
    }
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        struct stat st {};
        // Here st_dev, the file system that holds the file, is compared, not st_rdev as for block
        // devices.
        if (stat((folder + "/" + entry->d_name).c_str(), &st) == 0 && st.st_dev == fileDevice) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

bool LinkOn(const std::string& link, dev_t fileDevice) {
    struct stat st {};
    return stat(link.c_str(), &st) == 0 && st.st_dev == fileDevice;
}

} // namespace

std::vector<FileSystemUser> FileSystemUsers(dev_t fileDevice) {
    std::vector<FileSystemUser> users;
    ForEachProcess([&](const std::string& procDir) {
        // Checks run from cheapest to dearest and stop at the first hit.
        if (!LinkOn(procDir + "/cwd", fileDevice) && !LinkOn(procDir + "/root", fileDevice) &&
            !AnyEntryOn(procDir + "/fd", fileDevice) &&
            !AnyEntryOn(procDir + "/map_files", fileDevice)) {
            return;
        }
        FileSystemUser user;
        // Adding 6 skips "/proc/", so "/proc/1234" gives 1234.
        user.pid = static_cast<pid_t>(std::strtol(procDir.c_str() + 6, nullptr, 10));
        UniqueFd comm(open((procDir + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
        char buf[64] = {};
        // At most 63 bytes are read, which keeps buf terminated; the trailing newline of comm is
        // trimmed below.
        const ssize_t n = comm ? read(comm.Get(), buf, sizeof buf - 1) : -1;
        user.name = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
        while (!user.name.empty() && user.name.back() == '\n') {
            user.name.pop_back();
        }
        // Anyone may name a process: no control character reaches a terminal.
        std::replace_if(
            user.name.begin(), user.name.end(),
            [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, '?');
        users.push_back(user);
    });
    // Sorted by pid so the listing is the same from run to run.
    std::sort(users.begin(), users.end(),
              [](const FileSystemUser& a, const FileSystemUser& b) { return a.pid < b.pid; });
    return users;
}

std::string FileSystemUsersText(const std::vector<FileSystemUser>& users) {
    std::string text;
    for (const FileSystemUser& user : users) {
        // Entries are joined with ", " and an empty name shows as "?"; an empty list gives an
        // empty string.
        text += (text.empty() ? "" : ", ") + std::to_string(user.pid) + " (" +
                (user.name.empty() ? std::string("?") : user.name) + ")";
    }
    return text;
}
