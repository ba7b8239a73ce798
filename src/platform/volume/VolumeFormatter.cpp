#include "platform/volume/VolumeFormatter.h"

#include "platform/drives/CanonicalPath.h"
#include "platform/drives/DriveMap.h"
#include "platform/drives/MountTable.h"
#include "platform/util/AlignedMemory.h"
#include "platform/util/SizeText.h"
#include "platform/util/SystemCalls.h"
#include "platform/util/UniqueFd.h"
#include "platform/volume/ExternalCommand.h"
#include "platform/volume/FileSystemType.h"
#include "platform/volume/ShellFormat.h"
#include "platform/win32/VolumeApi.h"

#include <blkid/blkid.h>
#include <libmount/libmount.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <linux/fs.h>
#include <memory>
#include <new>
#include <pwd.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int error) {
    return std::strerror(error);
}

std::optional<std::string> Canonical(const std::string& path) {
    return CanonicalPath(path);
}

// Text for a message: control characters as \xNN, so a crafted label cannot rewrite what
// the user sees on a terminal.
std::string Printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            static const char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[u >> 4];
            out += digits[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// The mount table as the kernel shows it to this process.
struct KernelMounts {
    libmnt_table* table = nullptr;
    KernelMounts() { table = mnt_new_table_from_file("/proc/self/mountinfo"); }
    ~KernelMounts() {
        if (table) {
            mnt_unref_table(table);
        }
    }
    KernelMounts(const KernelMounts&) = delete;
    KernelMounts& operator=(const KernelMounts&) = delete;

    template <typename F> void ForEach(F&& f) const {
        if (!table) {
            return;
        }
        libmnt_iter* it = mnt_new_iter(MNT_ITER_FORWARD);
        libmnt_fs* fs = nullptr;
        while (mnt_table_next_fs(table, it, &fs) == 0) {
            f(fs);
        }
        mnt_free_iter(it);
    }
    // The topmost mount whose target is exactly path.
    libmnt_fs* FindTarget(const std::string& path) const {
        libmnt_fs* found = nullptr;
        ForEach([&](libmnt_fs* fs) {
            const char* target = mnt_fs_get_target(fs);
            if (target && path == target) {
                found = fs;
            }
        });
        return found;
    }
};

std::string Str(const char* s) {
    return s ? std::string(s) : std::string();
}

// Reads a /proc file of NUL-separated strings.
std::vector<std::string> ReadNulList(const std::string& path) {
    std::vector<std::string> items;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return items;
    }
    std::string data;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd.Get(), buf, sizeof buf)) > 0) {
        data.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find('\0', start);
        if (end == std::string::npos) {
            end = data.size();
        }
        items.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

std::string ReadLink(const std::string& path) {
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

template <typename F> void ForEachProcess(F&& f) {
    DIR* dir = opendir("/proc");
    if (!dir) {
        return;
    }
    pid_t self = getpid();
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self) {
            continue;
        }
        f(std::string("/proc/") + entry->d_name);
    }
    closedir(dir);
}

