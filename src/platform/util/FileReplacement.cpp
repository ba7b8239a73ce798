/*
 * Replaces a file in a folder held open so that the name shows either the old contents or the new,
 * never a part. Prepare creates a randomly named sibling exclusively, sets its mode, writes it and
 * fsyncs it, and returns a FileReplacement that owns the sibling's name and descriptor. Commit or
 * CommitIfFree then renames the sibling over the name and fsyncs the folder. Until a rename
 * succeeds, destroying the object unlinks the sibling, so a failure in Prepare or in the rename
 * removes it again.
 */
#include "platform/util/FileReplacement.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// RemoveStaleReplacements finds siblings by the name followed by this mark, so SiblingName and it
// must keep using the same text.
constexpr const char* SiblingMark = ".tmp.";

// Example: "hive" gives "hive.tmp." followed by six characters drawn from the 62 letters and
// digits, such as "hive.tmp.a9Qz03".
std::string SiblingName(const std::string& name) {
    static constexpr char Letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string sibling = name + SiblingMark;
    for (int i = 0; i < 6; ++i) {
        // sizeof counts the terminating NUL, so subtracting one keeps the index on the 62 usable
        // characters.
        sibling += Letters[random() % (sizeof Letters - 1)];
    }
    return sibling;
}

} // namespace

std::string FileError::Text(const std::string& name) const {
    return std::string(what) + " " + name + ": " + std::strerror(code);
}

FileReplacement::FileReplacement(ISystemCalls& calls, int folder, std::string name,
                                 std::string temp, UniqueFd file)
    : calls_(&calls), folder_(folder), name_(std::move(name)), temp_(std::move(temp)),
      file_(std::move(file)) {}

// Emptying the moved-from temp_ keeps that object's destructor from unlinking the sibling this one
// now owns.
FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : calls_(other.calls_), folder_(other.folder_), name_(std::move(other.name_)),
      temp_(std::exchange(other.temp_, std::string())), file_(std::move(other.file_)) {}

// A non-empty temp_ means no rename succeeded, so the sibling is unlinked here; the result is
// ignored.
FileReplacement::~FileReplacement() {
    if (!temp_.empty()) {
        ::unlinkat(folder_, temp_.c_str(), 0);
    }
}

tl::expected<FileReplacement, FileError>
FileReplacement::Prepare(int folder, const std::string& name, std::string_view text, mode_t mode,
                         ISystemCalls& calls) {
    UniqueFd fd;
    std::string temp;
    // Only a name collision (EEXIST from O_EXCL) leads to another try with a new random name, up
    // to 16 in all; any other error stops at once and its errno is reported below.
    for (int attempt = 0; !fd && attempt < 16; ++attempt) {
        temp = SiblingName(name);
        fd.Reset(::openat(folder, temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) {
            break;
        }
    }
    if (!fd) {
        return tl::make_unexpected(FileError{"cannot create", errno});
    }
    // From here on the object owns the sibling, so each early return below destroys it and unlinks
    // the sibling.
    FileReplacement replacement(calls, folder, name, temp, std::move(fd));
    // The mode exactly, whatever the umask: a hive others may read stays readable.
    if (::fchmod(replacement.file_.Get(), mode) != 0) {
        return tl::make_unexpected(FileError{"cannot write", errno});
    }
    if (const auto written = WriteAll(replacement.file_.Get(), text, calls); !written) {
        return tl::make_unexpected(FileError{"cannot write", written.error()});
    }
    // The contents must be on disk before the rename makes them visible, or a crash could leave an
    // empty or partial file at the name.
    if (calls.Fsync(replacement.file_.Get()) != 0) {
        return tl::make_unexpected(FileError{"cannot flush", errno});
    }
    return replacement;
}

tl::expected<void, FileError> FileReplacement::Commit() {
    return Rename(0);
}

tl::expected<void, FileError> FileReplacement::CommitIfFree() {
    return Rename(RENAME_NOREPLACE);
}

tl::expected<void, FileError> FileReplacement::Rename(unsigned flags) {
    int rc = calls_->RenameAt(folder_, temp_.c_str(), folder_, name_.c_str(), flags);
    // Where RENAME_NOREPLACE is rejected with EINVAL or ENOSYS, a plain rename follows, which
    // replaces whatever is at the name; EEXIST from a working no-replace rename is not retried.
    if (rc != 0 && flags != 0 && (errno == EINVAL || errno == ENOSYS)) {
        rc = calls_->RenameAt(folder_, temp_.c_str(), folder_, name_.c_str(), 0);
    }
    if (rc != 0) {
        return tl::make_unexpected(FileError{"cannot replace", errno});
    }
    // Cleared before the folder flush, so neither the destructor nor a failed flush removes the
    // file that now stands at the name.
    temp_.clear();
    if (calls_->Fsync(folder_) != 0) {
        return tl::make_unexpected(FileError{"cannot flush the folder of", errno, true});
    }
    return {};
}

tl::expected<void, std::string> ReplaceFileAt(int folder, const std::string& name,
                                              std::string_view text, mode_t mode) {
    auto replacement = FileReplacement::Prepare(folder, name, text, mode);
    if (!replacement) {
        return tl::make_unexpected(replacement.error().Text(name));
    }
    if (const auto committed = replacement->Commit(); !committed) {
        return tl::make_unexpected(committed.error().Text(name));
    }
    return {};
}

void RemoveStaleReplacements(int folder, const std::string& name) {
    const std::string prefix = name + SiblingMark;
    // A descriptor of its own for the listing, because closedir closes the one fdopendir takes;
    // when fdopendir fails it is still open and is closed by hand.
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!dir) {
        if (listed >= 0) {
            ::close(listed);
        }
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        // A prefix match: for "hive" it matches "hive.tmp.XXXXXX" but neither "hive" itself nor
        // siblings of "hive2".
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
            ::unlinkat(folder, entry->d_name, 0);
        }
    }
    ::closedir(dir);
}

tl::expected<std::string, int> ReadAll(int fd, std::size_t limit, ISystemCalls& calls) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = calls.Read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return tl::make_unexpected(errno);
        }
        if (n == 0) {
            return out;
        }
        out.append(buffer, static_cast<std::size_t>(n));
        // Checked after appending, so up to one buffer of 65536 bytes past limit is read before
        // EFBIG; exactly limit bytes pass.
        if (out.size() > limit) {
            return tl::make_unexpected(EFBIG);
        }
    }
}

tl::expected<void, int> WriteAll(int fd, std::string_view data, ISystemCalls& calls) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = calls.Write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return tl::make_unexpected(errno);
        }
        // A write that accepts nothing would loop forever, so it is reported as ENOSPC.
        if (n == 0) {
            return tl::make_unexpected(ENOSPC);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}
