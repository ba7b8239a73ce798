#include "platform/volume/VolumeFormatter.h"

#include "platform/drives/CanonicalPath.h"
#include "platform/drives/DriveMap.h"
#include "platform/drives/FileSystemFacts.h"
#include "platform/drives/MountTable.h"
#include "platform/util/AlignedMemory.h"
#include "platform/util/ScopeExit.h"
#include "platform/util/SizeText.h"
#include "platform/util/SystemCalls.h"
#include "platform/util/UniqueFd.h"
#include "platform/volume/ClaimedDevice.h"
#include "platform/volume/DeviceUsers.h"
#include "platform/volume/ExternalCommand.h"
#include "platform/volume/MkfsRecipe.h"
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

tl::expected<void, std::string> VolumeFormatter::CanCreate(const std::string& fileSystem) {
    const MkfsRecipe* fs = MkfsRecipe::Find(fileSystem);
    if (!fs) {
        return tl::unexpected("no mkfs tool for file system '" + fileSystem + "'");
    }
    if (!ExternalCommand::FindTool(fs->mkfsTool)) {
        return tl::unexpected(fs->mkfsTool + " (for file system " + fileSystem +
                              ") is not installed");
    }
    return {};
}

bool VolumeFormatter::RunningAsRoot() {
    return geteuid() == 0;
}

