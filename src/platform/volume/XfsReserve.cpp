#include "platform/volume/XfsReserve.h"

#include "platform/util/UniqueFd.h"
#include "platform/volume/FreeSpaceMap.h"

#include <xfs/xfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

UniqueFd OpenFolder(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::string Failure(const char* operation, const std::string& path) {
    return std::string(operation) + " on " + path + ": " + std::strerror(errno);
}

// The sum of every allocation group's free blocks as XFS_IOC_AG_GEOMETRY reports them
// (kernels >= 5.2): what files may still take from the group, its free blocks, free-list
// and free-space btree blocks less the group's metadata reservation. nullopt when the
// kernel cannot tell.
std::optional<std::uint64_t> GroupFreeBlocks(int fd) {
    std::uint64_t sum = 0;
    for (std::uint32_t ag = 0;; ++ag) {
        xfs_ag_geometry geometry{};
        geometry.ag_number = ag;
        if (::ioctl(fd, XFS_IOC_AG_GEOMETRY, &geometry) != 0) {
            // Past the last group the call fails with EINVAL; any other failure (or none
            // at all) means the kernel does not offer it.
            if (ag > 0 && errno == EINVAL) {
                return sum;
            }
            return std::nullopt;
        }
        sum += geometry.ag_freeblks;
    }
}

} // namespace

tl::expected<std::uint64_t, std::string> XfsReserve::Get(const std::string& mountPoint) {
    const UniqueFd fd = OpenFolder(mountPoint);
    xfs_fsop_resblks_t reserve{};
    if (!fd || ::ioctl(fd.Get(), XFS_IOC_GET_RESBLKS, &reserve) != 0) {
        return tl::make_unexpected(Failure("XFS_IOC_GET_RESBLKS", mountPoint));
    }
    return reserve.resblks;
}

tl::expected<void, std::string> XfsReserve::Set(const std::string& mountPoint,
                                                std::uint64_t blocks) {
    const UniqueFd fd = OpenFolder(mountPoint);
    xfs_fsop_resblks_t wanted{};
    wanted.resblks = blocks;
    if (!fd || ::ioctl(fd.Get(), XFS_IOC_SET_RESBLKS, &wanted) != 0) {
        return tl::make_unexpected(Failure("XFS_IOC_SET_RESBLKS", mountPoint));
    }
    return {};
}

std::optional<std::uint64_t> XfsReserve::DefaultValue(const std::string& mountPoint) {
    const UniqueFd fd = OpenFolder(mountPoint);
    xfs_fsop_geom_v1 geometry{};
    if (!fd || ::ioctl(fd.Get(), XFS_IOC_FSGEOMETRY_V1, &geometry) != 0) {
        return std::nullopt;
    }
    return std::min<std::uint64_t>(geometry.datablocks / 20, 8192);
}

// Files get what statfs reports free; beyond that, xfs keeps per allocation group a
// reservation for its free-inode, reference-count and reverse-mapping btrees (only those
// btrees may grow into it), a set-aside that keeps every group's free list filled, and,
// unless it was released, the reserve pool. These blocks hold whatever was written there
// before, and nothing but the file system's own metadata can ever overwrite them on a
// mounted volume:
//   space map free - statfs free           = group reservations (+ reserve pool)
//                                            + set-aside - free-list blocks
//   sum of group free - statfs free        = set-aside (bounds the free-list blocks)
// Both counts are of the data device, as statfs's is.
ReservedSpace::Unreachable XfsReserve::UnreachableSpace(const std::string& path,
                                                        const struct statvfs& sv) {
    const UniqueFd fd = OpenFolder(path);
    if (!fd) {
        return {std::nullopt, true};
    }
    const auto map = FreeSpaceMap::Read(fd.Get());
    const auto groupFree = GroupFreeBlocks(fd.Get());
    const std::uint64_t block = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
    const std::uint64_t statfsFree = sv.f_bfree * block;
    if (!map) {
        // A kernel that gives this caller no map: the groups' counts (open to everyone) show
        // the set-aside and the reserve pool; the groups' metadata reservations only the
        // map shows.
        if (!groupFree) {
            return {std::nullopt, true};
        }
        const std::uint64_t groups = *groupFree * block;
        return {static_cast<std::int64_t>(groups > statfsFree ? groups - statfsFree : 0), true};
    }
    const std::uint64_t mapFree = FreeSpaceMap::TotalBytes(*map);
    if (::geteuid() != 0) {
        // The reserve pool stays in force (only root releases it): all that the map holds
        // beyond what statfs counts is out of reach.
        return {static_cast<std::int64_t>(mapFree > statfsFree ? mapFree - statfsFree : 0), false};
    }
    if (!groupFree) {
        return {std::nullopt, false};
    }
    std::uint64_t bytes = 0;
    if (mapFree > statfsFree) {
        bytes += mapFree - statfsFree;
    }
    if (*groupFree * block > statfsFree) {
        bytes += *groupFree * block - statfsFree;
    }
    return {static_cast<std::int64_t>(bytes), false};
}
