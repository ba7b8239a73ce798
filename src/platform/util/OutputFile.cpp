#include "platform/util/OutputFile.h"

#include "platform/util/FileReplacement.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

constexpr const char* OnlyFiles =
    "; a report is written only to a new file or to a regular file of your own";

// Why a file standing at the name must not be replaced; empty when it may. Only a regular
// file of the caller's with one name: replacing a file with a second name would leave the
// old contents under the other name while the user believes them replaced.
std::string NotOurFile(const struct stat& st) {
    switch (st.st_mode & S_IFMT) {
    case S_IFREG:
        if (st.st_uid != ::geteuid()) {
            return "belongs to another user";
        }
        return st.st_nlink == 1 ? std::string() : "has more than one name (hard links)";
    case S_IFDIR:
        return "is a folder";
    case S_IFCHR:
    case S_IFBLK:
        return "is a device";
    case S_IFIFO:
        return "is a FIFO (named pipe)";
    case S_IFSOCK:
        return "is a socket";
    case S_IFLNK:
        return "is a symbolic link";
    default:
        return "is not a regular file";
    }
}

// Whether somebody other than the caller may change what a folder's names lead to: a folder
// writable by its group or by everyone (/tmp), or owned by another user than the caller
// and root. For root every file is "of its own", so only such a folder keeps another user
// from swapping a name under it.
bool OthersMayWrite(const struct stat& folder) {
    return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
           (folder.st_uid != ::geteuid() && folder.st_uid != 0);
}

// The kernel's own file systems, whose files are interfaces rather than files.
const char* KernelFileSystem(const struct statfs& fs) {
    switch (fs.f_type) {
    case PROC_SUPER_MAGIC:
        return "/proc";
    case SYSFS_MAGIC:
        return "/sys";
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
        return "the cgroup file system";
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
        return "the kernel's debug file system";
    case SECURITYFS_MAGIC:
        return "the kernel's security file system";
    case DEVPTS_SUPER_MAGIC:
        return "the terminals' file system";
    default:
        return nullptr;
    }
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".")
           : slash == 0               ? std::string("/")
                                      : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The kernel file system a chain of links at path passes through, or null.
const char* LinkThroughKernel(std::string path) {
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        struct statfs fs {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return nullptr;
        }
        const std::string folder = FolderOf(path);
        if (::statfs(folder.c_str(), &fs) == 0) {
            if (const char* kernel = KernelFileSystem(fs)) {
                return kernel;
            }
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0) {
            return nullptr;
        }
        path.assign(target, static_cast<std::size_t>(n));
        if (path[0] != '/') {
            path = folder + "/" + path;
        }
    }
    return nullptr; // a loop: realpath says so
}

} // namespace

tl::expected<void, std::string> OutputFile::TakeFolder(UniqueFd opened) {
    folder_ = std::move(opened);
    struct statfs fs {};
    struct stat folder {};
    if (::fstatfs(folder_.Get(), &fs) != 0 || ::fstat(folder_.Get(), &folder) != 0) {
        return tl::make_unexpected("cannot examine the folder " + folderPath_ + ": " +
                                   std::strerror(errno));
    }
    if (const char* kernel = KernelFileSystem(fs)) {
        return tl::make_unexpected(folderPath_ + " is on " + kernel +
                                   ", where files are the kernel's" + OnlyFiles);
    }
    folderDevice_ = folder.st_dev;
    folderShared_ = OthersMayWrite(folder);
    return {};
}

