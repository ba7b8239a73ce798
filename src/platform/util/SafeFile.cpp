/*
 * Saves a file so that a crash leaves either the old or the new text whole. A fresh random sibling
 * is written, flushed and closed by WriteFlushAndClose, then renamed over the name. Then the
 * containing folder, found by FolderOf, is flushed so the rename itself lasts. ComputerName reads
 * the host name.
 */
#include "platform/util/SafeFile.h"

#include "platform/util/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace {

// The folder part of path: "a/b/c" gives "a/b", "/c" gives "/", and a bare "c" gives ".".
std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".")
           : slash == 0               ? std::string("/")
                                      : path.substr(0, slash);
}

} // namespace

tl::expected<void, std::string> WriteFileCrashSafe(const std::string& path, const std::string& text,
                                                   unsigned mode) {
    // A fresh sibling each time, created exclusively: nothing that waits under the name is
    // opened or followed.
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.new",
                  static_cast<unsigned>(std::random_device{}()));
    const std::string temp = path + suffix;
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       static_cast<mode_t>(mode)));
    if (!fd) {
        return tl::make_unexpected("cannot create " + temp + ": " + std::strerror(errno));
    }
    // The message is built before unlink runs, because unlink's own errno would otherwise replace
    // the failing call's.
    auto fail = [&](const char* what) {
        const std::string why = std::string(what) + " " + path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return tl::make_unexpected(why);
    };
    if (const char* failed = WriteFlushAndClose(fd, text)) {
        return fail(failed);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        return fail("cannot replace");
    }
    // This runs after the rename, so a failure here returns an error while the new text is already
    // under the name.
    UniqueFd folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || ::fsync(folder.Get()) != 0) {
        return tl::make_unexpected("cannot flush the folder of " + path + ": " +
                                   std::strerror(errno));
    }
    return {};
}

const char* WriteFlushAndClose(UniqueFd& fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO; // a file system that takes nothing more and says no reason
            }
            return "cannot write";
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.Get()) != 0) {
        return "cannot flush";
    }
    // A failed close can report a failed write of delayed data.
    return ::close(fd.Release()) != 0 ? "cannot write" : nullptr;
}

std::string ComputerName() {
    char host[256] = {};
    // One byte is held back from gethostname, so a name cut short still ends at the zeroed
    // buffer's last byte.
    return ::gethostname(host, sizeof host - 1) == 0 ? std::string(host) : std::string();
}
