#include "platform/util/RunStateFile.h"

#include "platform/util/ProgramFolders.h"
#include "platform/util/SafeFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* LockSuffix = ".lock";

bool MakeDirs(const std::string& dir) {
    std::string path;
    std::size_t at = 0;
    while (at != std::string::npos) {
        at = dir.find('/', at + 1);
        path = dir.substr(0, at);
        if (path.empty()) {
            continue;
        }
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadWholeFile(const std::string& path, std::string& text) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    text.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > (1u << 20)) {
            return false; // no file of ours is this large
        }
    }
}

std::string LockPathOf(const std::string& path, const std::string& suffix) {
    return path.substr(0, path.size() - suffix.size()) + LockSuffix;
}

} // namespace

bool RunStateFile::Create(const std::string& suffix, const std::string& text, std::string& why) {
    Release();
    const std::string dir = StateDir();
    if (dir.empty() || !MakeDirs(dir)) {
        why = "cannot make the state folder " + (dir.empty() ? std::string("(no home)") : dir) +
              ": " + std::strerror(errno);
        return false;
    }
    std::random_device random;
    char name[64];
    std::snprintf(name, sizeof name, "/run-%d-%08x", static_cast<int>(::getpid()), random());
    const std::string base = dir + name;
    UniqueFd lock(::open((base + LockSuffix).c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock || ::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        why = "cannot create a lock in " + dir + ": " + std::strerror(errno);
        return false;
    }
    if (!WriteFileCrashSafe(base + suffix, text, why)) {
        ::unlink((base + LockSuffix).c_str());
        return false;
    }
    path_ = base + suffix;
    lockPath_ = base + LockSuffix;
    lock_ = std::move(lock);
    return true;
}

bool RunStateFile::Write(const std::string& text) {
    std::string ignored;
    return !path_.empty() && WriteFileCrashSafe(path_, text, ignored);
}

bool RunStateFile::Remove() {
    if (path_.empty()) {
        return false;
    }
    const bool removed = ::unlink(path_.c_str()) == 0 || errno == ENOENT;
    ::unlink(lockPath_.c_str());
    return removed;
}

void RunStateFile::Release() {
    lock_.Reset();
    path_.clear();
    lockPath_.clear();
}

std::vector<RunStateFile::Leftover> RunStateFile::FindLeftovers(const std::string& suffix) {
    std::vector<Leftover> leftovers;
    const std::string dir = StateDir();
    DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str());
    if (!d) {
        return leftovers;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), std::string::npos, suffix) == 0) {
            names.push_back(name);
        }
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        Leftover leftover;
        RunStateFile& file = leftover.file;
        file.path_ = dir + "/" + name;
        file.lockPath_ = LockPathOf(file.path_, suffix);
        // A run that is alive holds its lock.
        file.lock_.Reset(
            ::open(file.lockPath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.lock_ || ::flock(file.lock_.Get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        if (!ReadWholeFile(file.path_, leftover.text) && errno == ENOENT) {
            continue; // its run ended cleanly while we looked
        }
        leftovers.push_back(std::move(leftover));
    }
    return leftovers;
}