LONG VolumeFormatter::Inspect() {
    error_.clear();
    refusedForRoot_ = false;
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
    target_.fsOptions = mount->fsOptions;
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
    target_.diskSequence = DiskSequence(devStat.st_rdev);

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
        refusedForRoot_ = true;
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

LONG VolumeFormatter::Check(const Request& request) {
    const Request* outer = request_;
    request_ = &request;
    const ScopeExit restoreRequest([this, outer] { request_ = outer; });

    if (LONG r = Inspect(); r != 0) {
        return r;
    }
    if (request.volume) {
        const VolumeIdentity& confirmed = *request.volume;
        // The same device number may have passed to another disk (a loop device detached
        // and attached to another image): its sequence number tells.
        const bool same =
            confirmed.letter == letter_ && confirmed.mountPoint == target_.mountPoint &&
            (confirmed.blockDevice ? confirmed.device == target_.deviceNumber &&
                                         confirmed.diskSequence == target_.diskSequence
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
    if (auto can = CanCreate(fileSystem_); !can) {
        return Refuse(can.error());
    }
    const MkfsRecipe* type = MkfsRecipe::Find(fileSystem_);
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
    if (auto fits = type->facts->CheckLabel(label_); !fits) {
        if (request.label) {
            return Refuse("label '" + Printable(label_) + "' cannot be used: " + fits.error());
        }
        Log("The current label does not fit " + fileSystem_ + " (" + fits.error() +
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
    const MkfsRecipe* type = MkfsRecipe::Find(fileSystem);
    std::string folder = (std::filesystem::temp_directory_path() / "voidmark-mkfs-XXXXXX").string();
    if (!mkdtemp(folder.data())) {
        Refuse("cannot make a folder for the trial of " + type->mkfsTool + ": " + ErrnoText(errno));
        return false;
    }
    const ScopeExit removeFolder([&folder] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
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
    const ScopeExit forgetRequest([this] { request_ = nullptr; });
    zeroed_ = 0;

    if (LONG r = Check(request); r != 0) {
        return r;
    }
    if (StopWanted()) {
        return Stopped("stopped before anything was changed");
    }
    // From here on the volume is changed: unmount → claim → zeros → mkfs → remount.
    if (LONG r = UnmountStep(); r != 0) {
        return r;
    }
    ClaimedDevice device;
    if (LONG r = ClaimStep(device); r != 0) {
        return r;
    }
    // Once the first zero is written the volume must get a new file system, stop or not.
    const Pending pending = request.full ? ZerosStep(device) : Pending{};
    if (LONG r = MkfsStep(device, pending); r != 0) {
        return r;
    }
    return RemountStep(device, pending);
}

bool VolumeFormatter::MountOld() {
    Log("Mounting the old file system again");
    return MountAgain(target_.fileSystem);
}

LONG VolumeFormatter::FailAndMountOld() {
    // After a failure the reason is reported, not what the remount says.
    const std::string why = error_;
    MountOld();
    error_ = why;
    return SHFMT_ERROR;
}

LONG VolumeFormatter::UnmountStep() {
    EnterStage(Stage::Unmounting);
    Log("Unmounting " + target_.mountPoint + " (" + target_.device + ")");
    if (auto unmounted = UnmountTarget(target_, request_->onWait); !unmounted) {
        return Fail(unmounted.error());
    }
    if (!LetterStillMapsHere()) {
        return FailAndMountOld();
    }
    return 0;
}

LONG VolumeFormatter::ClaimStep(ClaimedDevice& device) {
    const std::string& mountPoint = target_.mountPoint;
    auto claimed = ClaimedDevice::Claim(
        {target_.device, static_cast<dev_t>(target_.deviceNumber), target_.diskSequence},
        DeviceFreeTimeout, request_->onWait);
    if (!claimed) {
        if (claimed.error().status == ClaimedDevice::Status::Failed) {
            Fail(claimed.error().text);
            return FailAndMountOld();
        }
        // Whatever answers to the device now is not the volume: it gets nothing, not even
        // a mount at the volume's place.
        return Fail(claimed.error().text + "; nothing was written to it and " + mountPoint +
                    " stays unmounted");
    }
    device = std::move(*claimed);
    // Without a disk sequence number a medium swapped in the drive keeps the device number;
    // the UUID of what the claimed descriptor reaches tells it apart.
    const std::string& confirmedUuid = request_->volume ? request_->volume->uuid : std::string();
    if (!confirmedUuid.empty() &&
        MountTable::Uuid("/proc/self/fd/" + std::to_string(device.Fd())) != confirmedUuid) {
        return Fail("the device " + target_.device +
                    " no longer holds the volume you confirmed (another medium has taken its "
                    "place); nothing was written to it and " +
                    mountPoint + " stays unmounted");
    }
    if (StopWanted()) {
        device.Release();
        if (!MountOld()) {
            return SHFMT_ERROR;
        }
        return Stopped("stopped before anything was written; the old file system is mounted "
                       "again at " +
                       mountPoint);
    }
    return 0;
}

VolumeFormatter::Pending VolumeFormatter::ZerosStep(ClaimedDevice& device) {
    EnterStage(Stage::WritingZeros);
    switch (WriteZeros(device)) {
    case ZeroResult::Done:
        break;
    case ZeroResult::Stopped:
        Log("Format stopped; creating an empty file system so the drive stays usable");
        return {SHFMT_CANCEL, "stopped after writing zeros over " + WholeMiBText(zeroed_) + " of " +
                                  WholeMiBText(device.Size()) +
                                  " (the rest still holds its old data); an empty " + fileSystem_ +
                                  " file system was made and mounted at " + target_.mountPoint +
                                  " so the drive stays usable"};
    case ZeroResult::Failed:
        return {SHFMT_ERROR, error_};
    }
    return {};
}

LONG VolumeFormatter::MkfsStep(ClaimedDevice& device, const Pending& pending) {
    // A device that failed under the zeros may have left: then mkfs would fail on it too
    // and hide why.
    if (const auto held = device.Check(); !held) {
        return Fail(held.error().text + "; no file system was made and " + target_.mountPoint +
                    " stays unmounted");
    }
    EnterStage(Stage::CreatingFileSystem);
    if (MakeFileSystem(fileSystem_, label_, device)) {
        return 0;
    }
    if (pending.result == SHFMT_ERROR) {
        error_ = pending.outcome + "; then " + error_;
    }
    // mkfs refuses bad arguments before writing: the old file system may still be there.
    if (device.Check()) {
        const std::string oldType = MountTable::FileSystemOn(target_.device);
        device.Release();
        if (!oldType.empty()) {
            const std::string why = error_;
            MountAgain(oldType);
            error_ = why;
        }
    }
    return SHFMT_ERROR;
}

LONG VolumeFormatter::RemountStep(ClaimedDevice& device, const Pending& pending) {
    const std::string& mountPoint = target_.mountPoint;
    if (const auto held = device.Check(); !held) {
        return Fail(held.error().text + "; " + mountPoint + " stays unmounted");
    }
    // The mount opens the device by its path: while it is held open here, the path still
    // leads to the device just checked.
    EnterStage(Stage::Mounting);
    const bool mounted = MountAgain(fileSystem_);
    device.Release();
    if (!mounted) {
        return SHFMT_ERROR;
    }
    if (pending.result == SHFMT_ERROR) {
        error_ = pending.outcome;
        return SHFMT_ERROR;
    }
    if (pending.result == SHFMT_CANCEL) {
        return Stopped(pending.outcome);
    }
    if (StopWanted()) {
        const MkfsRecipe* type = MkfsRecipe::Find(fileSystem_);
        return Stopped("stopped while " + type->mkfsTool +
                       " was running; it was let finish, so the drive holds a new, empty " +
                       fileSystem_ + " file system, mounted at " + mountPoint);
    }
    return 0;
}

void VolumeFormatter::EnterStage(Stage stage) const {
    if (request_ && request_->onStage) {
        request_->onStage(stage, target_, fileSystem_, request_->full);
    }
}

bool VolumeFormatter::StopWanted() const {
    return request_ && request_->stopRequested && request_->stopRequested();
}

LONG VolumeFormatter::Stopped(const std::string& how) {
    error_ = how;
    Log("Format " + how);
    return SHFMT_CANCEL;
}

tl::expected<void, std::string>
VolumeFormatter::UnmountTarget(const Target& target, const std::function<void()>& onWait) {
    // An unmount writes back what the file system still caches: it may take a while.
    const int err = WhileWaiting(
        onWait, [&] { return umount2(target.mountPoint.c_str(), 0) == 0 ? 0 : errno; });
    if (err == 0) {
        return {};
    }
    if (FileSystemFacts::DriverOf(target.mountType) != MountDriver::Kernel) {
        auto r = ExternalCommand::Run("fusermount", {"-u", target.mountPoint});
        if (r.Succeeded()) {
            return {};
        }
    }
    return tl::unexpected(
        "cannot unmount " + target.mountPoint + ": " + ErrnoText(err) +
        (err == EBUSY ? " (files on it are open, or a process works in it)" : ""));
}

// Right before destroying: the letter still maps to the place that was checked.
bool VolumeFormatter::LetterStillMapsHere() {
    auto mapped = DriveMountPoint(letter_);
    auto canon = mapped ? Canonical(*mapped) : std::nullopt;
    if (!canon || *canon != target_.mountPoint) {
        Fail("drive " + std::string(1, letter_) + ": was mapped elsewhere during the format; " +
             "nothing was destroyed");
        return false;
    }
    return true;
}

// Every call on the device goes through the system-call seam, so tests can cut a write
// short or fail it. Writes are sequential from offset 0 of the freshly claimed descriptor:
// a short write is resumed at the file offset it reached.
VolumeFormatter::ZeroResult VolumeFormatter::WriteZeros(ClaimedDevice& device) {
    const std::uint64_t size = device.Size();
    Log("Writing zeros over " + target_.device + " (" + WholeMiBText(size) + ")");
    ISystemCalls& sys = SystemCalls();
    const int fd = device.Fd();
    // Past the cache when the device allows it; else through it.
    bool direct = sys.SetFlags(fd, sys.GetFlags(fd) | O_DIRECT) == 0;
    std::unique_ptr<AlignedMemory> zeros;
    try {
        zeros = std::make_unique<AlignedMemory>(ZeroBlockSize);
    } catch (const std::bad_alloc&) {
        Fail("out of memory for the zero block");
        return ZeroResult::Failed;
    }
    std::memset(zeros->Data(), 0, zeros->Size());
    auto flush = [&] {
        return WhileWaiting(request_->onWait, [&] { return sys.Fsync(fd) == 0 ? 0 : errno; });
    };
    std::uint64_t& done = zeroed_;
    while (done < size) {
        std::size_t len =
            static_cast<std::size_t>(std::min<std::uint64_t>(zeros->Size(), size - done));
        ssize_t n = sys.Write(fd, zeros->Data(), len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EINVAL && direct) {
                // The device refuses this alignment (or a short write left the offset off a
                // sector) for direct I/O: go on through the cache.
                direct = false;
                sys.SetFlags(fd, sys.GetFlags(fd) & ~O_DIRECT);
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
        const bool goOn = !request_->onProgress || request_->onProgress(done, size);
        if (done < size && (!goOn || StopWanted())) {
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

// mkfs gets the claimed device itself (PassedFdPath), never a path that could name another
// device by the time it opens it; every tool of the table takes such a path.
bool VolumeFormatter::MakeFileSystem(const std::string& fileSystem, const std::string& label,
                                     ClaimedDevice& device) {
    const MkfsRecipe* type = MkfsRecipe::Find(fileSystem);
    if (auto shared = device.ShareWithTool(); !shared) {
        Fail(shared.error());
        return false;
    }
    auto args = type->MkfsArguments(ExternalCommand::PassedFdPath(), label, device.Size());
    Log(ExternalCommand::Describe(type->mkfsTool, args) + "   (" + ExternalCommand::PassedFdPath() +
        " is " + target_.device + ")");
    auto r = ExternalCommand::Run(type->mkfsTool, args, request_ ? request_->onWait : nullptr,
                                  device.Fd());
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

bool VolumeFormatter::MountAgain(const std::string& fileSystem) {
    const auto log = [this](const std::string& line) { Log(line); };
    if (auto mounted = MountTarget(target_, fileSystem, request_ ? request_->onWait : nullptr, log);
        !mounted) {
        Fail(mounted.error());
        return false;
    }
    Log("Mounted " + target_.device + " (" + fileSystem + ") at " + target_.mountPoint);
    return true;
}

tl::expected<void, std::string>
VolumeFormatter::MountTarget(const Target& target, const std::string& fileSystem,
                             const std::function<void()>& onWait,
                             const std::function<void(const std::string&)>& onLog) {
    const auto log = [&](const std::string& line) {
        if (onLog) {
            onLog(line);
        }
    };
    const MkfsRecipe* type = MkfsRecipe::Find(fileSystem);
    const std::string fuseProgram = type ? type->facts->fuseProgram : std::string();
    const bool viaFuse =
        !fuseProgram.empty() && !type->KernelSupported() && ExternalCommand::FindTool(fuseProgram);
    const std::string what =
        "cannot mount " + target.device + " (" + fileSystem + ") at " + target.mountPoint + ": ";
    if (!viaFuse) {
        // The generic flags of the old mount (ro, nosuid, noexec, ...) are kept; options of
        // the old file system type may not apply to the new one and are dropped. FUSE
        // imposes nosuid and nodev by itself, so after a FUSE mount no flags are taken.
        const unsigned long flags =
            FileSystemFacts::DriverOf(target.mountType) == MountDriver::Kernel
                ? MountTable::MountFlags(target.vfsOptions)
                : 0;
        const bool sameFileSystem = !target.fsOptions.empty() && type &&
                                    FileSystemFacts::FindMountType(target.mountType) == type->facts;
        int result = mount(target.device.c_str(), target.mountPoint.c_str(), fileSystem.c_str(),
                           flags, sameFileSystem ? target.fsOptions.c_str() : nullptr);
        if (result != 0 && errno == EINVAL && sameFileSystem) {
            log("The file system refused its options " + target.fsOptions +
                "; mounting it without them");
            result = mount(target.device.c_str(), target.mountPoint.c_str(), fileSystem.c_str(),
                           flags, nullptr);
        }
        if (result != 0) {
            return tl::unexpected(what + ErrnoText(errno));
        }
    } else {
        auto args = type->FuseMountArguments(target.device, target.mountPoint);
        log(ExternalCommand::Describe(fuseProgram, args));
        auto r = ExternalCommand::Run(fuseProgram, args, onWait);
        if (!r.Succeeded()) {
            std::istringstream out(r.output);
            for (std::string line; std::getline(out, line);) {
                log("  " + line);
            }
            return tl::unexpected(what + fuseProgram + " failed");
        }
    }
    // A FUSE program may return before the kernel shows the mount.
    auto deadline = Clock::now() + MountVisibleTimeout;
    while (MountTable::LoadKernel().FindTarget(target.mountPoint) == nullptr) {
        if (Clock::now() > deadline) {
            return tl::unexpected(target.device + " was mounted but does not show at " +
                                  target.mountPoint);
        }
        if (onWait) {
            onWait();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}
