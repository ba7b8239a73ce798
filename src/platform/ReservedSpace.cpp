/*
 * Lets root temporarily free the space a file system holds back, and reports how much space stays
 * out of reach. Release first undoes any earlier release. For xfs it then sets the reserve pool to
 * zero through ioctl; for ext4 it writes 0 to the device's reserved_clusters file in sysfs. In
 * both cases it keeps the previous value in the object, and Restore writes that value back. Only
 * one saved value is held at a time. UnreachableBytes reads the same sources without changing
 * them.
 */
#include "platform/ReservedSpace.h"

#include "platform/VolumeApi.h"

#include <fcntl.h>
#include <fstream>
#include <linux/ioctl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

namespace {

// An unmapped letter yields "", which each caller here treats as failure.
std::string PosixPath(const std::string& path) {
    auto translated = TranslatePath(path);
    return translated ? *translated : std::string();
}

// /sys/fs/ext4/<kernel name of the device>/reserved_clusters, or empty when the volume is
// not an ext4 file system the kernel exposes there.
std::string ReserveFile(const std::string& posixPath) {
    struct stat st {};
    if (posixPath.empty() || stat(posixPath.c_str(), &st) != 0) {
        return {};
    }
    std::error_code ec;
    // The device number leads to the kernel's name for the device: /sys/dev/block/8:1 links to a
    // folder whose last name, such as sda1, names the ext4 folder.
    const std::string link = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                             std::to_string(minor(st.st_dev));
    auto target = std::filesystem::read_symlink(link, ec);
    if (ec) {
        return {};
    }
    std::string file = "/sys/fs/ext4/" + target.filename().string() + "/reserved_clusters";
    return std::filesystem::exists(file, ec) ? file : std::string();
}

bool ReadValue(const std::string& file, std::string& value) {
    std::ifstream in(file);
    // Reads only the first whitespace-separated word, e.g. "1024" from "1024\n".
    return static_cast<bool>(in >> value);
}

bool WriteValue(const std::string& file, const std::string& value) {
    std::ofstream out(file);
    out << value << '\n';
    // The flush pushes the value out before the stream's state is checked, so a rejected write
    // shows as false.
    out.flush();
    return static_cast<bool>(out);
}

// The xfs reserve pool, set through the file system's ioctl (kernel ABI).
struct XfsReserve {
    std::uint64_t resblks;
    std::uint64_t resblksAvail;
};
constexpr unsigned long XfsSetReserve = _IOWR('X', 114, XfsReserve);
constexpr unsigned long XfsGetReserve = _IOR('X', 115, XfsReserve);

bool SetXfsReserve(const std::string& mountPoint, std::uint64_t blocks, std::uint64_t* old) {
    const int fd = open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    XfsReserve reserve{};
    // The current reserve is read first so the old size can be returned even when nothing needs
    // changing. The set ioctl is skipped when the size already matches.
    bool ok = ioctl(fd, XfsGetReserve, &reserve) == 0;
    if (ok && old) {
        *old = reserve.resblks;
    }
    if (ok && reserve.resblks != blocks) {
        XfsReserve wanted{blocks, 0};
        ok = ioctl(fd, XfsSetReserve, &wanted) == 0;
    }
    close(fd);
    return ok;
}

bool IsXfs(const std::string& path) {
    struct statfs sf {};
    return statfs(path.c_str(), &sf) == 0 && sf.f_type == 0x58465342; // "XFSB"
}

} // namespace

bool ReservedSpace::Release(const std::string& rootPath) {
    Restore();
    // Changing either reserve needs root; any other user gets false with nothing changed.
    if (geteuid() != 0) {
        return false;
    }
    const std::string path = PosixPath(rootPath);
    if (!path.empty() && IsXfs(path)) {
        std::uint64_t old = 0;
        if (!SetXfsReserve(path, 0, &old)) {
            return false;
        }
        // An old reserve of 0 leaves nothing saved, so Restore does nothing for this volume.
        if (old != 0) {
            xfsMountPoint_ = path;
            savedValue_ = std::to_string(old);
        }
        return true;
    }
    std::string file = ReserveFile(path);
    std::string value;
    if (file.empty() || !ReadValue(file, value)) {
        return false;
    }
    if (value == "0") {
        return true; // nothing held back; nothing to restore
    }
    if (!WriteValue(file, "0")) {
        return false;
    }
    // File and value are saved only after the write succeeded, so Restore writes back only a
    // reserve that was actually changed.
    sysfsFile_ = file;
    savedValue_ = value;
    return true;
}

void ReservedSpace::Restore() {
    if (!xfsMountPoint_.empty()) {
        // The saved value is the decimal string of the old block count.
        SetXfsReserve(xfsMountPoint_, std::stoull(savedValue_), nullptr);
        xfsMountPoint_.clear();
        savedValue_.clear();
    }
    if (!sysfsFile_.empty()) {
        WriteValue(sysfsFile_, savedValue_);
        sysfsFile_.clear();
        savedValue_.clear();
    }
}

std::int64_t ReservedSpace::UnreachableBytes(const std::string& rootPath) {
    std::string path = PosixPath(rootPath);
    struct statvfs sv {};
    if (path.empty() || statvfs(path.c_str(), &sv) != 0) {
        return -1;
    }
    std::int64_t bytes = 0;
    // For a non-root caller, everything between f_bfree and f_bavail is out of reach. For example,
    // 1000 free and 900 available with 4096-byte fragments give 409600 bytes.
    if (geteuid() != 0 && sv.f_bfree > sv.f_bavail) {
        bytes += static_cast<std::int64_t>(sv.f_bfree - sv.f_bavail) * sv.f_frsize;
    } else {
        // Root may use the root reserve; what ext4 still holds back stays out of reach.
        std::string file = ReserveFile(path);
        std::string value;
        if (!file.empty() && ReadValue(file, value)) {
            try {
                // A value that does not parse leaves bytes at 0.
                bytes += std::stoll(value) * static_cast<std::int64_t>(sv.f_bsize);
            } catch (...) {
            }
        }
    }
    // The -1 above covers an unmapped path or a failed statvfs; otherwise the result is 0 or more.
    return bytes;
}
