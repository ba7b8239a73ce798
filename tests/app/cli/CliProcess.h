// Runs the built voidmark-cli as a child process with standard input from /dev/null (no
// terminal), capturing its standard output and error. It leads a process group of its own
// (kill(-Pid(), SIGINT) is a terminal's Ctrl-C).
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct CliResult {
    int exitCode = -1; // -1 when it did not exit normally
    std::string out;
    std::string err;
};

class CliProcess {
public:
    static std::string BinaryPath();
    // Starts the program; Wait() collects it.
    // uid: run as this user (root tests only); -1 keeps the caller's. deniedIoctl: an
    // ioctl request the program's kernel refuses with EPERM (a seccomp filter, as a kernel
    // or a sandbox that does not offer it); 0 for none.
    explicit CliProcess(const std::vector<std::string>& arguments, int uid = -1,
                        unsigned long deniedIoctl = 0);
    ~CliProcess();
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    pid_t Pid() const { return pid_; }
    // What it has written to standard output so far.
    std::string OutputSoFar() const;
    CliResult Wait();

    static CliResult Run(const std::vector<std::string>& arguments);
    static CliResult RunAs(const std::vector<std::string>& arguments, int uid);

private:
    pid_t pid_ = -1;
    std::string outPath_, errPath_;
};

// Number of lines in text (a last line without its line end counts).
int LineCount(const std::string& text);