// Block devices (st_rdev) that a process holds open.
std::vector<std::pair<dev_t, std::string>> OpenBlockDevices(const std::string& procDir) {
    std::vector<std::pair<dev_t, std::string>> devices;
    std::string fdDir = procDir + "/fd";
    DIR* dir = opendir(fdDir.c_str());
    if (!dir) {
        return devices;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::string link = fdDir + "/" + entry->d_name;
        struct stat st {};
        if (stat(link.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            devices.emplace_back(st.st_rdev, ReadLink(link));
        }
    }
    closedir(dir);
    return devices;
}

// A FUSE file system that is not "fuseblk" (fusefat) has no trustworthy device in the mount
// table (its source is whatever the mounter chose to call it). Its daemon knows: the
// process whose command line names this mount point and a block device it holds open.
// Unambiguous or nothing.
std::string FindFuseDaemonDevice(const std::string& mountPoint) {
    std::string device;
    int matches = 0;
    ForEachProcess([&](const std::string& procDir) {
        // Only a daemon run by root speaks for a device: anyone may mount a FUSE file
        // system and name any device in its command line or its fsname.
        struct stat owner {};
        if (stat(procDir.c_str(), &owner) != 0 || owner.st_uid != 0) {
            return;
        }
        auto args = ReadNulList(procDir + "/cmdline");
        if (args.size() < 2) {
            return;
        }
        std::string cwd = ReadLink(procDir + "/cwd");
        auto resolve = [&](const std::string& arg) -> std::optional<std::string> {
            if (arg.empty() || arg[0] == '-') {
                return std::nullopt;
            }
            return Canonical(arg[0] == '/' ? arg : cwd + "/" + arg);
        };
        bool namesMountPoint = false;
        for (std::size_t i = 1; i < args.size(); ++i) {
            auto r = resolve(args[i]);
            if (r && *r == mountPoint) {
                namesMountPoint = true;
            }
        }
        if (!namesMountPoint) {
            return;
        }
        for (const auto& [rdev, path] : OpenBlockDevices(procDir)) {
            for (std::size_t i = 1; i < args.size(); ++i) {
                struct stat st {};
                auto r = resolve(args[i]);
                if (r && stat(r->c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == rdev) {
                    device = path;
                    ++matches;
                    return;
                }
            }
        }
    });
    return matches == 1 ? device : std::string();
}

// TYPE and LABEL of what the device holds now.
void ProbeDevice(const std::string& device, std::string& type, std::string& label) {
    type.clear();
    label.clear();
    blkid_probe pr = blkid_new_probe_from_filename(device.c_str());
    if (!pr) {
        return;
    }
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL);
    if (blkid_do_safeprobe(pr) == 0) {
        const char* value = nullptr;
        if (blkid_probe_lookup_value(pr, "TYPE", &value, nullptr) == 0 && value) {
            type = value;
        }
        if (blkid_probe_lookup_value(pr, "LABEL", &value, nullptr) == 0 && value) {
            label = value;
        }
    }
    blkid_free_probe(pr);
}

std::uint64_t DeviceSize(const std::string& device) {
    UniqueFd fd(open(device.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return 0;
    }
    std::uint64_t size = 0;
    if (ioctl(fd.Get(), BLKGETSIZE64, &size) != 0) {
        size = 0;
    }
    return size;
}

bool IsFuseType(const std::string& mountType) {
    return mountType == "fuse" || mountType == "fuseblk" || mountType.rfind("fuse.", 0) == 0;
}

// Runs work on a helper thread and calls onWait about every 100 ms until it returns, so
// that a front end processes its events during a call that blocks (a flush of gigabytes).
template <typename F> auto WhileWaiting(const std::function<void()>& onWait, F work) {
    if (!onWait) {
        return work();
    }
    auto done = std::async(std::launch::async, std::move(work));
    while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        onWait();
    }
    return done.get();
}

struct Protected {
    std::string path;
    std::string what;
};

// The folders whose volumes are never formatted: the system's, this program's, and the
// homes of the user and of whoever ran the program through sudo or pkexec (whose own HOME
// is then root's).
std::vector<Protected> ProtectedPaths() {
    std::vector<Protected> paths = {{"/", "the root file system"},
                                    {"/boot", "the boot file system"},
                                    {"/boot/efi", "the EFI system partition"},
                                    {"/usr", "the file system holding the system's programs"},
                                    {"/var", "the file system holding the system's data"},
                                    {"/proc/self/exe", "the volume holding this program"}};
    if (const char* home = std::getenv("HOME"); home && *home) {
        paths.push_back({home, "the volume holding the home folder"});
    }
    for (uid_t uid : {getuid(), geteuid()}) {
        if (const passwd* pw = getpwuid(uid); pw && pw->pw_dir) {
            paths.push_back({pw->pw_dir, "the volume holding the home folder"});
        }
    }
    for (const char* variable : {"SUDO_UID", "PKEXEC_UID"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value || std::strspn(value, "0123456789") != std::strlen(value) ||
            std::strlen(value) > 9) {
            continue;
        }
        if (const passwd* pw = getpwuid(static_cast<uid_t>(std::strtoul(value, nullptr, 10)));
            pw && pw->pw_dir) {
            paths.push_back({pw->pw_dir, std::string("the home folder of the user who ran ") +
                                             (variable[0] == 'S' ? "sudo" : "pkexec")});
        }
    }
    return paths;
}

constexpr std::size_t ZeroBlockSize = 4 * 1024 * 1024;
// The scratch image a trial mkfs runs on: large enough for the file system, small enough to
// make in a moment (a sparse file).
constexpr std::uint64_t TrialImageSize = 256ull << 20;
constexpr auto DeviceFreeTimeout = std::chrono::seconds(15);
constexpr auto MountVisibleTimeout = std::chrono::seconds(10);

} // namespace

