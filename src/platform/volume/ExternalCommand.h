// Runs one of a fixed set of system tools (mkfs, FUSE mount programs) by argument vector,
// never through a shell, with a clean environment (LC_ALL=C) and its output kept for the log.
// A tool runs in a process group of its own: a Ctrl-C at the terminal reaches this process
// only, which decides how to stop, so a mkfs is never cut off half way.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

class ExternalCommand {
public:
    struct Result {
        bool started = false; // the tool was found, allowed and executed
        int exitCode = -1;    // valid when the tool exited normally
        int signal = 0;       // the signal that ended it, 0 if none
        std::string output;   // standard output and error, interleaved, at most the last 64 KiB
        std::string error;    // why it could not be started (empty when started)
        bool Succeeded() const { return started && signal == 0 && exitCode == 0; }
    };

    // Whether a bare tool name is on the allow-list.
    static bool Allowed(const std::string& tool);
    // Full path of an allowed tool found in /usr/sbin, /sbin, /usr/bin or /bin, owned by
    // root and writable by nobody else; nullopt otherwise.
    static std::optional<std::string> FindTool(const std::string& tool);
    // Runs the tool with arguments (argv[0] is the tool's name) and waits for it to exit.
    // Standard input is /dev/null. A tool that leaves a daemon behind (FUSE mounts) returns
    // as soon as the tool itself has exited, even though the daemon keeps the pipe open.
    // onWait, when given, is called about every 100 ms while the tool runs (a front end
    // processes its events there). passFd, when not -1, is handed to the tool as its
    // descriptor PassedFd, so an argument PassedFdPath() names exactly the file this
    // process holds open, whatever its path names by then.
    static Result Run(const std::string& tool, const std::vector<std::string>& arguments,
                      const std::function<void()>& onWait = {}, int passFd = -1);
    static constexpr int PassedFd = 3;
    static std::string PassedFdPath() { return "/proc/self/fd/" + std::to_string(PassedFd); }
    // "tool arg 'arg with space'" for the log; never executed.
    static std::string Describe(const std::string& tool, const std::vector<std::string>& arguments);
};
