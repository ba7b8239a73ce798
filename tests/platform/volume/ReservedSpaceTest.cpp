// The reserves a wipe releases, on real ext4 and xfs volumes: found with the value the
// kernel holds, switched to 0 and back, their mount-time default read from the file
// system's own structures, and a recorded value of one kind never given to the other.
// The kernel's values are read here without the code under test (sysfs, the raw ioctl).
#include "platform/volume/ReservedSpace.h"

#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

struct ReserveCase {
    const char* fileSystem;
    std::uint64_t sizeBytes;
    ReserveKind kind;
    ReserveKind otherKind;
};

// The reserve as the kernel holds it now: reserved_clusters, or the xfs pool's blocks.
std::string KernelValue(const LoopVolume& volume) {
    if (volume.GetOptions().fileSystem == "ext4") {
        const std::string device = volume.Device().substr(volume.Device().rfind('/') + 1);
        std::ifstream in("/sys/fs/ext4/" + device + "/reserved_clusters");
        std::string value;
        in >> value;
        return value;
    }
    struct {
        std::uint64_t blocks, available;
    } pool{};
    const int dir = ::open(volume.MountPoint().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool read = dir >= 0 && ::ioctl(dir, _IOR('X', 115, decltype(pool)), &pool) == 0;
    if (dir >= 0) {
        ::close(dir);
    }
    return read ? std::to_string(pool.blocks) : "unreadable";
}

class ReservedSpaceOnVolume : public ::testing::TestWithParam<ReserveCase> {};

TEST_P(ReservedSpaceOnVolume, IsFoundReleasedAndGivenBackAsTheKernelHoldsIt) {
    const ReserveCase& c = GetParam();
    LoopVolume::Options options;
    options.fileSystem = c.fileSystem;
    options.sizeBytes = c.sizeBytes;
    options.mountOptions = "nodiscard";
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    const std::string& mp = volume->MountPoint();
    const std::string before = KernelValue(*volume);
    ASSERT_NE(before, "unreadable");
    ASSERT_NE(before, "0");

    // Freshly mounted, the volume holds the kernel's default, which the file system's
    // superblock or geometry gives again; asked as the other kind, there is none.
    EXPECT_EQ(ReservedSpace::DefaultValue(c.kind, mp, volume->Device()),
              std::optional<std::uint64_t>(std::stoull(before)));
    EXPECT_EQ(ReservedSpace::DefaultValue(c.otherKind, mp, volume->Device()), std::nullopt);
    EXPECT_EQ(ReservedSpace::DefaultValue(ReserveKind::None, mp, volume->Device()), std::nullopt);

    // What root cannot reach with the reserve in force includes it.
    struct statvfs sv {};
    ASSERT_EQ(::statvfs(mp.c_str(), &sv), 0);
    const ReservedSpace::Unreachable held = ReservedSpace::UnreachableSpace(mp);
    EXPECT_FALSE(held.partial);
    EXPECT_GE(held.bytes, static_cast<std::int64_t>(std::stoull(before) * sv.f_bsize));

    {
        ReservedSpace reserve;
        const auto found = reserve.Find(mp);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->kind, c.kind);
        EXPECT_EQ(found->value, before);
        EXPECT_EQ(KernelValue(*volume), before); // Find switches nothing
        ASSERT_TRUE(reserve.Release());
        EXPECT_EQ(KernelValue(*volume), "0");
        EXPECT_LT(ReservedSpace::UnreachableSpace(mp).bytes, held.bytes);
    } // given back when the object ends
    EXPECT_EQ(KernelValue(*volume), before);

    // A recorded value goes only to a reserve of its own kind, and only as a number.
    for (const char* bad : {"", "12x", "-1", "99999999999999999999999"}) {
        EXPECT_FALSE(ReservedSpace::RestoreRecorded(c.kind, mp, bad)) << bad;
    }
    EXPECT_FALSE(ReservedSpace::RestoreRecorded(c.otherKind, mp, "1"));
    EXPECT_FALSE(ReservedSpace::RestoreRecorded(ReserveKind::None, mp, "1"));
    EXPECT_EQ(KernelValue(*volume), before);
    ASSERT_TRUE(ReservedSpace::RestoreRecorded(c.kind, mp, "1"));
    EXPECT_EQ(KernelValue(*volume), "1");
    ASSERT_TRUE(ReservedSpace::RestoreRecorded(c.kind, mp, before));
    EXPECT_EQ(KernelValue(*volume), before);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ReservedSpaceOnVolume,
                         ::testing::Values(ReserveCase{"ext4", 64ull << 20,
                                                       ReserveKind::Ext4Clusters,
                                                       ReserveKind::XfsPool},
                                           ReserveCase{"xfs", 320ull << 20, ReserveKind::XfsPool,
                                                       ReserveKind::Ext4Clusters}),
                         [](const auto& info) { return std::string(info.param.fileSystem); });

} // namespace
