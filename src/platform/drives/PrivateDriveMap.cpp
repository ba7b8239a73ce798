#include "platform/drives/PrivateDriveMap.h"

#include "platform/util/ProgramFolders.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const TempFolder = "/tmp";

// The pid in "voidmark-helper.<pid>.XXXXXX"; 0 when the name has none (a folder of a build
// that did not name it, whose process cannot be told gone: it is left alone).
pid_t OwnerOf(const std::string& name) {
    const std::string prefix = PrivateDriveMap::FolderPrefix;
    if (name.rfind(prefix, 0) != 0) {
        return 0;
    }
    const std::string rest = name.substr(prefix.size());
    const auto dot = rest.find('.');
    if (dot == std::string::npos || dot == 0 || dot > 9) {
        return 0;
    }
    pid_t pid = 0;
    for (std::size_t i = 0; i < dot; ++i) {
        if (rest[i] < '0' || rest[i] > '9') {
            return 0;
        }
        pid = pid * 10 + (rest[i] - '0');
    }
    return pid;
}

bool ProcessAlive(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Removes what folder holds (the drive map, and the hives and locks the registry keeps in a
// config folder) through descriptors, never following a link, then the folder. Only folders
// of ours come here: made 0700 by root, so nobody else can have put anything in them.
void EmptyFolder(int folder, int depth) {
    const int listed = ::dup(folder);
    if (listed < 0) {
        return;
    }
    DIR* dir = ::fdopendir(listed);
    if (!dir) {
        ::close(listed);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const int sub = depth > 0 ? ::openat(folder, name.c_str(),
                                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                      : -1;
            if (sub >= 0) {
                EmptyFolder(sub, depth - 1);
                ::close(sub);
            }
            ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(folder, name.c_str(), 0);
        }
    }
}

// Removes the folder name in parent (a descriptor of /tmp) when it is a drive map nobody
// uses: a real folder owned by this user, private to it, whose lock is free.
bool RemoveFolder(int parent, const std::string& name) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return false;
    }
    const int folder =
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        return false;
    }
    struct stat opened {};
    // A live owner holds the lock (it takes it before it puts anything in the folder).
    const bool unused = ::fstat(folder, &opened) == 0 && opened.st_dev == st.st_dev &&
                        opened.st_ino == st.st_ino && ::flock(folder, LOCK_EX | LOCK_NB) == 0;
    if (unused) {
        EmptyFolder(folder, 1);
    }
    const bool removed = unused && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
    ::close(folder);
    return removed;
}

} // namespace

int PrivateDriveMap::RemoveLeftBehind() {
    const int parent = ::open(TempFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        return 0;
    }
    std::vector<std::string> candidates;
    if (const int listed = ::dup(parent); listed >= 0) {
        if (DIR* dir = ::fdopendir(listed)) {
            while (const dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                const pid_t owner = OwnerOf(name);
                if (owner > 0 && owner != ::getpid() && !ProcessAlive(owner)) {
                    candidates.push_back(name);
                }
            }
            ::closedir(dir);
        } else {
            ::close(listed);
        }
    }
    int removed = 0;
    for (const std::string& name : candidates) {
        removed += RemoveFolder(parent, name) ? 1 : 0;
    }
    ::close(parent);
    return removed;
}

PrivateDriveMap::~PrivateDriveMap() {
    Remove();
    if (hadConfig_) {
        ::setenv("QUORVANE_CONFIG_DIR", oldConfig_.c_str(), 1);
    } else {
        ::unsetenv("QUORVANE_CONFIG_DIR");
    }
    if (hadState_) {
        ::setenv("QUORVANE_STATE_DIR", oldState_.c_str(), 1);
    } else {
        ::unsetenv("QUORVANE_STATE_DIR");
    }
}

void PrivateDriveMap::Remove() {
    if (folder_.empty()) {
        return;
    }
    // Everything in it is this process's: the drive map, and what the registry and the drive
    // map keep in a config folder (the machine hive a wipe sets, automatic letters).
    if (lockFd_ >= 0) {
        EmptyFolder(lockFd_, 1);
    }
    ::rmdir(folder_.c_str());
    folder_.clear();
    if (lockFd_ >= 0) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
}

tl::expected<void, std::string> PrivateDriveMap::Map(char letter, const std::string& mountPoint) {
    if (letter < 'A' || letter > 'Z' || (!mountPoint.empty() && mountPoint[0] != '/')) {
        return tl::make_unexpected(std::string("no drive letter and mount point to map"));
    }
    if (folder_.empty()) {
        // The journals stay where this process keeps them now.
        const std::string state = StateDir();
        if (const char* old = std::getenv("QUORVANE_CONFIG_DIR")) {
            hadConfig_ = true;
            oldConfig_ = old;
        }
        if (const char* old = std::getenv("QUORVANE_STATE_DIR")) {
            hadState_ = true;
            oldState_ = old;
        }
        // Named by this process, so that a start after it was killed can tell it is gone.
        std::string name =
            std::string(TempFolder) + "/" + FolderPrefix + std::to_string(::getpid()) + ".XXXXXX";
        if (!::mkdtemp(name.data())) {
            return tl::make_unexpected(std::string("cannot make a private drive map: ") +
                                       std::strerror(errno));
        }
        folder_ = name;
        lockFd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0 ||
            ::mkdir((folder_ + "/dosdevices").c_str(), 0700) != 0) {
            const std::string why = std::strerror(errno);
            Remove();
            return tl::make_unexpected("cannot make a private drive map: " + why);
        }
        if (!state.empty()) {
            ::setenv("QUORVANE_STATE_DIR", state.c_str(), 1);
        }
        ::setenv("QUORVANE_CONFIG_DIR", folder_.c_str(), 1);
    }
    const std::string link = folder_ + "/dosdevices/" + static_cast<char>(letter - 'A' + 'a') + ":";
    ::unlink(link.c_str());
    if (::symlink(mountPoint.c_str(), link.c_str()) != 0) {
        return tl::make_unexpected(std::string("cannot map drive ") + letter +
                                   ": to the mount point: " + std::strerror(errno));
    }
    return {};
}