tl::expected<OutputFile, std::string> OutputFile::Claim(const std::string& path) {
    OutputFile file;
    file.path_ = path;
    file.folderPath_ = FolderOf(path);
    file.name_ = NameOf(path);
    if (file.name_.empty() || file.name_ == "." || file.name_ == "..") {
        return tl::make_unexpected("'" + path + "' names no file");
    }
    // The folder is opened by the kernel, which refuses links that others planted in
    // shared folders on the way (fs.protected_symlinks); the name in it is never followed
    // by the kernel and never looked up again by path.
    UniqueFd folder(::open(file.folderPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        return tl::make_unexpected(
            errno == ENOENT ? "the folder " + file.folderPath_ + " does not exist"
            : errno == ENOTDIR
                ? file.folderPath_ + " is not a folder"
                : "cannot open the folder " + file.folderPath_ + ": " + std::strerror(errno));
    }
    if (auto taken = file.TakeFolder(std::move(folder)); !taken) {
        return tl::make_unexpected(taken.error());
    }
    struct stat st {};
    if (::fstatat(file.folder_.Get(), file.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
        // A link through the kernel's file systems is no file: /dev/stdout leads through
        // /proc to whatever the standard output is at the moment.
        if (const char* kernel = LinkThroughKernel(path)) {
            return tl::make_unexpected(path + " is a symbolic link through " + kernel + OnlyFiles);
        }
        // A link is followed once, here, and only one the caller made in a folder nobody
        // else may change: reading a link ourselves bypasses the kernel's protection, so a
        // link another user planted in /tmp could otherwise lead root to any file of root's.
        if (st.st_uid != ::geteuid()) {
            return tl::make_unexpected(path + " is a symbolic link made by another user" +
                                       OnlyFiles);
        }
        if (file.folderShared_) {
            return tl::make_unexpected(path + " is a symbolic link in " + file.folderPath_ +
                                       ", a folder others may write" + OnlyFiles);
        }
        char target[PATH_MAX];
        const ssize_t n =
            ::readlinkat(file.folder_.Get(), file.name_.c_str(), target, sizeof target - 1);
        if (n <= 0) {
            return tl::make_unexpected("cannot read the symbolic link " + path + ": " +
                                       std::strerror(errno));
        }
        const std::string link(target, static_cast<std::size_t>(n));
        const UniqueFd linkFolder = std::move(file.folder_);
        file.folderPath_ =
            link[0] == '/' ? FolderOf(link) : FolderOf(file.folderPath_ + "/" + link);
        file.name_ = NameOf(link);
        if (file.name_.empty() || file.name_ == "." || file.name_ == "..") {
            return tl::make_unexpected(path + " is a symbolic link to " + link +
                                       ", which names no file" + OnlyFiles);
        }
        const std::string linkFolderPart = FolderOf(link);
        // Relative to the link's own folder, as the kernel would resolve it.
        UniqueFd opened(
            ::openat(linkFolder.Get(), linkFolderPart.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!opened || ::fstatat(opened.Get(), file.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return tl::make_unexpected(
                path + " is a symbolic link to something that does not exist" + OnlyFiles);
        }
        if (const std::string wrong = NotOurFile(st); !wrong.empty()) {
            return tl::make_unexpected(path + " is a symbolic link to " + link + ", which " +
                                       wrong + OnlyFiles);
        }
        if (auto taken = file.TakeFolder(std::move(opened)); !taken) {
            return tl::make_unexpected(taken.error());
        }
    }
    if (::faccessat(file.folder_.Get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return tl::make_unexpected("cannot write into " + file.folderPath_ + ": " +
                                   std::strerror(errno));
    }
    if (::fstatat(file.folder_.Get(), file.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (const std::string wrong = NotOurFile(st); !wrong.empty()) {
            return tl::make_unexpected(path + " " + wrong + OnlyFiles);
        }
        if (file.folderShared_) {
            return tl::make_unexpected(path + " already exists in " + file.folderPath_ +
                                       ", a folder others may write; a report replaces a file "
                                       "only in a folder of your own");
        }
    } else if (errno != ENOENT) {
        return tl::make_unexpected("cannot examine " + path + ": " + std::strerror(errno));
    }
    return file;
}

tl::expected<void, std::string> OutputFile::Write(const std::string& text, unsigned mode) const {
    const int dir = folder_.Get();
    auto replacement = FileReplacement::Prepare(dir, name_, text, static_cast<mode_t>(mode));
    if (!replacement) {
        return tl::make_unexpected(replacement.error().Text(path_));
    }
    // What stands at the name now, in the folder opened at the claim: still nothing, or
    // still a file of the caller's.
    struct stat st {};
    tl::expected<void, FileError> committed;
    if (::fstatat(dir, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (const std::string wrong = NotOurFile(st); !wrong.empty()) {
            return tl::make_unexpected(path_ + " " + wrong + " now; it changed during the run" +
                                       OnlyFiles);
        }
        if (folderShared_) {
            // Nothing stood there at the claim: in a shared folder, somebody else made it.
            return tl::make_unexpected(
                path_ + " was made by something else during the run; it was left alone");
        }
        committed = replacement->Commit();
    } else if (errno != ENOENT) {
        return tl::make_unexpected("cannot examine " + path_ + ": " + std::strerror(errno));
    } else {
        committed = replacement->CommitIfFree();
        if (!committed && committed.error().code == EEXIST) {
            return tl::make_unexpected(
                path_ + " was made by something else during the run; it was left alone");
        }
    }
    if (!committed) {
        return tl::make_unexpected(committed.error().Text(path_));
    }
    return {};
}
