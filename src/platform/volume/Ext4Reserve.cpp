/*
 * Finds, reads and sets the ext4 reserve of a mounted volume, and works out its default value.
 * ControlFile maps the volume's st_dev through /sys/dev/block to the kernel's device name and
 * checks that reserved_clusters exists in that name's /sys/fs/ext4 folder. Read and Write move the
 * value through that file as text. DefaultValue reads the primary superblock directly from the
 * device node and applies the rule described in the header to its block count.
 */
#include "platform/volume/Ext4Reserve.h"

#include "platform/util/UniqueFd.h"

#include <ext2fs/ext2_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The primary superblock lies this far into the device, whatever the block size.
constexpr off_t SuperblockOffset = 1024;
// The whole superblock is read with one pread, and the assert keeps the struct at the 1024 on-disk
// bytes.
static_assert(sizeof(ext2_super_block) == 1024);

} // namespace

std::optional<std::string> Ext4Reserve::ControlFile(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    std::error_code ec;
    // For example, st_dev 8:1 gives /sys/dev/block/8:1, whose link target ends in the kernel's
    // name for the device.
    const std::string link = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                             std::to_string(minor(st.st_dev));
    const auto target = std::filesystem::read_symlink(link, ec);
    if (ec) {
        return std::nullopt;
    }
    std::string file = "/sys/fs/ext4/" + target.filename().string() + "/reserved_clusters";
    // Only volumes the ext4 driver serves have a folder under /sys/fs/ext4, so a missing file
    // means another file system.
    if (!std::filesystem::exists(file, ec)) {
        return std::nullopt;
    }
    return file;
}

tl::expected<std::string, std::string> Ext4Reserve::Read(const std::string& controlFile) {
    std::ifstream in(controlFile);
    std::string value;
    // Only the first whitespace-separated word is taken, which drops the trailing newline.
    if (!(in >> value)) {
        return tl::make_unexpected("cannot read " + controlFile);
    }
    return value;
}

tl::expected<void, std::string> Ext4Reserve::Write(const std::string& controlFile,
                                                   const std::string& value) {
    std::ofstream out(controlFile);
    out << value << '\n';
    // The flush sends the value now, so a value the kernel rejects leaves the stream failed before
    // it is checked.
    out.flush();
    if (!out) {
        return tl::make_unexpected("cannot write " + value + " to " + controlFile);
    }
    return {};
}

std::optional<std::uint64_t> Ext4Reserve::DefaultValue(const std::string& mountPoint,
                                                       const std::string& device) {
    struct stat mounted {};
    struct stat node {};
    UniqueFd fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    ext2_super_block sb{};
    // The node must be a block device and the very one mounted at mountPoint (its st_rdev equal to
    // the mount point's st_dev), and it must carry the ext2 magic in the superblock at byte 1024.
    if (::stat(mountPoint.c_str(), &mounted) != 0 || !fd || ::fstat(fd.Get(), &node) != 0 ||
        !S_ISBLK(node.st_mode) || node.st_rdev != mounted.st_dev ||
        ::pread(fd.Get(), &sb, sizeof sb, SuperblockOffset) != static_cast<ssize_t>(sizeof sb) ||
        le16toh(sb.s_magic) != EXT2_SUPER_MAGIC) {
        return std::nullopt;
    }
    // The superblock is little-endian on disk.
    const std::uint32_t incompat = le32toh(sb.s_feature_incompat);
    const std::uint32_t roCompat = le32toh(sb.s_feature_ro_compat);
    if (!(incompat & EXT3_FEATURE_INCOMPAT_EXTENTS)) {
        // Without extents there is no reserve, so the default is 0.
        return 0;
    }
    std::uint64_t blocks = le32toh(sb.s_blocks_count);
    // The high 32 bits of the block count apply only with the 64-bit feature.
    if (incompat & EXT4_FEATURE_INCOMPAT_64BIT) {
        blocks |= std::uint64_t(le32toh(sb.s_blocks_count_hi)) << 32;
    }
    const std::uint32_t logBlock = le32toh(sb.s_log_block_size);
    const std::uint32_t logCluster = le32toh(sb.s_log_cluster_size);
    // With bigalloc a cluster spans 2^(logCluster - logBlock) blocks, so log sizes 4 and 2 give 4
    // blocks per cluster; without bigalloc a cluster is one block.
    const unsigned clusterBits =
        (roCompat & EXT4_FEATURE_RO_COMPAT_BIGALLOC) && logCluster > logBlock
            ? logCluster - logBlock
            : 0;
    // 2 % is a fiftieth, capped at 4096. With 1,000,000 blocks and 4 blocks per cluster there are
    // 250,000 clusters, giving 5,000, which is capped to 4,096; 100,000 clusters give 2,000.
    return std::min<std::uint64_t>((blocks >> clusterBits) / 50, 4096);
}
