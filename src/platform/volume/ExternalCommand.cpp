#include "platform/volume/ExternalCommand.h"

#include "platform/drives/FileSystemFacts.h"
#include "platform/volume/MkfsRecipe.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Tools run for no one file system, beside the mkfs tools and FUSE programs of the tables.
constexpr std::array<const char*, 3> CommonTools = {"fusermount", "fusermount3",
                                                    "btrfs"}; // only to list snapshots

// The only programs this process ever starts: every mkfs recipe's tool, every file
// system's FUSE program and the common tools. Anything else is refused before a fork.
const std::vector<std::string>& AllowedTools() {
    // Never destroyed, like the tables it is built from.
    static const auto* const tools = [] {
        auto* list = new std::vector<std::string>(CommonTools.begin(), CommonTools.end());
        for (const MkfsRecipe& recipe : MkfsRecipe::All()) {
            list->push_back(recipe.mkfsTool);
        }
        for (const FileSystemFacts& facts : FileSystemFacts::All()) {
            if (!facts.fuseProgram.empty()) {
                list->push_back(facts.fuseProgram);
            }
        }
        return list;
    }();
    return *tools;
}

constexpr std::array<const char*, 4> SystemFolders = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};

constexpr std::size_t OutputLimit = 64 * 1024;

void AppendBounded(std::string& out, const char* data, std::size_t len) {
    out.append(data, len);
    if (out.size() > OutputLimit) {
        out.erase(0, out.size() - OutputLimit);
    }
}

// Child side of Run: never returns. Only async-signal-safe calls between fork and exec.
[[noreturn]] void ExecChild(int outFd, int passFd, const char* path, char* const argv[],
                            char* const envp[]) {
    // Out of the terminal's foreground group: its Ctrl-C is for the parent to handle.
    setpgid(0, 0);
    int devNull = open("/dev/null", O_RDONLY);
    if (devNull < 0 || dup2(devNull, STDIN_FILENO) < 0 || dup2(outFd, STDOUT_FILENO) < 0 ||
        dup2(outFd, STDERR_FILENO) < 0) {
        _exit(127);
    }
    if (passFd >= 0) {
        // dup2 onto itself would keep close-on-exec.
        const bool moved = passFd == ExternalCommand::PassedFd
                               ? fcntl(passFd, F_SETFD, 0) == 0
                               : dup2(passFd, ExternalCommand::PassedFd) >= 0;
        if (!moved) {
            _exit(127);
        }
    }
    // Descriptors of this process (device handles, pipes) must not leak into daemons.
    const int firstClosed = passFd >= 0 ? ExternalCommand::PassedFd + 1 : 3;
    if (syscall(SYS_close_range, static_cast<unsigned>(firstClosed), ~0u, 0u) != 0) {
        long maxFd = sysconf(_SC_OPEN_MAX);
        for (int fd = firstClosed; fd < (maxFd > 0 && maxFd < 65536 ? maxFd : 65536); ++fd) {
            close(fd);
        }
    }
    execve(path, argv, envp);
    _exit(127);
}

} // namespace

bool ExternalCommand::Allowed(const std::string& tool) {
    const auto& tools = AllowedTools();
    return !tool.empty() && std::find(tools.begin(), tools.end(), tool) != tools.end();
}

std::optional<std::string> ExternalCommand::FindTool(const std::string& tool) {
    if (!Allowed(tool)) {
        return std::nullopt;
    }
    for (const char* folder : SystemFolders) {
        std::string path = std::string(folder) + "/" + tool;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        // A tool that someone other than root could have replaced is not run as root.
        if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
            access(path.c_str(), X_OK) != 0) {
            continue;
        }
        return path;
    }
    return std::nullopt;
}

ExternalCommand::Result ExternalCommand::Run(const std::string& tool,
                                             const std::vector<std::string>& arguments,
                                             const std::function<void()>& onWait, int passFd) {
    Result result;
    // The standard descriptors are the tool's own; anything passed comes from above them.
    if (passFd >= 0 && passFd <= STDERR_FILENO) {
        result.error = "descriptor " + std::to_string(passFd) + " cannot be passed to " + tool;
        return result;
    }
    auto path = FindTool(tool);
    if (!path) {
        result.error =
            Allowed(tool) ? tool + " is not installed" : tool + " is not an allowed tool";
        return result;
    }

    std::vector<std::string> argStrings;
    argStrings.push_back(tool);
    argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argStrings) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::string envLang = "LC_ALL=C";
    std::string envPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    std::array<char*, 3> envp = {envLang.data(), envPath.data(), nullptr};

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return result;
    }
    pid_t pid = fork();
    if (pid < 0) {
        result.error = std::string("cannot start ") + tool + ": " + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0) {
        ExecChild(fds[1], passFd, path->c_str(), argv.data(), envp.data());
    }
    // Also here, so that the group exists before anything could signal it (whichever of
    // the two calls comes second fails harmlessly).
    setpgid(pid, pid);
    close(fds[1]);
    result.started = true;

    // Read until end of file, or until the tool has exited and the pipe has nothing
    // more to give right now: a daemon it forked may hold the pipe open for ever.
    int status = 0;
    bool exited = false;
    char buffer[4096];
    auto lastWait = std::chrono::steady_clock::now();
    for (;;) {
        if (onWait &&
            std::chrono::steady_clock::now() - lastWait >= std::chrono::milliseconds(100)) {
            onWait();
            lastWait = std::chrono::steady_clock::now();
        }
        struct pollfd pfd {
            fds[0], POLLIN, 0
        };
        int ready = poll(&pfd, 1, exited ? 0 : 100);
        if (ready > 0) {
            ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n > 0) {
                AppendBounded(result.output, buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || errno != EINTR) {
                break;
            }
            continue;
        }
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (exited) {
            break;
        }
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            exited = true;
        }
    }
    close(fds[0]);
    if (!exited) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
        if (result.exitCode == 127 && result.output.empty()) {
            result.error = "cannot execute " + *path;
        }
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

std::string ExternalCommand::Describe(const std::string& tool,
                                      const std::vector<std::string>& arguments) {
    std::string text = tool;
    for (const auto& a : arguments) {
        text += ' ';
        bool plain = !a.empty() && a.find_first_of(" \t\n'\"\\$`") == std::string::npos;
        if (plain) {
            text += a;
        } else {
            text += '\'';
            for (char c : a) {
                if (c == '\'') {
                    text += "'\\''";
                } else {
                    text += c;
                }
            }
            text += '\'';
        }
    }
    return text;
}
