/*
 * Create opens a fanotify group of the content class, marks the program file for exec-permission
 * events, and starts a thread running Serve. Serve waits up to 50 ms at a time for events, calls
 * onStart with the starting process's id, and only then writes FAN_ALLOW. The destructor sets
 * stop_, joins the thread (taking up to one poll timeout), then closes the group. ParentOf and
 * OpenFile read /proc entries.
 */
#include "ExecGate.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/fanotify.h>
#include <unistd.h>

tl::expected<std::unique_ptr<ExecGate>, std::string>
ExecGate::Create(const std::string& program, std::function<void(pid_t)> onStart) {
    // The gate exists before any step that can fail, so an early return destroys it and the
    // destructor closes whatever was opened.
    std::unique_ptr<ExecGate> gate(new ExecGate);
    gate->fanotify_ = fanotify_init(FAN_CLOEXEC | FAN_CLASS_CONTENT, O_RDONLY | O_CLOEXEC);
    if (gate->fanotify_ < 0) {
        return tl::unexpected(std::string("fanotify_init: ") + std::strerror(errno));
    }
    if (fanotify_mark(gate->fanotify_, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM, AT_FDCWD,
                      program.c_str()) != 0) {
        // The destructor closes the group.
        return tl::unexpected("fanotify_mark " + program + ": " + std::strerror(errno));
    }
    gate->onStart_ = std::move(onStart);
    // The thread holds a raw pointer; the destructor joins it before the members go away.
    gate->thread_ = std::thread([g = gate.get()] { g->Serve(); });
    return gate;
}

ExecGate::~ExecGate() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (fanotify_ >= 0) {
        close(fanotify_); // starts still waiting are let go
    }
}

void ExecGate::Serve() {
    alignas(fanotify_event_metadata) char buffer[4096];
    while (!stop_) {
        pollfd pfd{fanotify_, POLLIN, 0};
        // The timeout lets the loop recheck stop_; a timeout or error simply loops again.
        if (poll(&pfd, 1, 50) <= 0) {
            continue;
        }
        const ssize_t len = read(fanotify_, buffer, sizeof buffer);
        if (len <= 0) {
            continue;
        }
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        for (ssize_t left = len; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            if (event->mask & FAN_OPEN_EXEC_PERM) {
                // The response is written only after onStart returns, so the starting process
                // stays blocked for the whole callback.
                onStart_(event->pid);
                fanotify_response response{event->fd, FAN_ALLOW};
                (void)!write(fanotify_, &response, sizeof response);
            }
            // Every event carries an open descriptor of the program file, which is closed here so
            // none is left open.
            if (event->fd >= 0) {
                close(event->fd);
            }
        }
    }
}

pid_t ExecGate::ParentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...: comm may hold spaces and parentheses, so after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    // The fields after the last ')' are state, then parent. For "123 (a) b) S 45 ...", parent is
    // 45. A gone process gives empty text, which returns 0 above.
    rest >> state >> parent;
    return parent;
}

std::string ExecGate::OpenFile(pid_t pid, int fd) {
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    // readlink writes no terminator, so the string is built from n.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}