VolumeFormatter::VolumeFormatter(char letter)
    : letter_((letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter) {
    target_.letter = letter_;
}

LONG VolumeFormatter::Refuse(const std::string& why) {
    error_ = why;
    return SHFMT_NOFORMAT;
}

LONG VolumeFormatter::Fail(const std::string& why) {
    error_ = why;
    Log(why);
    return SHFMT_ERROR;
}

void VolumeFormatter::Log(const std::string& line) const {
    if (request_ && request_->onLog) {
        request_->onLog(line);
    }
}

bool VolumeFormatter::CanCreate(const std::string& fileSystem, std::string& whyNot) {
    const FileSystemType* fs = FileSystemType::Find(fileSystem);
    if (!fs) {
        whyNot = "no mkfs tool for file system '" + fileSystem + "'";
        return false;
    }
    if (!fs->MkfsAvailable()) {
        whyNot = fs->mkfsTool + " (for file system " + fileSystem + ") is not installed";
        return false;
    }
    return true;
}

bool VolumeFormatter::RunningAsRoot() {
    return geteuid() == 0;
}

LONG VolumeFormatter::Inspect() {
    error_.clear();
    std::string drive = std::string(1, letter_) + ":";
    if (letter_ < 'A' || letter_ > 'Z') {
        return Refuse("'" + std::string(1, letter_) + "' is not a drive letter");
    }
    auto mapped = DriveMountPoint(letter_);
    if (!mapped) {
        return Refuse("drive " + drive + " is not mapped to a mount point");
    }
    auto canon = Canonical(*mapped);
    if (!canon) {
        return Refuse("mount point " + *mapped + " of drive " + drive + " does not exist");
    }
    target_.mountPoint = *canon;

    KernelMounts table;
    libmnt_fs* fs = table.FindTarget(*canon);
    if (!fs) {
        return Refuse("drive " + drive + " (" + *canon + ") is not mounted");
    }
    if (Str(mnt_fs_get_root(fs)) != "/") {
        return Refuse(*canon + " shows a folder of another volume, not a whole volume");
    }
    target_.mountType = Str(mnt_fs_get_fstype(fs));
    target_.vfsOptions = Str(mnt_fs_get_vfs_options(fs));
    dev_t mountDev = mnt_fs_get_devno(fs);
    // btrfs gives each subvolume its own anonymous st_dev, unrelated to its device.
    const bool anonymousDev = target_.mountType == "btrfs";
    struct stat mpStat {};
    if (stat(canon->c_str(), &mpStat) != 0 || (!anonymousDev && mpStat.st_dev != mountDev)) {
        return Refuse("the mount table and " + *canon + " disagree; try again");
    }

    mountDev_ = mpStat.st_dev;

    // The volumes this process and its users live on are never formatted. Each protected
    // folder is compared by the file system it is on (its st_dev) and by the device behind
    // the mount that holds it: a btrfs subvolume has an st_dev of its own, and a bind mount
    // shows a device's folder elsewhere, yet both destroy with their device.
    const MountTable mounts = MountTable::Load();
    struct ProtectedVolume {
        dev_t fileDev = 0;
        std::optional<dev_t> device;
        std::string what;
    };
    std::vector<ProtectedVolume> protectedVolumes;
    for (const auto& p : ProtectedPaths()) {
        struct stat st {};
        if (stat(p.path.c_str(), &st) != 0) {
            continue;
        }
        ProtectedVolume volume{st.st_dev, std::nullopt, p.what};
        if (const MountEntry* holder = mounts.FindContaining(p.path)) {
            volume.device = MountTable::BackingDevice(*holder);
            if (holder->devno == mountDev) {
                volume.fileDev = mountDev;
            }
        }
        if (volume.fileDev == mpStat.st_dev || volume.fileDev == mountDev) {
            return Refuse("drive " + drive + " (" + *canon + ") is " + p.what +
                          "; it cannot be formatted");
        }
        protectedVolumes.push_back(std::move(volume));
    }

    std::string device;
    if (IsFuseType(target_.mountType) && target_.mountType != "fuseblk") {
        device = FindFuseDaemonDevice(*canon);
    } else {
        device = Str(mnt_fs_get_srcpath(fs));
    }
    struct stat devStat {};
    if (device.empty() || stat(device.c_str(), &devStat) != 0 || !S_ISBLK(devStat.st_mode)) {
        return Refuse("drive " + drive + " (" + *canon + ") is not backed by a block device");
    }
    if (!IsFuseType(target_.mountType) || target_.mountType == "fuseblk") {
        if (!anonymousDev && devStat.st_rdev != mountDev) {
            return Refuse(device + " is not the device mounted at " + *canon);
        }
    }
    for (const ProtectedVolume& volume : protectedVolumes) {
        if (volume.fileDev == devStat.st_rdev ||
            (volume.device && *volume.device == devStat.st_rdev)) {
            return Refuse("drive " + drive + " (" + *canon + ", " + device + ") holds " +
                          volume.what + "; it cannot be formatted");
        }
    }
    target_.device = device;
    target_.deviceNumber = devStat.st_rdev;

    // Unmounting this one mount must free the device, and nothing may sit on top of it.
    std::string conflict;
    table.ForEach([&](libmnt_fs* other) {
        std::string target = Str(mnt_fs_get_target(other));
        if (!conflict.empty() || other == fs) {
            return;
        }
        if (target.rfind(*canon + "/", 0) == 0 && *canon != "/") {
            conflict = "another volume is mounted inside " + *canon + " (" + target + ")";
        } else if (mnt_fs_get_devno(other) == devStat.st_rdev ||
                   Str(mnt_fs_get_srcpath(other)) == device) {
            conflict = device + " is also mounted at " + target;
        }
    });
    if (!conflict.empty()) {
        return Refuse(conflict);
    }

    if (!RunningAsRoot()) {
        return Refuse("formatting " + device + " needs root privileges; nothing was changed");
    }
    ProbeDevice(device, target_.fileSystem, target_.label);
    if (anonymousDev && target_.fileSystem != target_.mountType) {
        return Refuse(device + " does not hold the " + target_.mountType + " mounted at " + *canon);
    }
    target_.size = DeviceSize(device);
    if (target_.size == 0) {
        return Refuse("cannot read the size of " + device);
    }
    return 0;
}

void VolumeFormatter::Wait() const {
    if (request_ && request_->onWait) {
        request_->onWait();
    }
}

LONG VolumeFormatter::Check(const Request& request) {
    const Request* outer = request_;
    request_ = &request;
    struct ResetRequest {
        const Request*& r;
        const Request* previous;
        ~ResetRequest() { r = previous; }
    } reset{request_, outer};

    if (LONG r = Inspect(); r != 0) {
        return r;
    }
    if (request.volume) {
        const VolumeIdentity& confirmed = *request.volume;
        const bool same = confirmed.letter == letter_ &&
                          confirmed.mountPoint == target_.mountPoint &&
                          (confirmed.blockDevice ? confirmed.device == target_.deviceNumber
                                                 : confirmed.device == mountDev_);
        if (!same) {
            return Refuse("drive " + std::string(1, letter_) + ": (" + target_.mountPoint +
                          ") now holds " + target_.device +
                          ", not the volume that was confirmed; nothing was changed");
        }
    }
    return CheckArguments(request);
}

LONG VolumeFormatter::CheckArguments(const Request& request) {
    fileSystem_ = request.fileSystem.empty() ? target_.fileSystem : request.fileSystem;
    if (fileSystem_.empty()) {
        return Refuse("cannot tell which file system " + target_.device + " holds; name one");
    }
    std::string whyNot;
    if (!CanCreate(fileSystem_, whyNot)) {
        return Refuse(whyNot);
    }
    const FileSystemType* type = FileSystemType::Find(fileSystem_);
    if (target_.size < type->minimumSize) {
        return Refuse(fileSystem_ + " needs at least " + WholeMiBText(type->minimumSize) + "; " +
                      target_.device + " has " + WholeMiBText(target_.size));
    }
    if (!type->KernelSupported() &&
        (type->fuseMountTool.empty() || !ExternalCommand::FindTool(type->fuseMountTool))) {
        return Refuse("no way to mount " + fileSystem_ + " here (no kernel driver, " +
                      (type->fuseMountTool.empty() ? std::string("no FUSE program")
                                                   : type->fuseMountTool + " not installed") +
                      ")");
    }
    label_ = request.label ? *request.label : target_.label;
    if (!type->CheckLabel(label_, whyNot)) {
        if (request.label) {
            return Refuse("label '" + Printable(label_) + "' cannot be used: " + whyNot);
        }
        Log("The current label does not fit " + fileSystem_ + " (" + whyNot +
            "); the new volume has none");
        label_.clear();
    }
    if (!TrialMkfs(fileSystem_, label_)) {
        return SHFMT_NOFORMAT;
    }
    return 0;
}

// The same mkfs command on a sparse scratch image in a private folder: a tool that refuses
// an argument (a label its version counts differently) refuses it here, while the device
// still holds its file system.
bool VolumeFormatter::TrialMkfs(const std::string& fileSystem, const std::string& label) {
    const FileSystemType* type = FileSystemType::Find(fileSystem);
    std::string folder = (std::filesystem::temp_directory_path() / "voidmark-mkfs-XXXXXX").string();
    if (!mkdtemp(folder.data())) {
        Refuse("cannot make a folder for the trial of " + type->mkfsTool + ": " + ErrnoText(errno));
        return false;
    }
    struct RemoveFolder {
        std::string path;
        ~RemoveFolder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } remove{folder};
    const std::string image = folder + "/trial.img";
    {
        UniqueFd fd(
            open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        const std::uint64_t size = std::max<std::uint64_t>(
            type->minimumSize, std::min<std::uint64_t>(target_.size, TrialImageSize));
        if (!fd || ftruncate(fd.Get(), static_cast<off_t>(size)) != 0) {
            Refuse("cannot make the trial image for " + type->mkfsTool + ": " + ErrnoText(errno));
            return false;
        }
    }
    auto args = type->MkfsArguments(image, label, target_.size);
    auto r = ExternalCommand::Run(type->mkfsTool, args, request_ ? request_->onWait : nullptr);
    if (r.Succeeded()) {
        return true;
    }
    std::string said;
    std::istringstream out(r.output);
    for (std::string line; std::getline(out, line);) {
        if (!line.empty()) {
            said = line; // the last line is the tool's reason
        }
    }
    Refuse(type->mkfsTool + " refuses these arguments" +
           (label.empty() ? std::string() : " (label '" + Printable(label) + "')") +
           (said.empty() ? (r.started ? std::string() : ": " + r.error) : ": " + Printable(said)) +
           "; nothing was changed");
    return false;
}

LONG VolumeFormatter::Format(const Request& request) {
    request_ = &request;
    struct ResetRequest {
        const Request*& r;
        ~ResetRequest() { r = nullptr; }
    } reset{request_};

    if (LONG r = Check(request); r != 0) {
        return r;
    }
    const std::string fsName = fileSystem_;
    const std::string label = label_;

    // From here on the volume is changed.
    Log("Unmounting " + target_.mountPoint + " (" + target_.device + ")");
    if (!Unmount()) {
        return SHFMT_ERROR;
    }
    if (!WaitUntilDeviceFree() || !StillTheSameTarget()) {
        Log("Mounting the old file system again");
        MountAgain(target_.fileSystem);
        return SHFMT_ERROR;
    }

    LONG result = 0;
    if (request.full) {
        switch (WriteZeros()) {
        case ZeroResult::Done:
            break;
        case ZeroResult::Stopped:
            // The old contents are partly gone: leave a usable, empty volume behind.
            Log("Format stopped; creating an empty file system so the drive stays usable");
            result = SHFMT_CANCEL;
            break;
        case ZeroResult::Failed:
            result = SHFMT_ERROR;
            break;
        }
    }
    if (!MakeFileSystem(fsName, label)) {
        // mkfs refuses bad arguments before writing: the old file system may still be there.
        std::string oldType, oldLabel;
        ProbeDevice(target_.device, oldType, oldLabel);
        if (!oldType.empty()) {
            MountAgain(oldType);
        }
        return SHFMT_ERROR;
    }
    if (!MountAgain(fsName)) {
        return SHFMT_ERROR;
    }
    return result;
}

bool VolumeFormatter::Unmount() {
    // An unmount writes back what the file system still caches: it may take a while.
    const int err = WhileWaiting(request_ ? request_->onWait : nullptr, [&] {
        return umount2(target_.mountPoint.c_str(), 0) == 0 ? 0 : errno;
    });
    if (err == 0) {
        return true;
    }
    if (IsFuseType(target_.mountType)) {
        auto r = ExternalCommand::Run("fusermount", {"-u", target_.mountPoint});
        if (r.Succeeded()) {
            return true;
        }
    }
    Fail("cannot unmount " + target_.mountPoint + ": " + ErrnoText(err) +
         (err == EBUSY ? " (files on it are open, or a process works in it)" : ""));
    return false;
}

// A FUSE daemon closes the device some time after the unmount; the kernel's own file
// systems release it at once. The device is free when no process holds it open and an
// exclusive open succeeds (which fails while anything mounts or claims it).
bool VolumeFormatter::WaitUntilDeviceFree() {
    auto deadline = Clock::now() + DeviceFreeTimeout;
    for (;;) {
        bool held = false;
        ForEachProcess([&](const std::string& procDir) {
            if (held) {
                return;
            }
            for (const auto& d : OpenBlockDevices(procDir)) {
                if (d.first == target_.deviceNumber) {
                    held = true;
                }
            }
        });
        if (!held) {
            if (UniqueFd fd(open(target_.device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC)); fd) {
                return true;
            }
            if (errno != EBUSY) {
                Fail("cannot open " + target_.device + ": " + ErrnoText(errno));
                return false;
            }
        }
        if (Clock::now() > deadline) {
            Fail(target_.device + " is still in use after the unmount");
            return false;
        }
        Wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Right before destroying: the letter still maps to the same place and the device path
// still names the same device.
bool VolumeFormatter::StillTheSameTarget() {
    auto mapped = DriveMountPoint(letter_);
    auto canon = mapped ? Canonical(*mapped) : std::nullopt;
    struct stat st {};
    if (!canon || *canon != target_.mountPoint || stat(target_.device.c_str(), &st) != 0 ||
        !S_ISBLK(st.st_mode) || st.st_rdev != target_.deviceNumber) {
        Fail("drive " + std::string(1, letter_) + ": or " + target_.device +
             " changed during the format; nothing was destroyed");
        return false;
    }
    return true;
}

// Every call on the device goes through the system-call seam, so tests can cut a write
// short or fail it. Writes are sequential from offset 0: a short write is resumed at the
// file offset it reached.
VolumeFormatter::ZeroResult VolumeFormatter::WriteZeros() {
    Log("Writing zeros over " + target_.device + " (" + WholeMiBText(target_.size) + ")");
    ISystemCalls& sys = SystemCalls();
    UniqueFd fd(sys.Open(target_.device.c_str(), O_WRONLY | O_DIRECT | O_EXCL | O_CLOEXEC, 0));
    bool direct = true;
    if (!fd && errno == EINVAL) {
        fd.Reset(sys.Open(target_.device.c_str(), O_WRONLY | O_EXCL | O_CLOEXEC, 0));
        direct = false;
    }
    if (!fd) {
        Fail("cannot open " + target_.device + " for writing: " + ErrnoText(errno));
        return ZeroResult::Failed;
    }
    std::uint64_t size = 0;
    if (ioctl(fd.Get(), BLKGETSIZE64, &size) != 0 || size == 0) {
        Fail("cannot read the size of " + target_.device);
        return ZeroResult::Failed;
    }
    std::unique_ptr<AlignedMemory> zeros;
    try {
        zeros = std::make_unique<AlignedMemory>(ZeroBlockSize);
    } catch (const std::bad_alloc&) {
        Fail("out of memory for the zero block");
        return ZeroResult::Failed;
    }
    std::memset(zeros->Data(), 0, zeros->Size());
    auto flush = [&] {
        return WhileWaiting(request_->onWait, [&] { return sys.Fsync(fd.Get()) == 0 ? 0 : errno; });
    };
    std::uint64_t done = 0;
    while (done < size) {
        std::size_t len =
            static_cast<std::size_t>(std::min<std::uint64_t>(zeros->Size(), size - done));
        ssize_t n = sys.Write(fd.Get(), zeros->Data(), len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EINVAL && direct) {
                // The device refuses this alignment (or a short write left the offset off a
                // sector) for direct I/O: go on through the cache.
                direct = false;
                sys.SetFlags(fd.Get(), sys.GetFlags(fd.Get()) & ~O_DIRECT);
                continue;
            }
            Fail("writing zeros to " + target_.device + " failed at byte " + std::to_string(done) +
                 ": " + ErrnoText(errno));
            return ZeroResult::Failed;
        }
        if (n == 0) {
            Fail("writing zeros to " + target_.device + " stopped at byte " + std::to_string(done));
            return ZeroResult::Failed;
        }
        done += static_cast<std::uint64_t>(n);
        if (request_->onProgress && !request_->onProgress(done, size)) {
            flush();
            return ZeroResult::Stopped;
        }
    }
    if (int error = flush(); error != 0) {
        Fail("flushing " + target_.device + " failed: " + ErrnoText(error));
        return ZeroResult::Failed;
    }
    return ZeroResult::Done;
}

bool VolumeFormatter::MakeFileSystem(const std::string& fileSystem, const std::string& label) {
    const FileSystemType* type = FileSystemType::Find(fileSystem);
    auto args = type->MkfsArguments(target_.device, label, target_.size);
    Log(ExternalCommand::Describe(type->mkfsTool, args));
    auto r = ExternalCommand::Run(type->mkfsTool, args, request_ ? request_->onWait : nullptr);
    std::istringstream out(r.output);
    for (std::string line; std::getline(out, line);) {
        if (!line.empty()) {
            Log("  " + line);
        }
    }
    if (!r.Succeeded()) {
        Fail(type->mkfsTool + " failed" +
             (r.started ? (r.signal ? " (signal " + std::to_string(r.signal) + ")"
                                    : " (exit code " + std::to_string(r.exitCode) + ")")
                        : ": " + r.error));
        return false;
    }
    return true;
}

bool VolumeFormatter::IsMountedHere() const {
    KernelMounts table;
    return table.FindTarget(target_.mountPoint) != nullptr;
}

bool VolumeFormatter::MountAgain(const std::string& fileSystem) {
    const FileSystemType* type = FileSystemType::Find(fileSystem);
    bool viaFuse = type && !type->fuseMountTool.empty() && !type->KernelSupported() &&
                   ExternalCommand::FindTool(type->fuseMountTool);
    if (!viaFuse) {
        // The generic flags of the old mount (ro, nosuid, noexec, ...) are kept; options of
        // the old file system type may not apply to the new one and are dropped. FUSE
        // imposes nosuid and nodev by itself, so after a FUSE mount no flags are taken.
        unsigned long flags = 0;
        if (!IsFuseType(target_.mountType)) {
            mnt_optstr_get_flags(target_.vfsOptions.c_str(), &flags,
                                 mnt_get_builtin_optmap(MNT_LINUX_MAP));
        }
        if (mount(target_.device.c_str(), target_.mountPoint.c_str(), fileSystem.c_str(), flags,
                  nullptr) != 0) {
            Fail("cannot mount " + target_.device + " (" + fileSystem + ") at " +
                 target_.mountPoint + ": " + ErrnoText(errno));
            return false;
        }
    } else {
        auto args = type->FuseMountArguments(target_.device, target_.mountPoint);
        Log(ExternalCommand::Describe(type->fuseMountTool, args));
        auto r =
            ExternalCommand::Run(type->fuseMountTool, args, request_ ? request_->onWait : nullptr);
        if (!r.Succeeded()) {
            std::istringstream out(r.output);
            for (std::string line; std::getline(out, line);) {
                Log("  " + line);
            }
            Fail("cannot mount " + target_.device + " (" + fileSystem + ") at " +
                 target_.mountPoint + ": " + type->fuseMountTool + " failed");
            return false;
        }
    }
    // A FUSE program may return before the kernel shows the mount.
    auto deadline = Clock::now() + MountVisibleTimeout;
    while (!IsMountedHere()) {
        if (Clock::now() > deadline) {
            Fail(target_.device + " was mounted but does not show at " + target_.mountPoint);
            return false;
        }
        Wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Log("Mounted " + target_.device + " (" + fileSystem + ") at " + target_.mountPoint);
    return true;
}
