// volume_reaper: tears down the test volumes a test process still held when it ended.
// Started by VolumeReaper with the ledger on standard input, lines of
//   watch <work folder>      a volume's private folder (image, mnt), before it is used
//   release <work folder>    the folder is gone
// At the end of input (the test process has ended, however it ended) every folder still
// watched is torn down, newest first:
//   1. every mount whose mount point is the folder or below it, topmost first (detached
//      lazily when still busy after a while);
//   2. every loop device whose backing file is exactly <folder>/image, once the processes
//      still holding it (a FUSE daemon finishing) have let go; a holder that will not is
//      asked to end, then made to;
//   3. the image, the mnt folder and the folder itself, if then empty.
// Only what those exact paths name is touched: no pattern, no other device or mount.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/loop.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void Say(const std::string& text) {
    const std::string line = "volume_reaper: " + text + "\n";
    (void)!::write(2, line.data(), line.size());
}

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string Unescape(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(),
                            [](char c) { return c >= '0' && c <= '7'; })) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// Mount points at or below folder, in mount order (the last is the topmost).
std::vector<std::string> MountsUnder(const std::string& folder) {
    std::vector<std::string> found;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, target;
        if (!(fields >> id >> parent >> devno >> root >> target)) {
            continue;
        }
        target = Unescape(target);
        if (target == folder || target.rfind(folder + "/", 0) == 0) {
            found.push_back(target);
        }
    }
    return found;
}

void UnmountAll(const std::string& folder) {
    const auto patience = Clock::now() + std::chrono::seconds(10);
    for (int round = 0; round < 1000; ++round) {
        const std::vector<std::string> mounts = MountsUnder(folder);
        if (mounts.empty()) {
            return;
        }
        const std::string& top = mounts.back();
        if (::umount2(top.c_str(), 0) == 0) {
            Say("unmounted " + top);
            continue;
        }
        if (errno == EBUSY && Clock::now() < patience) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (::umount2(top.c_str(), MNT_DETACH) == 0) {
            Say("detached the busy mount " + top);
        } else {
            Say("cannot unmount " + top + ": " + std::strerror(errno));
            return;
        }
    }
}

std::string FirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The loop devices whose backing file is exactly image.
std::vector<std::string> LoopDevicesOf(const std::string& image) {
    std::vector<std::string> devices;
    DIR* block = ::opendir("/sys/block");
    if (!block) {
        return devices;
    }
    while (const dirent* entry = ::readdir(block)) {
        const std::string name = entry->d_name;
        if (name.rfind("loop", 0) != 0) {
            continue;
        }
        if (FirstLine("/sys/block/" + name + "/loop/backing_file") == image) {
            devices.push_back("/dev/" + name);
        }
    }
    ::closedir(block);
    return devices;
}

// The processes (not this one) with device open.
std::vector<pid_t> Holders(const std::string& device) {
    std::vector<pid_t> holders;
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        return holders;
    }
    while (const dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit) ||
            std::stoi(pid) == ::getpid()) {
            continue;
        }
        const std::string fdDir = "/proc/" + pid + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (!fds) {
            continue;
        }
        while (const dirent* fd = ::readdir(fds)) {
            char target[512];
            const std::string link = fdDir + "/" + fd->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 && device == std::string(target, static_cast<std::size_t>(n))) {
                holders.push_back(std::stoi(pid));
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return holders;
}

bool WaitUntilFree(const std::string& device, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (!Holders(device).empty()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

void Detach(const std::string& device, const std::string& image) {
    // Once its mounts are gone, a process still holding the device serves or used the
    // dead test's volume (a FUSE daemon, an orphaned child of the test).
    if (!WaitUntilFree(device, std::chrono::seconds(10))) {
        for (int sig : {SIGTERM, SIGKILL}) {
            for (pid_t pid : Holders(device)) {
                Say("ending process " + std::to_string(pid) + " that still holds " + device);
                ::kill(pid, sig);
            }
            if (WaitUntilFree(device, std::chrono::seconds(5))) {
                break;
            }
        }
    }
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    // Checked again on the open device: the number may have changed hands meanwhile.
    const std::string name = device.substr(device.rfind('/') + 1);
    if (fd < 0 || FirstLine("/sys/block/" + name + "/loop/backing_file") != image) {
        if (fd >= 0) {
            ::close(fd);
        }
        return;
    }
    // A device still open elsewhere is let go when its last user closes it.
    if (::ioctl(fd, LOOP_CLR_FD, 0) == 0) {
        Say("detached " + device + " (" + image + ")");
    } else {
        Say("cannot detach " + device + ": " + std::strerror(errno));
    }
    ::close(fd);
}

void TearDown(const std::string& folder) {
    UnmountAll(folder);
    const std::string image = folder + "/image";
    for (const std::string& device : LoopDevicesOf(image)) {
        Detach(device, image);
    }
    ::unlink(image.c_str());
    ::rmdir((folder + "/mnt").c_str());
    if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) {
        Say("left " + folder + ": " + std::strerror(errno));
    }
}

} // namespace

int main() {
    // Nothing of the test process but the ledger (0) and the error output (2) stays open.
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    for (int sig : {SIGINT, SIGHUP, SIGPIPE, SIGQUIT}) {
        ::signal(sig, SIG_IGN);
    }
    std::vector<std::string> watched;
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end = 0;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.rfind("watch /", 0) == 0) {
                watched.push_back(line.substr(6));
            } else if (line.rfind("release /", 0) == 0) {
                const std::string folder = line.substr(8);
                const auto it = std::find(watched.rbegin(), watched.rend(), folder);
                if (it != watched.rend()) {
                    watched.erase(std::next(it).base());
                }
            }
        }
    }
    for (auto it = watched.rbegin(); it != watched.rend(); ++it) {
        Say("the test process ended holding " + *it);
        TearDown(*it);
    }
    return 0;
}
