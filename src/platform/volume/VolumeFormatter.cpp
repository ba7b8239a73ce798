#include "platform/volume/VolumeFormatter.h"

#include "platform/drives/CanonicalPath.h"
#include "platform/drives/DriveMap.h"
#include "platform/drives/FileSystemFacts.h"
#include "platform/drives/MountTable.h"
#include "platform/util/AlignedMemory.h"
#include "platform/util/SizeText.h"
#include "platform/util/SystemCalls.h"
#include "platform/util/UniqueFd.h"
#include "platform/volume/DeviceUsers.h"
#include "platform/volume/ExternalCommand.h"
#include "platform/volume/FileSystemType.h"
#include "platform/volume/ProtectedVolumes.h"
#include "platform/volume/ShellFormat.h"
#include "platform/win32/VolumeApi.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <linux/fs.h>
#include <memory>
#include <new>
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

    const MountTable table = MountTable::LoadKernel();
    const MountEntry* mount = table.FindTarget(*canon);
    if (!mount) {
        return Refuse("drive " + drive + " (" + *canon + ") is not mounted");
    }
    if (mount->root != "/") {
        return Refuse(*canon + " shows a folder of another volume, not a whole volume");
    }
    target_.mountType = mount->fileSystem;
    target_.vfsOptions = mount->options;
    const dev_t mountDev = mount->devno;
    const FileSystemFacts* mountFacts = FileSystemFacts::FindMountType(target_.mountType);
    const MountDriver driver = FileSystemFacts::DriverOf(target_.mountType);
    // Files of a subvolume carry a device number of their own, unrelated to the device.
    const bool anonymousDev = mountFacts && mountFacts->subvolumeDevices;
    struct stat mpStat {};
    if (stat(canon->c_str(), &mpStat) != 0 || (!anonymousDev && mpStat.st_dev != mountDev)) {
        return Refuse("the mount table and " + *canon + " disagree; try again");
    }

    mountDev_ = mpStat.st_dev;

    // The volumes this process and its users live on are never formatted.
    const ProtectedVolumes protectedVolumes = ProtectedVolumes::Find(MountTable::Load());
    if (auto what = protectedVolumes.Mount(mpStat.st_dev, mountDev)) {
        return Refuse("drive " + drive + " (" + *canon + ") is " + *what +
                      "; it cannot be formatted");
    }

    // A FUSE mount other than fuseblk names no trustworthy device: ask its daemon.
    const std::string device =
        driver == MountDriver::Fuse ? FuseDaemonDevice(*canon) : mount->source;
    struct stat devStat {};
    if (device.empty() || stat(device.c_str(), &devStat) != 0 || !S_ISBLK(devStat.st_mode)) {
        return Refuse("drive " + drive + " (" + *canon + ") is not backed by a block device");
    }
    if (driver != MountDriver::Fuse && !anonymousDev && devStat.st_rdev != mountDev) {
        return Refuse(device + " is not the device mounted at " + *canon);
    }
    if (auto what = protectedVolumes.Device(devStat.st_rdev)) {
        return Refuse("drive " + drive + " (" + *canon + ", " + device + ") holds " + *what +
                      "; it cannot be formatted");
    }
    target_.device = device;
    target_.deviceNumber = devStat.st_rdev;

    // Unmounting this one mount must free the device, and nothing may sit on top of it.
    for (const MountEntry& other : table.Entries()) {
        if (&other == mount) {
            continue;
        }
        if (other.target.rfind(*canon + "/", 0) == 0 && *canon != "/") {
            return Refuse("another volume is mounted inside " + *canon + " (" + other.target + ")");
        }
        if (other.devno == devStat.st_rdev || other.source == device) {
            return Refuse(device + " is also mounted at " + other.target);
        }
    }

    if (!RunningAsRoot()) {
        return Refuse("formatting " + device + " needs root privileges; nothing was changed");
    }
    target_.fileSystem = MountTable::FileSystemOn(device);
    target_.label = MountTable::Label(device);
    if (anonymousDev && FileSystemFacts::Find(target_.fileSystem) != mountFacts) {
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
        // A medium swapped in the same drive may come back as the same device number.
        const std::string uuid =
            confirmed.uuid.empty() ? std::string() : MountTable::Uuid(target_.device);
        if (!same || (!uuid.empty() && uuid != confirmed.uuid)) {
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
    const std::string& fuseProgram = type->facts->fuseProgram;
    if (!type->KernelSupported() &&
        (fuseProgram.empty() || !ExternalCommand::FindTool(fuseProgram))) {
        return Refuse("no way to mount " + fileSystem_ + " here (no kernel driver, " +
                      (fuseProgram.empty() ? std::string("no FUSE program")
                                           : fuseProgram + " not installed") +
                      ")");
    }
    label_ = request.label ? *request.label : target_.label;
    if (!type->facts->CheckLabel(label_, whyNot)) {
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
        // What is behind the device path now may be another medium: never mounted here.
        if (!DeviceGone()) {
            Log("Mounting the old file system again");
            const std::string why = error_; // the reason, not what the remount says
            MountAgain(target_.fileSystem);
            error_ = why;
        }
        return SHFMT_ERROR;
    }

    LONG result = 0;
    std::string zeroError;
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
            zeroError = error_;
            break;
        case ZeroResult::Gone:
            // Nothing reaches the device any more: no file system to make on it.
            return SHFMT_ERROR;
        }
    }
    if (!MakeFileSystem(fsName, label)) {
        if (!zeroError.empty()) {
            error_ = zeroError + "; then " + error_;
        }
        // mkfs refuses bad arguments before writing: the old file system may still be there.
        const std::string oldType = MountTable::FileSystemOn(target_.device);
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
    if (FileSystemFacts::DriverOf(target_.mountType) != MountDriver::Kernel) {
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
        const bool held = DeviceHeldOpen(target_.deviceNumber);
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
    if (DeviceGone()) {
        Fail(target_.device + " went away after it was unmounted (detached, or its medium " +
             "removed); nothing was written to it");
        return false;
    }
    return true;
}

// A device set free by the unmount may be taken by another medium or image at once: it is
// gone when it has no size any more, or holds another file system than the one confirmed.
bool VolumeFormatter::DeviceGone() const {
    const std::string& confirmedUuid =
        request_ && request_->volume ? request_->volume->uuid : std::string();
    return DeviceSize(target_.device) == 0 ||
           (!confirmedUuid.empty() && MountTable::Uuid(target_.device) != confirmedUuid);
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
        Fail(target_.device + " went away (detached, or its medium removed); nothing was " +
             "written to it");
        return ZeroResult::Gone;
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
            const int error = errno;
            if (DeviceSize(target_.device) == 0) {
                Fail(target_.device + " went away during the format (detached, or its medium " +
                     "removed) at byte " + std::to_string(done) + "; it holds no file system now");
                return ZeroResult::Gone;
            }
            Fail("writing zeros to " + target_.device + " failed at byte " + std::to_string(done) +
                 ": " + ErrnoText(error));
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
    return MountTable::LoadKernel().FindTarget(target_.mountPoint) != nullptr;
}

bool VolumeFormatter::MountAgain(const std::string& fileSystem) {
    const FileSystemType* type = FileSystemType::Find(fileSystem);
    const std::string fuseProgram = type ? type->facts->fuseProgram : std::string();
    const bool viaFuse =
        !fuseProgram.empty() && !type->KernelSupported() && ExternalCommand::FindTool(fuseProgram);
    if (!viaFuse) {
        // The generic flags of the old mount (ro, nosuid, noexec, ...) are kept; options of
        // the old file system type may not apply to the new one and are dropped. FUSE
        // imposes nosuid and nodev by itself, so after a FUSE mount no flags are taken.
        const unsigned long flags =
            FileSystemFacts::DriverOf(target_.mountType) == MountDriver::Kernel
                ? MountTable::MountFlags(target_.vfsOptions)
                : 0;
        if (mount(target_.device.c_str(), target_.mountPoint.c_str(), fileSystem.c_str(), flags,
                  nullptr) != 0) {
            Fail("cannot mount " + target_.device + " (" + fileSystem + ") at " +
                 target_.mountPoint + ": " + ErrnoText(errno));
            return false;
        }
    } else {
        auto args = type->FuseMountArguments(target_.device, target_.mountPoint);
        Log(ExternalCommand::Describe(fuseProgram, args));
        auto r = ExternalCommand::Run(fuseProgram, args, request_ ? request_->onWait : nullptr);
        if (!r.Succeeded()) {
            std::istringstream out(r.output);
            for (std::string line; std::getline(out, line);) {
                Log("  " + line);
            }
            Fail("cannot mount " + target_.device + " (" + fileSystem + ") at " +
                 target_.mountPoint + ": " + fuseProgram + " failed");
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
