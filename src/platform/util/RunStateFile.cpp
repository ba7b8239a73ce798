/*
 * Keeps a per-run state file with a lock file beside it in the user's state folder, so a later
 * process can tell a crashed run's file from one still in use. Create makes the folder, checks it
 * is the user's own and not writable by others, takes an exclusive flock on a fresh lock file and
 * writes the first state. Write replaces the state crash-safely through the same folder
 * descriptor, and Remove deletes the state, stale siblings and the lock. FindLeftovers returns
 * only files whose lock it could take, and holds that lock in each returned object.
 */
#include "platform/util/RunStateFile.h"

#include "platform/util/FileReplacement.h"
#include "platform/util/ProgramFolders.h"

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

// Makes the folders of dir that are missing (private to the user); false with errno set.
bool MakeDirs(const std::string& dir) {
    // Makes each prefix in turn. Example: "/a/b" tries "/a" then "/a/b"; starting the search at
    // at+1 skips a leading slash, so no empty path is made, and folders that exist are passed
    // over.
    std::size_t at = 0;
    while (at != std::string::npos) {
        at = dir.find('/', at + 1);
        const std::string path = dir.substr(0, at);
        if (!path.empty() && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

// Why a file or folder with these attributes must not be believed by this process: an
// owner other than the effective user, or write access for anybody else. Empty when it may.
std::string Distrust(const struct stat& st) {
    if (st.st_uid != ::geteuid()) {
        return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        return "can be written by other users";
    }
    return {};
}

// The state folder, opened without following a symbolic link and checked to be the user's
// own; why not otherwise. A folder that does not exist gives a descriptor that is not valid
// when missingIsFine.
tl::expected<UniqueFd, std::string> OpenStateFolder(const std::string& dir, bool missingIsFine) {
    UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!folder) {
        const int error = errno;
        if (error == ENOENT && missingIsFine) {
            return UniqueFd();
        }
        // ELOOP comes from O_NOFOLLOW on a link, and lstat tells the two refusals apart for the
        // message.
        if ((error == ELOOP || error == ENOTDIR) && ::lstat(dir.c_str(), &st) == 0) {
            return tl::make_unexpected(
                "the state folder " + dir +
                (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a folder"));
        }
        return tl::make_unexpected("cannot open the state folder " + dir + ": " +
                                   std::strerror(error));
    }
    if (::fstat(folder.Get(), &st) != 0) {
        return tl::make_unexpected("cannot read the state folder " + dir + ": " +
                                   std::strerror(errno));
    }
    if (const std::string why = Distrust(st); !why.empty()) {
        return tl::make_unexpected("the state folder " + dir + " " + why);
    }
    return folder;
}

UniqueFd Duplicate(const UniqueFd& fd) {
    return UniqueFd(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0));
}

// Reads a leftover's file; false (distrust set, or errno for a read failure) when its
// text is not to be used.
bool ReadTrusted(int folder, const std::string& name, std::string& text, std::string& distrust) {
    // O_NONBLOCK keeps a FIFO at the name from hanging the open; it is then refused as not a
    // regular file.
    UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0) {
        // Only a link gets a distrust text; other failures leave it empty with errno set, which
        // FindLeftovers checks for ENOENT.
        if (errno == ELOOP) {
            distrust = "it is a symbolic link";
        }
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        distrust = "it is not a regular file";
        return false;
    }
    if (const std::string why = Distrust(st); !why.empty()) {
        distrust = "it " + why;
        return false;
    }
    // No file of ours is larger than this.
    auto read = ReadAll(fd.Get(), 1u << 20);
    if (!read) {
        errno = read.error();
        return false;
    }
    text = std::move(*read);
    return true;
}

} // namespace

tl::expected<void, std::string> RunStateFile::Create(const std::string& suffix,
                                                     const std::string& text) {
    // Drops any earlier run's lock and folder first; as the members are set only at the end, a
    // failed Create leaves the object empty.
    Release();
    const std::string dir = StateDir();
    if (dir.empty()) {
        return tl::make_unexpected("there is no state folder (no home folder)");
    }
    if (!MakeDirs(dir)) {
        return tl::make_unexpected("cannot make the state folder " + dir + ": " +
                                   std::strerror(errno));
    }
    auto opened = OpenStateFolder(dir, false);
    if (!opened) {
        return tl::make_unexpected(opened.error());
    }
    UniqueFd folder = std::move(*opened);
    std::random_device random;
    char base[64];
    // Example: pid 4242 with random value 0x1a2b3c4d gives "run-4242-1a2b3c4d", a lock
    // "run-4242-1a2b3c4d.lock" and a state file of base plus suffix; FindLeftovers gets the lock
    // name back by stripping the suffix.
    std::snprintf(base, sizeof base, "run-%d-%08x", static_cast<int>(::getpid()), random());
    const std::string lockName = base + std::string(LockSuffix);
    UniqueFd lock(::openat(folder.Get(), lockName.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The exclusive flock marks the run as alive for as long as lock_ stays open.
    if (!lock || ::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        const std::string why = "cannot create a lock in " + dir + ": " + std::strerror(errno);
        if (lock) {
            ::unlinkat(folder.Get(), lockName.c_str(), 0);
        }
        return tl::make_unexpected(why);
    }
    const std::string name = base + suffix;
    // The lock exists before the state file is written; if the write fails the lock file is
    // unlinked again.
    if (const auto written = ReplaceFileAt(folder.Get(), name, text); !written) {
        ::unlinkat(folder.Get(), lockName.c_str(), 0);
        return tl::make_unexpected(written.error() + " (in " + dir + ")");
    }
    folder_ = std::move(folder);
    name_ = name;
    lockName_ = lockName;
    path_ = dir + "/" + name;
    lock_ = std::move(lock);
    return {};
}

tl::expected<void, std::string> RunStateFile::Write(const std::string& text) {
    if (!folder_) {
        return tl::make_unexpected("no state file is open");
    }
    return ReplaceFileAt(folder_.Get(), name_, text);
}

bool RunStateFile::Remove() {
    if (!folder_) {
        return false;
    }
    const bool removed = ::unlinkat(folder_.Get(), name_.c_str(), 0) == 0 || errno == ENOENT;
    RemoveStaleReplacements(folder_.Get(), name_); // of a run killed while it wrote
    ::unlinkat(folder_.Get(), lockName_.c_str(), 0);
    return removed;
}

void RunStateFile::Release() {
    // Closing the lock descriptor drops the flock, after which FindLeftovers can claim the state
    // file if it is still there.
    lock_.Reset();
    folder_.Reset();
    name_.clear();
    lockName_.clear();
    path_.clear();
}

std::vector<RunStateFile::Leftover> RunStateFile::FindLeftovers(const std::string& suffix,
                                                                std::string& folderProblem) {
    folderProblem.clear();
    std::vector<Leftover> leftovers;
    const std::string dir = StateDir();
    if (dir.empty()) {
        return leftovers;
    }
    auto opened = OpenStateFolder(dir, true);
    if (!opened) {
        folderProblem = opened.error();
        return leftovers;
    }
    const UniqueFd folder = std::move(*opened);
    // A missing folder comes back as an invalid descriptor, which means no listing and no
    // leftovers.
    UniqueFd listed = folder ? Duplicate(folder) : UniqueFd();
    DIR* d = listed ? ::fdopendir(listed.Get()) : nullptr;
    if (!d) {
        return leftovers;
    }
    // Once fdopendir succeeds the listing owns the descriptor and closedir closes it; releasing
    // keeps it from being closed twice.
    listed.Release(); // the listing owns it now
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
        file.folder_ = Duplicate(folder);
        file.name_ = name;
        file.lockName_ = name.substr(0, name.size() - suffix.size()) + LockSuffix;
        file.path_ = dir + "/" + name;
        // A run that is alive holds its lock.
        file.lock_.Reset(::openat(folder.Get(), file.lockName_.c_str(),
                                  O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        // O_CREAT without O_EXCL makes a lock file again where it is missing, so such a leftover
        // can still be claimed; a failing flock means its run is alive, and the file is skipped.
        if (!file.folder_ || !file.lock_ || ::flock(file.lock_.Get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        // Other read failures still give a leftover: distrust says why its text is not to be used,
        // or stays empty with empty text after a read error.
        if (!ReadTrusted(folder.Get(), name, leftover.text, leftover.distrust) &&
            leftover.distrust.empty() && errno == ENOENT) {
            continue; // its run ended cleanly while we looked
        }
        // Each leftover keeps its own folder descriptor and the lock it holds, so the caller can
        // Write or Remove it while no other process can claim it.
        leftovers.push_back(std::move(leftover));
    }
    return leftovers;
}
