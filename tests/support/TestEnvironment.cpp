#include "TestEnvironment.h"

#include "VolumeReaper.h"

#include "platform/drives/DriveMap.h"
#include "platform/util/ProgramFolders.h"
#include "platform/util/UniqueFd.h"
#include "platform/volume/FreeSpaceMap.h"

#include <gtest/gtest.h>
#include <random>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <regex>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct CommandResult {
    int status = -1; // exit code; -1 when it did not run or was killed
    std::string output;
};

// Runs a program by argument vector (no shell) with LC_ALL=C; stdout and stderr are kept.
// Output goes to an anonymous file, not a pipe, so a FUSE daemon that the program leaves
// behind cannot hold the reader.
CommandResult Run(const std::vector<std::string>& argv) {
    CommandResult result;
    const int out = ::memfd_create("voidmark-command", MFD_CLOEXEC);
    if (out < 0) {
        result.output = std::string("memfd_create: ") + std::strerror(errno);
        return result;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::setenv("LC_ALL", "C", 1);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (pid > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        char buffer[4096];
        ssize_t n = 0;
        ::lseek(out, 0, SEEK_SET);
        while ((n = ::read(out, buffer, sizeof buffer)) > 0) {
            result.output.append(buffer, static_cast<size_t>(n));
        }
    } else {
        result.output = std::string("fork: ") + std::strerror(errno);
    }
    ::close(out);
    return result;
}

std::string Describe(const std::vector<std::string>& argv, const CommandResult& result) {
    std::string text;
    for (const std::string& arg : argv) {
        text += (text.empty() ? "" : " ") + arg;
    }
    return text + " exited " + std::to_string(result.status) + ": " + result.output;
}

bool HaveTool(const std::string& name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/local/sbin:/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find(':', start), path.size());
        const std::string candidate = path.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::string TempBase() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

std::string MakeTempDir(const std::string& prefix) {
    std::string templ = TempBase() + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(templ.data())) {
        return {};
    }
    return templ;
}

bool IsFuse(const std::string& fileSystem) {
    return fileSystem == "vfat" || fileSystem == "exfat" || fileSystem == "ntfs";
}

// The tools a file system needs: mkfs first, then the FUSE mounter if any.
std::vector<std::string> ToolsFor(const std::string& fs) {
    if (fs == "ext2" || fs == "ext3" || fs == "ext4") {
        return {"mkfs." + fs};
    }
    if (fs == "xfs" || fs == "btrfs") {
        return {"mkfs." + fs};
    }
    if (fs == "vfat") {
        return {"mkfs.vfat", "fusefat"};
    }
    if (fs == "exfat") {
        return {"mkfs.exfat", "mount.exfat-fuse"};
    }
    if (fs == "ntfs") {
        return {"mkfs.ntfs", "ntfs-3g"};
    }
    return {};
}

std::vector<std::string> MkfsCommand(const LoopVolume::Options& o, const std::string& device) {
    const std::string& fs = o.fileSystem;
    std::vector<std::string> argv{"mkfs." + fs};
    if (fs == "ext2" || fs == "ext3" || fs == "ext4") {
        // Inode tables and journal written now, not by a kernel thread during the test.
        argv.insert(argv.end(),
                    {"-F", "-q", "-E", "lazy_itable_init=0,lazy_journal_init=0,nodiscard"});
    } else if (fs == "xfs") {
        argv.insert(argv.end(), {"-f", "-q", "-K"});
    } else if (fs == "btrfs") {
        argv.insert(argv.end(), {"-f", "-q", "-K"});
        if (o.sizeBytes < (256ull << 20)) {
            argv.push_back("--mixed"); // the plain layout needs about 110 MiB
        }
    } else if (fs == "ntfs") {
        argv.insert(argv.end(), {"-Q", "-F", "-s", std::to_string(o.sectorSize)});
    }
    if (!o.label.empty()) {
        argv.push_back(fs == "vfat" ? "-n" : "-L");
        argv.push_back(o.label);
    }
    argv.insert(argv.end(), o.mkfsOptions.begin(), o.mkfsOptions.end());
    argv.push_back(device);
    return argv;
}

