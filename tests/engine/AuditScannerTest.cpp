// The audit's look at chunks shared between threads gives exactly what one thread finds.
#include "engine/AuditScanner.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t Unit = BlockClassifier::UnitBytes;
constexpr std::size_t P = PieceFinder::PieceBytes;

// A stretch of a device where every kind of unit follows every other, and pieces of the
// file lie at the start, the middle and the end of units and of the stretch.
std::vector<unsigned char> Disk(std::size_t size, const std::vector<unsigned char>& file) {
    std::vector<unsigned char> disk = RandomData(size, 11);
    const std::string text = "Salaries for the second half, confidential. ";
    std::mt19937 gen(12);
    for (std::size_t at = 0; at + Unit <= size; at += Unit) {
        switch (gen() % 5) {
        case 0:
            std::memset(disk.data() + at, 0, Unit);
            break;
        case 1:
            std::memset(disk.data() + at, 0xF6, Unit);
            break;
        case 2:
            for (std::size_t i = 0; i < Unit; ++i) {
                disk[at + i] = static_cast<unsigned char>(text[i % text.size()]);
            }
            break;
        case 3: {
            const std::size_t piece = gen() % (file.size() / P);
            const std::size_t where = at + (gen() % (Unit / P)) * P;
            std::memcpy(disk.data() + where, file.data() + piece * P, P);
            break;
        }
        default:
            break; // random
        }
    }
    std::memcpy(disk.data(), file.data(), 3 * P);
    std::memcpy(disk.data() + size - P, file.data() + P, P);
    return disk;
}

struct Chunk {
    std::uint64_t offset;
    std::size_t at; // in the disk buffer
    std::size_t length;
};

void ExpectSameRuns(const std::vector<BlockRun>& got, const std::vector<BlockRun>& want,
                    const std::string& name) {
    ASSERT_EQ(got.size(), want.size()) << name;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].offset, want[i].offset) << name << " run " << i;
        EXPECT_EQ(got[i].length, want[i].length) << name << " run " << i;
        EXPECT_EQ(got[i].kind, want[i].kind) << name << " run " << i;
        EXPECT_EQ(got[i].value, want[i].value) << name << " run " << i;
    }
}

void ExpectSameMatches(const std::vector<PieceMatch>& got, const std::vector<PieceMatch>& want,
                       const std::string& name) {
    ASSERT_EQ(got.size(), want.size()) << name;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].offset, want[i].offset) << name << " match " << i;
        EXPECT_EQ(got[i].length, want[i].length) << name << " match " << i;
    }
}

} // namespace

TEST(AuditScanner, SharedBetweenThreadsFindsWhatOneThreadFinds) {
    const auto file = RandomData(64 * P, 21);
    const auto other = RandomData(8 * P, 22);
    const auto disk = Disk(6 << 20, file);
    // Chunks as a device hands them over: whole transfers, a gap, a transfer cut short by
    // the end of an extent (a short last unit), one piece alone, one batch exactly.
    const std::vector<Chunk> chunks = {
        {0, 0, 1 << 20},
        {1 << 20, 1 << 20, 1 << 20},
        {5ull << 30, 2 << 20, (1 << 20) + 4 * Unit + 3 * P},
        {(5ull << 30) + (2 << 20), 4 << 20, P},
        {6ull << 30, (4 << 20) + P, AuditScanner::BatchUnits * Unit},
        {(6ull << 30) + (2 << 20), (5 << 20) - Unit, (1 << 20) + Unit},
    };

    BlockClassifier oneClassifier;
    PieceFinder oneFinder;
    oneFinder.AddFileData(oneFinder.AddFile(), file.data(), file.size());
    oneFinder.AddFileData(oneFinder.AddFile(), other.data(), other.size());
    for (const Chunk& c : chunks) {
        oneClassifier.Add(c.offset, disk.data() + c.at, c.length);
        oneFinder.Search(c.offset, disk.data() + c.at, c.length);
    }
    ASSERT_GT(oneFinder.Matches(0).size(), 10u); // the fixture holds what is looked for
    ASSERT_TRUE(oneFinder.Matches(1).empty());

    for (const unsigned threads : {1u, 2u, 4u}) {
        const std::string name = std::to_string(threads) + " threads";
        BlockClassifier classifier;
        PieceFinder finder;
        finder.AddFileData(finder.AddFile(), file.data(), file.size());
        finder.AddFileData(finder.AddFile(), other.data(), other.size());
        {
            AuditScanner scanner(classifier, finder, threads);
            EXPECT_EQ(scanner.Threads(), threads) << name;
            for (int round = 0; round < 3; ++round) { // the same memory again, as a ring
                for (const Chunk& c : chunks) {
                    scanner.Scan(c.offset + (std::uint64_t(round) << 40), disk.data() + c.at,
                                 c.length);
                }
            }
        }
        // The first round alone against one thread's result: the later rounds lie beyond.
        std::vector<BlockRun> firstRound;
        for (const BlockRun& run : classifier.Runs()) {
            if (run.offset < (std::uint64_t(1) << 40)) {
                firstRound.push_back(run);
            }
        }
        EXPECT_EQ(classifier.Runs().size(), 3 * firstRound.size()) << name;
        ExpectSameRuns(firstRound, oneClassifier.Runs(), name);
        std::vector<PieceMatch> found;
        for (const PieceMatch& m : finder.Matches(0)) {
            if (m.offset < (std::uint64_t(1) << 40)) {
                found.push_back(m);
            }
        }
        EXPECT_EQ(finder.Matches(0).size(), 3 * found.size()) << name;
        ExpectSameMatches(found, oneFinder.Matches(0), name);
        EXPECT_TRUE(finder.Matches(1).empty()) << name;
    }
}

TEST(AuditScanner, WithoutFilesItOnlyClassifies) {
    const auto disk = Disk(1 << 20, RandomData(4 * P, 23));
    BlockClassifier classifier;
    PieceFinder finder;
    AuditScanner scanner(classifier, finder, 2);
    scanner.Scan(0, disk.data(), disk.size());
    BlockClassifier one;
    one.Add(0, disk.data(), disk.size());
    ExpectSameRuns(classifier.Runs(), one.Runs(), "no files");
}
