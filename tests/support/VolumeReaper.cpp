#include "VolumeReaper.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Channel {
    std::mutex lock;
    pid_t owner = 0; // the process that started the reaper; a forked child starts its own
    int fd = -1;     // write end of the reaper's ledger; close-on-exec
};

Channel& TheChannel() {
    static Channel channel;
    return channel;
}

// Starts the reaper with one end of a fresh socket pair as its standard input; it sees the
// end of its input once every copy of the other end is closed, that is, once this process
// and any child forked from it without exec have ended. Between fork
// and exec only async-signal-safe calls: the test process may have other threads.
tl::expected<int, std::string> StartReaper() {
    const char* program = VOLUME_REAPER_PROGRAM;
    if (::access(program, X_OK) != 0) {
        return tl::unexpected(std::string("the volume reaper is missing: ") + program);
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return tl::unexpected(std::string("socketpair: ") + std::strerror(errno));
    }
    const pid_t first = ::fork();
    if (first == 0) {
        // A session of its own, and reparented once this child exits: neither a terminal's
        // signals nor a runner that kills the test's process tree reach the reaper.
        ::setsid();
        const pid_t second = ::fork();
        if (second != 0) {
            ::_exit(second < 0 ? 1 : 0);
        }
        ::dup2(fds[0], 0); // dup2 clears close-on-exec on the copy
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
        }
        char* const argv[] = {const_cast<char*>(program), nullptr};
        ::execv(program, argv);
        ::_exit(127);
    }
    ::close(fds[0]);
    if (first < 0) {
        const int error = errno;
        ::close(fds[1]);
        return tl::unexpected(std::string("fork: ") + std::strerror(error));
    }
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::close(fds[1]);
        return tl::unexpected(std::string("the volume reaper did not start"));
    }
    return fds[1];
}

// One line per message, sent whole (the caller holds the channel's lock).
tl::expected<void, std::string> Send(int fd, const std::string& line) {
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return tl::unexpected(std::string("the volume reaper is gone: ") +
                                  std::strerror(errno));
        }
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace

tl::expected<void, std::string> VolumeReaper::Watch(const std::string& workDir) {
    if (workDir.empty() || workDir[0] != '/' || workDir.find('\n') != std::string::npos) {
        return tl::unexpected("not a path the volume reaper can watch: " + workDir);
    }
    Channel& channel = TheChannel();
    std::lock_guard<std::mutex> hold(channel.lock);
    if (channel.owner != ::getpid()) {
        if (channel.fd >= 0 && channel.owner != 0) {
            ::close(channel.fd); // the parent's reaper, inherited through fork
        }
        channel.fd = -1;
        auto started = StartReaper();
        if (!started) {
            return tl::unexpected(started.error());
        }
        channel.fd = *started;
        channel.owner = ::getpid();
    }
    return Send(channel.fd, "watch " + workDir + "\n");
}

void VolumeReaper::Release(const std::string& workDir) {
    Channel& channel = TheChannel();
    std::lock_guard<std::mutex> hold(channel.lock);
    if (channel.owner == ::getpid() && channel.fd >= 0) {
        (void)Send(channel.fd, "release " + workDir + "\n");
    }
}
