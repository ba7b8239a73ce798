// The free space of a mounted file system as the file system itself maps it (FS_IOC_GETFSMAP:
// ext2/3/4 and xfs). Read while a wipe's temporary files fill the volume, the list is exactly
// what those files could not reach: blocks the file system holds back for its own trees,
// the tails of groups, space freed while the fill ran.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

struct DeviceExtent {
    std::uint64_t offset = 0; // bytes from the start of the block device
    std::uint64_t length = 0; // bytes
};

class FreeSpaceMap {
public:
    // The free extents of the file system that fd (any file or folder on it) lies on, on its
    // data device, in device order, neighbours merged. nullopt with errno set when the file
    // system keeps no such map (ENOTTY, EOPNOTSUPP, EINVAL) or the caller may not read it
    // (EPERM: root only). Read it with no file of the volume open for writing: ext4 holds
    // preallocations for files being written, which the map shows as used.
    static std::optional<std::vector<DeviceExtent>> Read(int fd);

    // Sum of the extents' lengths.
    static std::uint64_t TotalBytes(const std::vector<DeviceExtent>& extents);
};
