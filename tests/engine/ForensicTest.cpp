// Proof on real volumes that a free-space wipe leaves nothing of deleted data: files full
// of a random marker are written and deleted, the free space is wiped, the volume is
// unmounted, and the raw image is scanned for any 64-byte window of the marker.
#include "EraserRecorder.h"
#include "TestEnvironment.h"
#include "TestEraser.h"
#include "engine/DiskInfo.h"
#include "engine/SpaceEraser.h"
#include "wipers/Wipers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>

namespace fs = std::filesystem;

namespace {

std::string RandomMarker(unsigned seed) {
    std::mt19937 gen(seed);
    std::string marker(4096, '\0');
    for (char& c : marker) {
        c = static_cast<char>(gen() & 0xFF);
    }
    return marker;
}

// Writes files of the marker over about half the free space, then deletes them.
void WriteAndDeleteMarkerFiles(LoopVolume& volume, const std::string& marker) {
    const std::int64_t free = GetDriveFreeSpace("V:\\");
    const std::int64_t perFile = free / 2 / 3 / std::int64_t(marker.size());
    for (int f = 0; f < 3; ++f) {
        const std::string path = volume.MountPoint() + "/secret" + std::to_string(f) + ".dat";
        {
            std::ofstream out(path, std::ios::binary);
            for (std::int64_t i = 0; i < perFile; ++i) {
                out.write(marker.data(), std::streamsize(marker.size()));
            }
        }
        volume.Sync();
        fs::remove(path);
    }
    volume.Sync();
}

struct VolumeCase {
    const char* name;
    const char* fileSystem;
    std::uint64_t sizeMiB;
    std::vector<int> methods;
    // Mount options; every kernel mount is nodiscard, or a discard at deletion would
    // clear the image by itself and prove nothing about the wipe.
    const char* mountOptions = "nodiscard";
    bool groupReservations = false; // free blocks held back from every file
    // The file system may keep free space from every file: the wipe may then end not
    // complete, but must name the bytes it did not reach.
    bool mayKeepFreeSpace = false;
    bool directWrites = true;
    int bufferSize = 0;
};

class Forensic : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(Forensic, NoWindowOfADeletedMarkerSurvivesAWipe) {
    const VolumeCase& c = GetParam();
    LoopVolume::Options options;
    options.fileSystem = c.fileSystem;
    options.sizeBytes = c.sizeMiB << 20;
    options.mountOptions = c.mountOptions;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ScopedConfigDir config;
    config.MapDrive('V', volume->MountPoint());

