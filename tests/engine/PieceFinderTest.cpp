// Finding the pieces of a file in data read from a device.
#include "engine/PieceFinder.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr std::size_t P = PieceFinder::PieceBytes;

} // namespace

TEST(PieceFinder, CutsFilesIntoWholePiecesAndLeavesOutOneBytePieces) {
    PieceFinder finder;
    // Four pieces: random, zeros, random, and a short tail.
    auto file = RandomData(3 * P + 100, 1);
    std::memset(file.data() + P, 0, P);
    const int f = finder.AddFile();
    // Fed in two calls, the first a multiple of the piece size.
    finder.AddFileData(f, file.data(), 2 * P);
    finder.AddFileData(f, file.data() + 2 * P, P + 100);
    EXPECT_EQ(finder.Facts(f).pieces, 3u);
    EXPECT_EQ(finder.Facts(f).oneBytePieces, 1u);
    EXPECT_EQ(finder.Facts(f).searchedPieces, 2u);
}

TEST(PieceFinder, FindsAlignedPiecesPerFileAndJoinsNeighbours) {
    PieceFinder finder;
    const auto a = RandomData(4 * P, 2);
    const auto b = RandomData(2 * P, 3);
    const int fa = finder.AddFile();
    finder.AddFileData(fa, a.data(), a.size());
    const int fb = finder.AddFile();
    finder.AddFileData(fb, b.data(), b.size());

    // A device stretch: noise, a whole copy of a, noise, the second piece of a next to the
    // first of b, zeros, then a piece of a shifted by one byte (not aligned: not found).
    std::vector<unsigned char> disk = RandomData(16 * P, 4);
    std::memcpy(disk.data() + 1 * P, a.data(), 4 * P);
    std::memcpy(disk.data() + 6 * P, a.data() + P, P);
    std::memcpy(disk.data() + 7 * P, b.data(), P);
    std::memset(disk.data() + 8 * P, 0, 4 * P);
    std::memcpy(disk.data() + 13 * P + 1, a.data(), P);
    const std::uint64_t base = 1 << 20;
    // In two calls, as chunks of the device come.
    finder.Search(base, disk.data(), 8 * P);
    finder.Search(base + 8 * P, disk.data() + 8 * P, 8 * P);

    const auto& ma = finder.Matches(fa);
    ASSERT_EQ(ma.size(), 2u);
    EXPECT_EQ(ma[0].offset, base + P);
    EXPECT_EQ(ma[0].length, 4 * P);
    EXPECT_EQ(ma[1].offset, base + 6 * P);
    EXPECT_EQ(ma[1].length, P);
    const auto& mb = finder.Matches(fb);
    ASSERT_EQ(mb.size(), 1u);
    EXPECT_EQ(mb[0].offset, base + 7 * P);
}

TEST(PieceFinder, APieceInTwoFilesIsFoundForBoth) {
    PieceFinder finder;
    const auto shared = RandomData(P, 5);
    const int f0 = finder.AddFile();
    finder.AddFileData(f0, shared.data(), P);
    const int f1 = finder.AddFile();
    finder.AddFileData(f1, shared.data(), P);
    finder.Search(0, shared.data(), P);
    EXPECT_EQ(finder.Matches(f0).size(), 1u);
    EXPECT_EQ(finder.Matches(f1).size(), 1u);
}
