// Holds every start of one program until the test has looked at it: a fanotify permission
// mark on the program file, answered on a thread of its own. The test sees each process
// that starts the program before it runs one instruction of it, however short its run.
// The mark is on the file, so starts by other processes wait for the answer as well: every
// start is let go as soon as the callback returns.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>
#include <tl/expected.hpp>

class ExecGate {
public:
    // onStart runs on the gate's thread with the id of the process starting the program.
    // Why not when fanotify is not available (not root, no kernel support).
    static tl::expected<std::unique_ptr<ExecGate>, std::string>
    Create(const std::string& program, std::function<void(pid_t)> onStart);
    ~ExecGate();
    ExecGate(const ExecGate&) = delete;
    ExecGate& operator=(const ExecGate&) = delete;

    // The parent of a process, 0 when it has gone.
    static pid_t ParentOf(pid_t pid);
    // What descriptor fd of a process is open on ("/dev/loop3"), empty when none.
    static std::string OpenFile(pid_t pid, int fd);

private:
    ExecGate() = default;
    void Serve();

    int fanotify_ = -1;
    std::function<void(pid_t)> onStart_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
