// The ext4 reserve: reserved_clusters, which the kernel keeps free beyond the root reserve
// (about 2 % of the clusters) so that no one, root included, fills the volume. It is set
// through sysfs; its default comes from the file system's superblock.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>

class Ext4Reserve {
public:
    // /sys/fs/ext4/<kernel name of the device>/reserved_clusters of the volume holding path;
    // nullopt when that volume is not one the ext4 driver serves.
    static std::optional<std::string> ControlFile(const std::string& path);
    // The clusters held back now, as the kernel writes them (a decimal number).
    static tl::expected<std::string, std::string> Read(const std::string& controlFile);
    // Holds value clusters back from now on (a decimal number).
    static tl::expected<void, std::string> Write(const std::string& controlFile,
                                                 const std::string& value);
    // The value the kernel gives the reserve when it mounts the file system on device
    // (which must be the one mounted at mountPoint), from its superblock: 2 % of the
    // clusters, at most 4096, and none without extents. nullopt when device is not that
    // volume's block device or holds no ext2/3/4 superblock.
    static std::optional<std::uint64_t> DefaultValue(const std::string& mountPoint,
                                                     const std::string& device);
};
