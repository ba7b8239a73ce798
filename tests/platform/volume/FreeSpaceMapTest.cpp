// The file system's own map of free space, read on real loop volumes: it must never name a
// block that a file holds (the device writes of a wipe trust it), and it must be refused
// where the file system keeps no such map.
#include "platform/volume/FreeSpaceMap.h"

#include "TestEnvironment.h"
#include "platform/util/UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// The physical extents of a file (FIEMAP), flushed first so delayed allocation has placed it.
std::vector<DeviceExtent> PhysicalExtents(int fd) {
    ::fsync(fd);
    constexpr unsigned count = 256;
    std::vector<unsigned char> memory(sizeof(fiemap) + count * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(memory.data());
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = count;
    std::vector<DeviceExtent> extents;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) == 0) {
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            extents.push_back({map->fm_extents[i].fe_physical, map->fm_extents[i].fe_length});
        }
    }
    return extents;
}

bool Overlap(const DeviceExtent& a, const DeviceExtent& b) {
    return a.offset < b.offset + b.length && b.offset < a.offset + a.length;
}

struct MapCase {
    const char* fileSystem;
    std::uint64_t sizeBytes;
    bool hasMap;
};

class FreeSpaceMapTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(FreeSpaceMapTest, NamesOnlyBlocksNoFileHolds) {
    const MapCase& c = GetParam();
    LoopVolume::Options options;
    options.fileSystem = c.fileSystem;
    options.sizeBytes = c.sizeBytes;
    options.mountOptions = "nodiscard";
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);

    // A few files of different sizes, one deleted, so free and used space interleave.
    std::vector<UniqueFd> files;
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 6; ++i) {
        const std::string path = volume->MountPoint() + "/f" + std::to_string(i);
        UniqueFd fd(::open(path.c_str(), O_CREAT | O_RDWR, 0600));
        ASSERT_TRUE(fd.Valid());
        for (int mib = 0; mib <= i; ++mib) {
            ASSERT_EQ(::write(fd.Get(), block.data(), block.size()),
                      static_cast<ssize_t>(block.size()));
        }
        files.push_back(std::move(fd));
    }
    ASSERT_EQ(::unlink((volume->MountPoint() + "/f2").c_str()), 0);
    ::syncfs(files.front().Get());
    // Closed for writing, as a wipe reads the map: ext4 holds preallocations for files
    // being written, which the map shows as used.
    for (std::size_t i = 0; i < files.size(); ++i) {
        files[i].Reset();
        if (i != 2) {
            const std::string path = volume->MountPoint() + "/f" + std::to_string(i);
            files[i] = UniqueFd(::open(path.c_str(), O_RDONLY));
        }
    }

    const UniqueFd root(::open(volume->MountPoint().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(root.Valid());
    errno = 0;
    const auto extents = FreeSpaceMap::Read(root.Get());
    if (!c.hasMap) {
        EXPECT_FALSE(extents.has_value()) << c.fileSystem << " has no map of its own";
        return;
    }
    ASSERT_TRUE(extents.has_value()) << "errno " << errno;
    ASSERT_FALSE(extents->empty());

    // In device order, apart, inside the device.
    for (std::size_t i = 0; i < extents->size(); ++i) {
        const DeviceExtent& e = (*extents)[i];
        EXPECT_GT(e.length, 0u);
        EXPECT_LE(e.offset + e.length, c.sizeBytes);
        if (i > 0) {
            EXPECT_GT(e.offset, (*extents)[i - 1].offset + (*extents)[i - 1].length);
        }
    }
    // Never a block of a live file.
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i == 2) {
            continue;
        }
        for (const DeviceExtent& used : PhysicalExtents(files[i].Get())) {
            for (const DeviceExtent& free : *extents) {
                EXPECT_FALSE(Overlap(used, free))
                    << "file f" << i << " at " << used.offset << " lies in free extent "
                    << free.offset << "+" << free.length;
            }
        }
    }
    // At least what statvfs calls free (the map also names what the file system holds back).
    struct statvfs st {};
    ASSERT_EQ(::fstatvfs(root.Get(), &st), 0);
    EXPECT_GE(FreeSpaceMap::TotalBytes(*extents),
              static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FreeSpaceMapTest,
                         ::testing::Values(MapCase{"ext2", 64ull << 20, true},
                                           MapCase{"ext4", 64ull << 20, true},
                                           MapCase{"xfs", 320ull << 20, true},
                                           MapCase{"btrfs", 128ull << 20, false}),
                         [](const auto& info) { return std::string(info.param.fileSystem); });

} // namespace