// Processes that hold the device open (a FUSE daemon still finishing after unmount).
bool DeviceHeld(const std::string& device) {
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        return false;
    }
    bool held = false;
    while (const dirent* entry = ::readdir(proc)) {
        if (held || !std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) {
            continue;
        }
        const std::string fdDir = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (!fds) {
            continue;
        }
        while (const dirent* fd = ::readdir(fds)) {
            char target[256];
            const std::string link = fdDir + "/" + fd->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 && device == std::string(target, static_cast<size_t>(n))) {
                held = true;
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return held;
}

bool IsMountPoint(const std::string& path) {
    struct stat self {
    }, parent{};
    const std::string up = path + "/..";
    return ::stat(path.c_str(), &self) == 0 && ::stat(up.c_str(), &parent) == 0 &&
           self.st_dev != parent.st_dev;
}

template <typename Predicate> bool WaitFor(Predicate done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Caps the requests of a loop device at kib KiB (0: the device's own maximum); the kernel
// keeps the cap across detach and attach.
bool SetRequestLimit(const std::string& device, unsigned kib) {
    const std::string queue = "/sys/block/" + device.substr(device.rfind('/') + 1) + "/queue/";
    if (kib == 0) {
        std::ifstream(queue + "max_hw_sectors_kb") >> kib;
    }
    std::ofstream out(queue + "max_sectors_kb");
    out << kib << "\n";
    out.close();
    return kib > 0 && static_cast<bool>(out);
}

} // namespace

bool RootTestsRequired() {
    const char* value = std::getenv("VOIDMARK_REQUIRE_ROOT_TESTS");
    return value && std::string(value) == "1";
}

tl::expected<std::unique_ptr<LoopVolume>, std::string> LoopVolume::Create(const Options& options) {
    using WhyNot = tl::unexpected<std::string>;
    const std::vector<std::string> tools = ToolsFor(options.fileSystem);
    if (tools.empty()) {
        return WhyNot("unknown file system " + options.fileSystem);
    }
    if (::geteuid() != 0) {
        return WhyNot("loop volumes need root");
    }
    if (::access("/dev/loop-control", F_OK) != 0 && ::access("/dev/loop0", F_OK) != 0) {
        return WhyNot("no loop devices on this machine");
    }
    for (const std::string& tool : std::vector<std::string>{"losetup"}) {
        if (!HaveTool(tool)) {
            return WhyNot(tool + " is not installed");
        }
    }
    for (const std::string& tool : tools) {
        if (!HaveTool(tool)) {
            return WhyNot(tool + " is not installed");
        }
    }
    if (IsFuse(options.fileSystem) && ::access("/dev/fuse", R_OK | W_OK) != 0) {
        return WhyNot("no /dev/fuse");
    }
    if (options.fileSystem == "xfs") {
        // Without these mkfs.xfs refuses volumes under 300 MB; they are how its test
        // suite makes small ones.
        ::setenv("TEST_DIR", "1", 0);
        ::setenv("TEST_DEV", "1", 0);
        ::setenv("QA_CHECK_FS", "1", 0);
    }

    std::unique_ptr<LoopVolume> volume(new LoopVolume);
    volume->options_ = options;
    volume->workDir_ = MakeTempDir("voidmark-vol-");
    if (volume->workDir_.empty()) {
        return WhyNot(std::string("mkdtemp: ") + std::strerror(errno));
    }
    // Watched before anything is attached or mounted there, so that no state of this
    // process's death leaves the volume behind.
    if (auto watched = VolumeReaper::Watch(volume->workDir_); !watched) {
        ::rmdir(volume->workDir_.c_str());
        volume->workDir_.clear();
        return WhyNot(watched.error());
    }
    volume->imagePath_ = volume->workDir_ + "/image";
    volume->mountPoint_ = volume->workDir_ + "/mnt";
    const int image =
        ::open(volume->imagePath_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (image < 0 || ::ftruncate(image, static_cast<off_t>(options.sizeBytes)) != 0) {
        const std::string why = "cannot create the image: " + std::string(std::strerror(errno));
        if (image >= 0) {
            ::close(image);
        }
        return WhyNot(why);
    }
    ::close(image);

    std::string backingFile = volume->imagePath_;
    if (options.failingDisk) {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            return WhyNot("no /dev/fuse");
        }
        // The FUSE program daemonizes once its mount is in place.
        const std::string fuseMount = volume->workDir_ + "/disk";
        if (::mkdir(fuseMount.c_str(), 0700) != 0) {
            return WhyNot(std::string("mkdir: ") + std::strerror(errno));
        }
        const std::vector<std::string> serve{FAILING_DISK_PROGRAM, volume->imagePath_, fuseMount};
        const CommandResult served = Run(serve);
        if (served.status != 0 ||
            !WaitFor([&] { return IsMountPoint(fuseMount); }, std::chrono::seconds(10))) {
            ::rmdir(fuseMount.c_str());
            return WhyNot(Describe(serve, served));
        }
        volume->fuseMount_ = fuseMount;
        backingFile = fuseMount + "/disk";
    }

    std::vector<std::string> attach{"losetup", "-f", "--show"};
    if (options.sectorSize != 512) {
        attach.insert(attach.end(), {"-b", std::to_string(options.sectorSize)});
    }
    if (options.directIo) {
        attach.push_back("--direct-io=on");
    }
    attach.push_back(backingFile);
    CommandResult attached = Run(attach);
    std::string device = attached.output;
    device.erase(device.find_last_not_of(" \n") + 1);
    if (attached.status != 0 || device.rfind("/dev/", 0) != 0 ||
        device.find('\n') != std::string::npos) {
        return WhyNot(Describe(attach, attached));
    }
    volume->device_ = device;
    // The loop driver hands a request to its backing file in one write, which FUSE passes
    // on as WRITEs of at most 32 pages; when one of them is refused after others went
    // through, the write comes back short, and the loop driver completes a short write as
    // if it were whole. Bytes beside a failing range would then be lost without an error,
    // which no disk does: on a failing disk, requests of 64 KiB span at most 17 pages and
    // each reaches it as one WRITE, refused or written whole. The limit outlives the
    // device's attachment, so every other volume sets the device's own maximum again.
    if (!SetRequestLimit(device, options.failingDisk ? 64 : 0) && options.failingDisk) {
        return WhyNot("cannot limit the request size of " + device);
    }

    const std::vector<std::string> mkfs = MkfsCommand(options, device);
    const CommandResult made = Run(mkfs);
    if (made.status != 0) {
        return WhyNot(Describe(mkfs, made));
    }
    if (!volume->Mount()) {
        return WhyNot("cannot mount " + options.fileSystem + " on " + device + ": " +
                      volume->lastError_);
    }
    return volume;
}

bool LoopVolume::Mount() {
    if (mounted_) {
        return true;
    }
    if (::mkdir(mountPoint_.c_str(), 0755) != 0 && errno != EEXIST) {
        lastError_ = std::string("mkdir: ") + std::strerror(errno);
        return false;
    }
    const std::string& fs = options_.fileSystem;
    if (!IsFuse(fs)) {
        const char* data = options_.mountOptions.empty() ? nullptr : options_.mountOptions.c_str();
        if (::mount(device_.c_str(), mountPoint_.c_str(), fs.c_str(), 0, data) != 0) {
            lastError_ = std::string("mount: ") + std::strerror(errno);
            return false;
        }
    } else {
        std::vector<std::string> argv;
        if (fs == "vfat") {
            // fsname puts the device in the mount table, as the other FUSE mounters do.
            argv = {"fusefat", "-o", "rw+,fsname=" + device_, device_, mountPoint_};
        } else if (fs == "exfat") {
            argv = {"mount.exfat-fuse", device_, mountPoint_};
        } else {
            argv = {"ntfs-3g", device_, mountPoint_};
        }
        const CommandResult result = Run(argv);
        if (result.status != 0 ||
            !WaitFor([&] { return IsMountPoint(mountPoint_); }, std::chrono::seconds(10))) {
            lastError_ = Describe(argv, result);
            return false;
        }
    }
    mounted_ = true;
    return true;
}

bool LoopVolume::Unmount() {
    if (!mounted_) {
        return true;
    }
    Sync();
    bool done = WaitFor([&] { return ::umount2(mountPoint_.c_str(), 0) == 0 || errno == EINVAL; },
                        std::chrono::seconds(10));
    if (!done) {
        lastError_ = std::string("umount: ") + std::strerror(errno);
        return false;
    }
    mounted_ = false;
    // A FUSE daemon may still be writing back; the device is free once it has exited.
    if (!detached_) {
        WaitFor([&] { return !DeviceHeld(device_); }, std::chrono::seconds(10));
    }
    // The empty mount folder goes, as desktops remove it: a letter mapped there then has
    // no medium. Mount() makes it again at the same path.
    ::rmdir(mountPoint_.c_str());
    return true;
}

void LoopVolume::Sync() {
    if (mounted_) {
        const int dir = ::open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::syncfs(dir);
            ::close(dir);
        }
    }
    if (!device_.empty() && !detached_) {
        const int dev = ::open(device_.c_str(), O_RDONLY | O_CLOEXEC);
        if (dev >= 0) {
            ::fsync(dev);
            ::close(dev);
        }
    }
    const int image = ::open(imagePath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (image >= 0) {
        ::fsync(image);
        ::close(image);
    }
}

bool LoopVolume::FailRange(const std::string& what, std::uint64_t offset, std::uint64_t length) {
    if (fuseMount_.empty()) {
        lastError_ = "not a failing disk";
        return false;
    }
    const std::string line =
        what == "none" ? what : what + " " + std::to_string(offset) + " " + std::to_string(length);
    const std::string ctl = fuseMount_ + "/ctl";
    const int fd = ::open(ctl.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        lastError_ = ctl + ": " + std::strerror(errno);
        return false;
    }
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (!written) {
        lastError_ = ctl + ": " + std::strerror(errno);
    }
    ::close(fd);
    return written;
}

bool LoopVolume::Detach() {
    if (detached_) {
        return true;
    }
    const std::vector<std::string> argv{"losetup", "-d", device_};
    const CommandResult result = Run(argv);
    if (result.status != 0) {
        lastError_ = Describe(argv, result);
        return false;
    }
    detached_ = true;
    return true;
}

LoopVolume::~LoopVolume() {
    Unmount();
    if (!device_.empty() && !detached_) {
        if (options_.failingDisk) {
            SetRequestLimit(device_, 0); // the next user of the device gets it whole
        }
        // Only the device this volume attached; retried while it is still busy.
        WaitFor(
            [&] {
                return Run({"losetup", "-d", device_}).status == 0;
            },
            std::chrono::seconds(10));
    }
    if (!mountPoint_.empty()) {
        ::rmdir(mountPoint_.c_str());
    }
    if (!fuseMount_.empty()) {
        // The loop device is gone: its file is let go, and the FUSE program exits with
        // its unmount.
        WaitFor([&] { return ::umount2(fuseMount_.c_str(), 0) == 0 || errno == EINVAL; },
                std::chrono::seconds(10));
        ::rmdir(fuseMount_.c_str());
    }
    if (!imagePath_.empty()) {
        ::unlink(imagePath_.c_str());
    }
    // Anything left (a device that would not detach) stays with the reaper, which tries
    // again when this process ends.
    if (!workDir_.empty() && ::rmdir(workDir_.c_str()) == 0) {
        VolumeReaper::Release(workDir_);
    }
}

ScopedConfigDir::ScopedConfigDir() {
    path_ = MakeTempDir("voidmark-config-");
    if (const char* saved = std::getenv("QUORVANE_CONFIG_DIR")) {
        saved_ = saved;
        hadSaved_ = true;
    }
    ::setenv("QUORVANE_CONFIG_DIR", path_.c_str(), 1);
    SetFolderDrivesForTests(true);
}

ScopedConfigDir::~ScopedConfigDir() {
    SetFolderDrivesForTests(false);
    if (hadSaved_) {
        ::setenv("QUORVANE_CONFIG_DIR", saved_.c_str(), 1);
    } else {
        ::unsetenv("QUORVANE_CONFIG_DIR");
    }
    std::error_code ignored;
    if (!path_.empty()) {
        std::filesystem::remove_all(path_, ignored);
    }
}

void ScopedConfigDir::MapDrive(char letter, const std::string& target) {
    const std::string folder = path_ + "/dosdevices";
    std::filesystem::create_directories(folder);
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    ::unlink((folder + "/" + upper + ":").c_str());
    const std::string link = folder + "/" + lower + ":";
    ::unlink(link.c_str());
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        ADD_FAILURE() << "symlink " << link << ": " << std::strerror(errno);
    }
}

ScopedTempDir::ScopedTempDir() : path_(MakeTempDir("voidmark-tmp-")) {}

ScopedTempDir::~ScopedTempDir() {
    std::error_code ignored;
    if (!path_.empty()) {
        std::filesystem::remove_all(path_, ignored);
    }
}

namespace {

constexpr size_t windowBytes = 64;
constexpr size_t blockBytes = 32; // every 64-byte match covers one aligned 32-byte block

std::uint64_t BlockHash(const unsigned char* p) {
    std::uint64_t w[4];
    std::memcpy(w, p, sizeof w);
    std::uint64_t h = w[0] * 0x9E3779B97F4A7C15ull;
    h ^= (w[1] * 0xC2B2AE3D27D4EB4Full) + (h << 6) + (h >> 2);
    h ^= (w[2] * 0x165667B19E3779F9ull) + (h << 6) + (h >> 2);
    h ^= (w[3] * 0xD6E8FEB86659FD93ull) + (h << 6) + (h >> 2);
    return h ^ (h >> 31);
}

} // namespace

// Counts the file offsets p at which the 64 bytes file[p, p+64) equal some 64-byte window
// marker[i, i+64) (any i): a marker present once in whole gives marker.size() - 63.
// A match covers the 32-byte block at the first multiple of 32 at or after p, so only
// those aligned blocks are hashed and looked up among the marker's 32-byte windows; each
// hit is then checked in full. Each p is found through exactly one block.
std::uint64_t CountMarkerWindows(const std::string& imagePath, const std::string& marker) {
    if (marker.size() < windowBytes) {
        return 0;
    }
    const auto* mark = reinterpret_cast<const unsigned char*>(marker.data());
    std::vector<std::pair<std::uint64_t, std::uint32_t>> windows;
    std::vector<std::uint64_t> filter(1u << 18); // 2^24 bits
    for (size_t j = 0; j + blockBytes <= marker.size(); ++j) {
        const std::uint64_t h = BlockHash(mark + j);
        windows.emplace_back(h, static_cast<std::uint32_t>(j));
        filter[(h >> 6) & 0x3FFFF] |= 1ull << (h & 63);
    }
    std::sort(windows.begin(), windows.end());

    const int fd = ::open(imagePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << imagePath << ": " << std::strerror(errno);
        return 0;
    }
    struct stat st {};
    ::fstat(fd, &st);
    const auto size = static_cast<size_t>(st.st_size);
    if (size < windowBytes) {
        ::close(fd);
        return 0;
    }
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) {
        ADD_FAILURE() << "cannot map " << imagePath << ": " << std::strerror(errno);
        return 0;
    }
    ::madvise(mapped, size, MADV_SEQUENTIAL);
    const auto* file = static_cast<const unsigned char*>(mapped);
    std::uint64_t count = 0;
    std::vector<size_t> found;
    for (size_t q = 0; q + blockBytes <= size; q += blockBytes) {
        const std::uint64_t h = BlockHash(file + q);
        if (!(filter[(h >> 6) & 0x3FFFF] & (1ull << (h & 63)))) {
            continue;
        }
        found.clear();
        auto range =
            std::equal_range(windows.begin(), windows.end(), std::make_pair(h, 0u),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto it = range.first; it != range.second; ++it) {
            const size_t j = it->second;
            for (size_t d = 0; d < blockBytes && d <= q && d <= j; ++d) {
                const size_t p = q - d, i = j - d;
                if (i + windowBytes <= marker.size() && p + windowBytes <= size &&
                    std::memcmp(file + p, mark + i, windowBytes) == 0) {
                    found.push_back(p);
                }
            }
        }
        std::sort(found.begin(), found.end());
        count +=
            static_cast<std::uint64_t>(std::unique(found.begin(), found.end()) - found.begin());
    }
    ::munmap(mapped, size);
    return count;
}