    std::vector<std::string> markers;
    for (int methodIndex : c.methods) {
        SCOPED_TRACE(std::string(c.name) + " method " + std::to_string(methodIndex));
        markers.push_back(RandomMarker(1000u + unsigned(methodIndex)));
        WriteAndDeleteMarkerFiles(*volume, markers.back());
        const std::uint64_t before = CountMarkerWindows(volume->ImagePath(), markers.back());

        auto method = CreateStandardMethod(static_cast<std::uint8_t>(methodIndex));
        bool ok = false;
        std::int64_t reportedFree = 0;
        int fillFiles = 0;
        std::int64_t unreachable = 0;
        std::int64_t notReached = 0;
        unsigned reasons = 0;
        std::vector<TPassTally> tallies;
        {
            TSpaceEraser eraser;
            EraserRecorder rec(eraser, false);
            eraser.DirectWrites = c.directWrites;
            eraser.UserBufferSize = c.bufferSize;
            ASSERT_TRUE(eraser.BindMethod(method.get()));
            ok = eraser.WipeFreeSpace('V');
            reportedFree = eraser.FreeSpace;
            fillFiles = eraser.FillFileCount;
            unreachable = eraser.UnreachableReservedBytes.value_or(-1);
            notReached = eraser.NotReachedBytes;
            reasons = eraser.NotReachedReasons;
            tallies = eraser.PassTallies();
            eraser.ReleaseMethod();
            EXPECT_EQ(rec.ioQuestions, 0);
            EXPECT_EQ(rec.crcQuestions, 0);
            // Every file announced was made, and deleted.
            EXPECT_EQ(rec.deleted, rec.created);
            EXPECT_TRUE(rec.notDeleted.empty());
            EXPECT_GE(rec.deleted.size(), 1u);
        }
        ASSERT_TRUE(volume->Unmount());
        std::uint64_t after = 0;
        for (const std::string& marker : markers) {
            after += CountMarkerWindows(volume->ImagePath(), marker);
        }
        std::cout << "[forensic] " << c.name << " method " << methodIndex
                  << ": free space reported " << reportedFree << " bytes, unreachable "
                  << unreachable << ", not reached " << notReached << " ("
                  << NotReachedReasonText(reasons) << "), fill files " << fillFiles
                  << ", pass 1 wrote " << tallies.front().Written << ", marker windows before "
                  << before << ", after " << after << std::endl;
        EXPECT_GT(before, 0u) << "the deleted marker must be on the image to begin with";
        // Every pass overwrote what the first one wrote, and that was the free space.
        for (const TPassTally& tally : tallies) {
            EXPECT_EQ(tally.Written, tallies.front().Written);
        }
        EXPECT_GE(
            double(tallies.front().Written + std::max<std::int64_t>(unreachable, 0) + notReached),
            0.97 * double(reportedFree));
        if (ok) {
            EXPECT_EQ(notReached, 0);
        } else {
            EXPECT_TRUE(c.mayKeepFreeSpace) << "only where the file system keeps free space";
            EXPECT_GT(notReached, 0);
            EXPECT_NE(reasons, 0u);
        }
        if (c.groupReservations) {
            // xfs keeps free blocks in every allocation group for its own btrees and free
            // lists, which no file may take (not even root's), so a wipe through files
            // cannot reach them. The wipe must say so: it reports them as unreachable,
            // and whatever survives lies within them.
            EXPECT_GT(unreachable, 0);
            EXPECT_LE(std::int64_t(after), unreachable);
            EXPECT_FALSE(ok);
            EXPECT_NE(reasons & nrHeldBack, 0u);
        } else if (ok) {
            EXPECT_EQ(unreachable, 0);
            EXPECT_EQ(after, 0u);
        } else {
            EXPECT_LE(std::int64_t(after), notReached) << "what survives lies in what was named";
        }
        ASSERT_TRUE(volume->Mount());
        EXPECT_TRUE(NoTemporaryFiles(volume->MountPoint()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, Forensic,
    ::testing::Values(
        VolumeCase{"ext4", "ext4", 64, {0, 3}},
        // Indirect blocks take room of their own as the file grows: a full-size
        // write finds no room where smaller ones still do.
        VolumeCase{"ext2", "ext2", 32, {0, 3}}, VolumeCase{"ext3", "ext3", 32, {0, 3}},
        // Through files alone (the session's unmounted stage reaches the rest): the blocks
        // xfs keeps from every file are named as not reached, held back by the file system.
        VolumeCase{"xfs", "xfs", 300, {0, 3}, "nodiscard", true, true},
        // Copy-on-write: seven passes, each over the whole free space.
        VolumeCase{"btrfs", "btrfs", 300, {0, 4}},
        // Zeros would be stored compressed in a few blocks.
        VolumeCase{"btrfs_zstd", "btrfs", 300, {0}, "nodiscard,compress=zstd"},
        // Small: data and metadata share their blocks, and the file system
        // keeps some of them from every file.
        VolumeCase{"btrfs_mixed", "btrfs", 128, {0}, "nodiscard", false, true},
        VolumeCase{"vfat", "vfat", 32, {0, 3}},
        // Through the page cache, the writing handle reads its file back.
        VolumeCase{"vfat_buffered", "vfat", 32, {1, 3}, "", false, false, false, 262144},
        VolumeCase{"exfat", "exfat", 32, {0, 3}}, VolumeCase{"ntfs", "ntfs", 48, {0, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

// Bad input ends in False or a question, never a crash or a temporary file left behind.
class BadInput : public ::testing::Test {
protected:
    bool MakeVolume() {
        LoopVolume::Options options;
        options.sizeBytes = 32ull << 20;
        if (auto created = LoopVolume::Create(options)) {
            volume = std::move(*created);
        } else {
            whyNot = created.error();
        }
        if (volume) {
            config.MapDrive('V', volume->MountPoint());
        }
        return volume != nullptr;
    }
    ScopedConfigDir config;
    std::unique_ptr<LoopVolume> volume;
    std::string whyNot;
};

TEST_F(BadInput, ReadOnlyVolume) {
    if (!MakeVolume()) {
        VOIDMARK_SKIP_OR_FAIL(whyNot);
        return;
    }
    ASSERT_EQ(std::system(("mount -o remount,ro " + volume->MountPoint()).c_str()), 0);
    auto method = CreateStandardMethod(0);
    TSpaceEraser eraser;
    EraserRecorder rec(eraser, false);
    ASSERT_TRUE(eraser.BindMethod(method.get()));
    EXPECT_FALSE(eraser.WipeFreeSpace('V'));
    // Nothing was created, so nothing is listed or asked about in the clean-up.
    EXPECT_EQ(rec.ioKinds, (std::vector<TEraseIOErrors>{ioOpenFile}));
    EXPECT_EQ(rec.ioCodes[0], int(ERROR_WRITE_PROTECT));
    EXPECT_TRUE(rec.created.empty());
    EXPECT_EQ(rec.lines.back(), "SpaceWipeEnd V false");
    EXPECT_TRUE(NoTemporaryFiles(volume->MountPoint()));
    eraser.ReleaseMethod();
    std::system(("mount -o remount,rw " + volume->MountPoint()).c_str());
}

TEST_F(BadInput, VolumeFullAtTheStart) {
    if (!MakeVolume()) {
        VOIDMARK_SKIP_OR_FAIL(whyNot);
        return;
    }
    const std::string filler = volume->MountPoint() + "/filler.dat";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string chunk(1 << 16, 'f');
        while (out.write(chunk.data(), std::streamsize(chunk.size()))) {
        }
    }
    volume->Sync();
    const auto fillerSize = fs::file_size(filler);
    auto method = CreateStandardMethod(1);
    TSpaceEraser eraser;
    EraserRecorder rec(eraser, false);
    ASSERT_TRUE(eraser.BindMethod(method.get()));
    EXPECT_TRUE(eraser.WipeFreeSpace('V'));
    EXPECT_EQ(rec.ioQuestions, 0);
    EXPECT_EQ(rec.crcQuestions, 0);
    EXPECT_EQ(rec.deleted, rec.created);
    EXPECT_TRUE(NoTemporaryFiles(volume->MountPoint()));
    EXPECT_EQ(fs::file_size(filler), fillerSize);
    eraser.ReleaseMethod();
}

TEST_F(BadInput, RegionBeyondTheLargestFileIsAskedAbout) {
    if (!MakeVolume()) {
        VOIDMARK_SKIP_OR_FAIL(whyNot);
        return;
    }
    auto method = CreateStandardMethod(0);
    TestEraser eraser;
    EraserRecorder rec(eraser, false);
    rec.ioAnswers = {ehAbort};
    ASSERT_TRUE(eraser.BindMethod(method.get()));
    eraser.SetTargetFile("V:\\HUGE.BIN");
    ASSERT_NE(eraser.OpenTargetFile(CREATE_NEW), INVALID_HANDLE_VALUE);
    // ext4 with 4 KB blocks holds files up to 16 TiB.
    EXPECT_FALSE(eraser.WipeRegion(true, 1 << 20, (std::int64_t(1) << 44) - 65536));
    EXPECT_GE(rec.ioQuestions, 1);
    eraser.CloseTarget();
    fs::remove(volume->MountPoint() + "/HUGE.BIN");
    eraser.ReleaseMethod();
}

} // namespace
