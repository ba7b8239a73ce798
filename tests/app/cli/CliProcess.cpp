/*
 * Runs the voidmark-cli binary as a forked child whose standard input is /dev/null and whose
 * standard output and error go to two temporary files. The child can optionally run under another
 * uid, and one ioctl request can be refused to it by a seccomp filter. The constructor forks and
 * execs. Wait reaps the child, records its exit code and reads both files. The destructor kills
 * and reaps a child not yet waited for, then deletes the files. OutputSoFar rereads the output
 * file while the child runs, so callers can poll for progress.
 */
#include "CliProcess.h"
#include "TestEnvironment.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// mkstemp creates an empty file with a unique name; the descriptor is closed because the child
// reopens the file by its name.
std::string TempFile() {
    char name[] = "/tmp/voidmark-cli-test.XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) {
        close(fd);
    }
    return name;
}

// Makes the kernel refuse one ioctl request to this process and what it runs, with EPERM.
bool DenyIoctl(unsigned long request) {
    // On another architecture every call passes; on x86-64 only an ioctl whose request, compared
    // as 32 bits, equals request gets EPERM, and the jump offsets lead every other call to the
    // last ALLOW.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(request), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // The kernel requires no_new_privs before a process without CAP_SYS_ADMIN may install a
    // filter; the filter also stays across execv.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

} // namespace

std::string CliProcess::BinaryPath() {
    return std::string(VOIDMARK_BINARY_DIR) + "/voidmark-cli";
}

CliProcess::CliProcess(const std::vector<std::string>& arguments, int uid,
                       unsigned long deniedIoctl)
    : outPath_(TempFile()), errPath_(TempFile()) {
    std::string path = BinaryPath();
    std::vector<std::string> args = {path};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // The pointers point into args, which must stay alive until execv.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // A process group of its own, as a shell starts a job: a signal to the group, as a
        // terminal sends on Ctrl-C, reaches it and whatever shares its group, nothing else.
        setpgid(0, 0);
        int in = open("/dev/null", O_RDONLY);
        // O_TRUNC without O_CREAT: the files must already exist, as TempFile made them.
        int out = open(outPath_.c_str(), O_WRONLY | O_TRUNC);
        int err = open(errPath_.c_str(), O_WRONLY | O_TRUNC);
        // Each failing step exits with its own code (126, 125, 124, or 127 for execv), so a caller
        // can tell which step failed.
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0) {
            _exit(126);
        }
        // The group is changed first, because after setuid the process may no longer change it.
        if (uid >= 0 &&
            (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0)) {
            _exit(125);
        }
        if (deniedIoctl != 0 && !DenyIoctl(deniedIoctl)) {
            _exit(124);
        }
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    if (pid_ > 0) {
        // The parent sets the group as well, so a kill(-pid) right after construction reaches the
        // child even before the child has run its own setpgid.
        setpgid(pid_, pid_);
    }
}

CliProcess::~CliProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    unlink(outPath_.c_str());
    unlink(errPath_.c_str());
}

std::string CliProcess::OutputSoFar() const {
    return FileContents(outPath_);
}

CliResult CliProcess::Wait() {
    CliResult result;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // The destructor then leaves the reaped pid alone.
    pid_ = -1;
    // A child ended by a signal keeps exitCode at -1.
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    }
    result.out = FileContents(outPath_);
    result.err = FileContents(errPath_);
    return result;
}

CliResult CliProcess::Run(const std::vector<std::string>& arguments) {
    CliProcess process(arguments);
    return process.Wait();
}

CliResult CliProcess::RunAs(const std::vector<std::string>& arguments, int uid) {
    CliProcess process(arguments, uid);
    return process.Wait();
}

// For example, "a\nb" gives 2, "a\n" gives 1, and "" gives 0.
int LineCount(const std::string& text) {
    int lines = 0;
    for (char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    if (!text.empty() && text.back() != '\n') {
        ++lines;
    }
    return lines;
}