std::string BlkidValue(const std::string& tag, const std::string& device) {
    CommandResult result = Run({"blkid", "-o", "value", "-s", tag, device});
    if (result.status != 0) {
        return {};
    }
    std::string& out = result.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

std::vector<std::string> ListFolder(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<unsigned char> RandomData(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<unsigned char> data(size);
    for (auto& b : data) {
        b = static_cast<unsigned char>(gen());
    }
    return data;
}

std::string FileContents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string RandomMarker(std::size_t size) {
    std::mt19937_64 rng(std::random_device{}());
    std::string marker(size, '\0');
    for (auto& c : marker) {
        c = static_cast<char>(rng());
    }
    return marker;
}

bool NoTemporaryFiles(const std::string& folder) {
    static const std::regex name("[0-9A-F]{8}\\.TMP");
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (std::regex_match(entry.path().filename().string(), name)) {
            return false;
        }
    }
    return true;
}

bool ValidatesAgainstSchema(const std::string& path, const std::string& schemaPath) {
    const std::string validate = "/usr/bin/python3 -c 'import json, sys, jsonschema; "
                                 "jsonschema.validate(json.load(open(sys.argv[1])), "
                                 "json.load(open(sys.argv[2])))' '" +
                                 path + "' '" + schemaPath + "'";
    return std::system(validate.c_str()) == 0;
}

// Fills the volume to its last block with files of the marker, then deletes them.
void FillWithSecretAndDelete(LoopVolume& volume, const std::string& marker) {
    namespace fs = std::filesystem;
    std::vector<std::string> paths;
    for (const std::size_t chunk : {std::size_t(1) << 20, std::size_t(4096)}) {
        const std::string path = volume.MountPoint() + "/secret" + std::to_string(chunk) + ".dat";
        paths.push_back(path);
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd.Valid()) {
            continue; // full to the last inode block: nothing more to fill
        }
        std::string block;
        while (block.size() < chunk) {
            block += marker;
        }
        while (::write(fd.Get(), block.data(), chunk) == static_cast<ssize_t>(chunk)) {
        }
        ::fsync(fd.Get());
    }
    volume.Sync();
    for (const std::string& path : paths) {
        fs::remove(path);
    }
    volume.Sync();
}

// Writes the marker into every free extent of the volume's map while it is unmounted, as
// a hostile user would: whatever the allocator kept from the files holds it too.
void PlantInEveryFreeExtent(LoopVolume& volume, const std::string& marker) {
    std::vector<DeviceExtent> extents;
    {
        UniqueFd root(::open(volume.MountPoint().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto map = FreeSpaceMap::Read(root.Get());
        ASSERT_TRUE(map.has_value());
        extents = *map;
    }
    ASSERT_TRUE(volume.Unmount());
    {
        UniqueFd device(::open(volume.Device().c_str(), O_RDWR | O_EXCL | O_CLOEXEC));
        ASSERT_TRUE(device.Valid());
        for (const DeviceExtent& e : extents) {
            for (std::uint64_t at = 0; at < e.length; at += marker.size()) {
                const std::size_t n = std::min<std::uint64_t>(marker.size(), e.length - at);
                ASSERT_EQ(::pwrite(device.Get(), marker.data(), n, off_t(e.offset + at)),
                          ssize_t(n));
            }
        }
        ::fsync(device.Get());
    }
    ASSERT_TRUE(volume.Mount());
}
