// The xfs reserve pool and the free space xfs keeps from files: the pool (root sets it
// through an ioctl; the kernel makes it 5 % of the data blocks, at most 8192), the
// reservations of each allocation group for its own btrees and the set-aside that keeps
// every group's free list filled.
#pragma once

#include "platform/volume/ReservedSpace.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>

struct statvfs;

class XfsReserve {
public:
    // The blocks of the reserve pool of the xfs volume mounted at mountPoint.
    static tl::expected<std::uint64_t, std::string> Get(const std::string& mountPoint);
    // Sets the reserve pool to blocks (root only).
    static tl::expected<void, std::string> Set(const std::string& mountPoint, std::uint64_t blocks);
    // The pool the kernel gives the volume when it mounts it; nullopt when its geometry
    // cannot be read.
    static std::optional<std::uint64_t> DefaultValue(const std::string& mountPoint);

    // Free space on the data device of the xfs volume holding path that no file can take,
    // sv being its statvfs.
    static ReservedSpace::Unreachable UnreachableSpace(const std::string& path,
                                                       const struct statvfs& sv);
};
