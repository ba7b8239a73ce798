#include "platform/volume/ReservedSpace.h"

#include "platform/drives/DriveMap.h"
#include "platform/drives/FileSystemFacts.h"
#include "platform/util/UniqueFd.h"
#include "platform/win32/VolumeApi.h"

#include <fcntl.h>
#include <fstream>
#include <linux/fsmap.h>
#include <linux/ioctl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>
#include <optional>

namespace {

constexpr const char* Ext4Kind = "ext4";
constexpr const char* XfsKind = "xfs";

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
    return static_cast<bool>(in >> value);
}

bool WriteValue(const std::string& file, const std::string& value) {
    std::ofstream out(file);
    out << value << '\n';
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

bool GetXfsReserve(const std::string& mountPoint, std::uint64_t& blocks) {
    UniqueFd fd(open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    XfsReserve reserve{};
    if (!fd || ioctl(fd.Get(), XfsGetReserve, &reserve) != 0) {
        return false;
    }
    blocks = reserve.resblks;
    return true;
}

bool SetXfsReserve(const std::string& mountPoint, std::uint64_t blocks) {
    UniqueFd fd(open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    XfsReserve wanted{blocks, 0};
    return fd && ioctl(fd.Get(), XfsSetReserve, &wanted) == 0;
}

// The start of the xfs geometry as XFS_IOC_FSGEOMETRY_V1 reports it (kernel ABI).
struct XfsGeometryV1 {
    std::uint32_t blockSize;
    std::uint32_t realtimeExtentSize;
    std::uint32_t groupBlocks;
    std::uint32_t groupCount;
    std::uint32_t logBlocks;
    std::uint32_t sectorSize;
    std::uint32_t inodeSize;
    std::uint32_t inodeMaxPercent;
    std::uint64_t dataBlocks;
    std::uint64_t realtimeBlocks;
    std::uint64_t realtimeExtents;
    std::uint64_t logStart;
    unsigned char uuid[16];
    std::uint32_t rest[7];
};
static_assert(sizeof(XfsGeometryV1) == 112);
constexpr unsigned long XfsGeometryIoctl = _IOR('X', 100, XfsGeometryV1);

// The kernel's default reserve pool: 5 % of the data blocks, at most 8192.
std::optional<std::uint64_t> XfsDefaultReserve(const std::string& mountPoint) {
    UniqueFd fd(open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    XfsGeometryV1 geometry{};
    if (!fd || ioctl(fd.Get(), XfsGeometryIoctl, &geometry) != 0) {
        return std::nullopt;
    }
    return std::min<std::uint64_t>(geometry.dataBlocks / 20, 8192);
}

std::uint32_t LittleEndian32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// The kernel's default reserved_clusters of the ext4 file system on device (which must be
// the one mounted at mountPoint), from its superblock: 2 % of the clusters, at most 4096,
// and none without extents.
std::optional<std::uint64_t> Ext4DefaultReserve(const std::string& mountPoint,
                                                const std::string& device) {
    struct stat mounted {};
    struct stat node {};
    UniqueFd fd(open(device.c_str(), O_RDONLY | O_CLOEXEC));
    unsigned char sb[1024];
    if (stat(mountPoint.c_str(), &mounted) != 0 || !fd || fstat(fd.Get(), &node) != 0 ||
        !S_ISBLK(node.st_mode) || node.st_rdev != mounted.st_dev ||
        pread(fd.Get(), sb, sizeof sb, 1024) != static_cast<ssize_t>(sizeof sb) ||
        (sb[0x38] | sb[0x39] << 8) != 0xEF53) {
        return std::nullopt;
    }
    const std::uint32_t incompat = LittleEndian32(sb + 0x60);
    const std::uint32_t roCompat = LittleEndian32(sb + 0x64);
    if (!(incompat & 0x40)) { // extents
        return 0;
    }
    std::uint64_t blocks = LittleEndian32(sb + 0x04);
    if (incompat & 0x80) { // 64-bit block numbers
        blocks |= std::uint64_t(LittleEndian32(sb + 0x150)) << 32;
    }
    const std::uint32_t logBlock = LittleEndian32(sb + 0x18);
    const std::uint32_t logCluster = LittleEndian32(sb + 0x1C);
    const unsigned clusterBits =
        (roCompat & 0x200) && logCluster > logBlock ? logCluster - logBlock : 0; // bigalloc
    return std::min<std::uint64_t>((blocks >> clusterBits) / 50, 4096);
}

// Whether the file system holding path keeps an xfs reserve pool, by its statfs magic.
bool HasXfsReservePool(const std::string& path) {
    struct statfs sf {};
    if (statfs(path.c_str(), &sf) != 0) {
        return false;
    }
    const FileSystemFacts* facts = FileSystemFacts::FindMagic(sf.f_type);
    return facts && facts->reserve == ReserveKind::XfsPool;
}

// One allocation group as XFS_IOC_AG_GEOMETRY reports it (kernel ABI, kernels >= 5.2).
// freeBlocks is what files may still take from the group: its free blocks, free-list and
// free-space btree blocks, less the group's metadata reservation.
struct XfsAgGeometry {
    std::uint32_t number;
    std::uint32_t length;
    std::uint32_t freeBlocks;
    std::uint32_t inodeCount;
    std::uint32_t freeInodes;
    std::uint32_t sick;
    std::uint32_t checked;
    std::uint32_t flags;
    std::uint64_t reserved[12];
};
static_assert(sizeof(XfsAgGeometry) == 128);
constexpr unsigned long XfsAgGeometryIoctl = _IOWR('X', 61, XfsAgGeometry);

// The sum of every group's freeBlocks; nullopt when the kernel cannot tell.
std::optional<std::uint64_t> XfsGroupFreeBlocks(int fd) {
    std::uint64_t sum = 0;
    for (std::uint32_t ag = 0;; ++ag) {
        XfsAgGeometry geometry{};
        geometry.number = ag;
        if (ioctl(fd, XfsAgGeometryIoctl, &geometry) != 0) {
            // Past the last group the call fails with EINVAL; any other failure (or none
            // at all) means the kernel does not offer it.
            if (ag > 0 && errno == EINVAL) {
                return sum;
            }
            return std::nullopt;
        }
        sum += geometry.freeBlocks;
    }
}

// Bytes that the file system's space map records as free, whoever may use them (needs
// CAP_SYS_ADMIN); nullopt when the map cannot be read.
std::optional<std::uint64_t> FreeBytesInSpaceMap(int fd) {
    constexpr unsigned records = 256;
    const std::size_t size = sizeof(fsmap_head) + records * sizeof(fsmap);
    std::unique_ptr<char[]> storage(new char[size]());
    auto* head = reinterpret_cast<fsmap_head*>(storage.get());
    head->fmh_count = records;
    head->fmh_keys[1].fmr_device = UINT32_MAX;
    head->fmh_keys[1].fmr_flags = UINT32_MAX;
    head->fmh_keys[1].fmr_physical = UINT64_MAX;
    head->fmh_keys[1].fmr_owner = UINT64_MAX;
    head->fmh_keys[1].fmr_offset = UINT64_MAX;
    std::uint64_t free = 0;
    for (;;) {
        if (ioctl(fd, FS_IOC_GETFSMAP, head) != 0) {
            return std::nullopt;
        }
        if (head->fmh_entries == 0) {
            return free;
        }
        for (unsigned i = 0; i < head->fmh_entries; ++i) {
            if (head->fmh_recs[i].fmr_owner == FMR_OWN_FREE) {
                free += head->fmh_recs[i].fmr_length;
            }
        }
        if (head->fmh_recs[head->fmh_entries - 1].fmr_flags & FMR_OF_LAST) {
            return free;
        }
        fsmap_advance(head);
    }
}

// Free space of an xfs volume that no file can take, or -1 if the kernel cannot tell (a
// caller that is not root may not read the space map). Files get what statfs reports
// free; beyond that, xfs keeps per allocation group a reservation for its free-inode,
// reference-count and reverse-mapping btrees (only those btrees may grow into it), a
// set-aside that keeps every group's free list filled, and, unless it was released, the
// reserve pool. These blocks hold whatever was written there before, and nothing but
// the file system's own metadata can ever overwrite them on a mounted volume:
//   space map free - statfs free           = group reservations (+ reserve pool)
//                                            + set-aside - free-list blocks
//   sum of group free - statfs free        = set-aside (bounds the free-list blocks)
ReservedSpace::Unreachable XfsUnreachable(const std::string& path, const struct statvfs& sv) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return {-1, true};
    }
    const auto mapFree = FreeBytesInSpaceMap(fd);
    const auto groupFree = XfsGroupFreeBlocks(fd);
    close(fd);
    const std::uint64_t block = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
    const std::uint64_t statfsFree = sv.f_bfree * block;
    if (!mapFree) {
        // A kernel that gives this caller no map: the groups' counts (open to everyone) show
        // the set-aside and the reserve pool; the groups' metadata reservations only the
        // map shows.
        if (!groupFree) {
            return {-1, true};
        }
        const std::uint64_t groups = *groupFree * block;
        return {static_cast<std::int64_t>(groups > statfsFree ? groups - statfsFree : 0), true};
    }
    if (geteuid() != 0) {
        // The reserve pool stays in force (only root releases it): all that the map holds
        // beyond what statfs counts is out of reach.
        return {static_cast<std::int64_t>(*mapFree > statfsFree ? *mapFree - statfsFree : 0),
                false};
    }
    if (!groupFree) {
        return {-1, false};
    }
    std::uint64_t bytes = 0;
    if (*mapFree > statfsFree) {
        bytes += *mapFree - statfsFree;
    }
    if (*groupFree * block > statfsFree) {
        bytes += *groupFree * block - statfsFree;
    }
    return {static_cast<std::int64_t>(bytes), false};
}

} // namespace

std::optional<ReservedSpace::Value> ReservedSpace::Find(const std::string& rootPath) {
    Restore();
    if (geteuid() != 0) {
        return std::nullopt;
    }
    const std::string path = PosixPath(rootPath);
    if (!path.empty() && HasXfsReservePool(path)) {
        std::uint64_t old = 0;
        if (!GetXfsReserve(path, old) || old == 0) {
            return std::nullopt; // none, or nothing held back: nothing to restore
        }
        xfsMountPoint_ = path;
        savedValue_ = std::to_string(old);
        return Value{XfsKind, savedValue_};
    }
    std::string file = ReserveFile(path);
    std::string value;
    if (file.empty() || !ReadValue(file, value) || value == "0") {
        return std::nullopt;
    }
    sysfsFile_ = file;
    savedValue_ = value;
    return Value{Ext4Kind, savedValue_};
}

bool ReservedSpace::Release() {
    if (released_ || savedValue_.empty()) {
        return false;
    }
    released_ =
        !xfsMountPoint_.empty() ? SetXfsReserve(xfsMountPoint_, 0) : WriteValue(sysfsFile_, "0");
    if (!released_) {
        xfsMountPoint_.clear();
        sysfsFile_.clear();
        savedValue_.clear();
    }
    return released_;
}

bool ReservedSpace::Restore() {
    bool restored = false;
    if (released_) {
        restored = !xfsMountPoint_.empty() ? SetXfsReserve(xfsMountPoint_, std::stoull(savedValue_))
                                           : WriteValue(sysfsFile_, savedValue_);
    }
    released_ = false;
    xfsMountPoint_.clear();
    sysfsFile_.clear();
    savedValue_.clear();
    return restored;
}

bool ReservedSpace::RestoreRecorded(const std::string& kind, const std::string& mountPoint,
                                    const std::string& value) {
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    if (kind == XfsKind) {
        return HasXfsReservePool(mountPoint) && SetXfsReserve(mountPoint, std::stoull(value));
    }
    if (kind == Ext4Kind) {
        const std::string file = ReserveFile(mountPoint);
        return !file.empty() && WriteValue(file, value);
    }
    return false;
}

std::optional<std::uint64_t> ReservedSpace::DefaultValue(const std::string& kind,
                                                         const std::string& mountPoint,
                                                         const std::string& device) {
    if (kind == XfsKind) {
        return HasXfsReservePool(mountPoint) ? XfsDefaultReserve(mountPoint) : std::nullopt;
    }
    if (kind == Ext4Kind && !ReserveFile(mountPoint).empty()) {
        return Ext4DefaultReserve(mountPoint, device);
    }
    return std::nullopt;
}

ReservedSpace::Unreachable ReservedSpace::UnreachableSpace(const std::string& rootPath) {
    std::string path = PosixPath(rootPath);
    struct statvfs sv {};
    if (path.empty() || statvfs(path.c_str(), &sv) != 0) {
        return {-1, false};
    }
    if (HasXfsReservePool(path)) {
        return XfsUnreachable(path, sv);
    }
    std::int64_t bytes = 0;
    if (geteuid() != 0 && sv.f_bfree > sv.f_bavail) {
        // statfs counts every free block in f_bfree: the root reserve and what ext4 holds
        // back are exactly the difference.
        bytes += static_cast<std::int64_t>(sv.f_bfree - sv.f_bavail) * sv.f_frsize;
    } else {
        // Root may use the root reserve; what ext4 still holds back stays out of reach.
        std::string file = ReserveFile(path);
        std::string value;
        if (!file.empty() && ReadValue(file, value)) {
            try {
                bytes += std::stoll(value) * static_cast<std::int64_t>(sv.f_bsize);
            } catch (...) {
            }
        }
    }
    return {bytes, false};
}
