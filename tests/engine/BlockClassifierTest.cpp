// The kinds of data an audit tells apart in the free space, and the runs it keeps of them.
#include "engine/BlockClassifier.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> Repeat(const std::string& pattern, std::size_t size) {
    std::vector<unsigned char> data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<unsigned char>(pattern[i % pattern.size()]);
    }
    return data;
}

std::vector<unsigned char> Counting(std::size_t size) {
    std::vector<unsigned char> data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<unsigned char>(i);
    }
    return data;
}

// Random as a whole (every value exactly 16 times), but its first quarter holds only half
// of the values, each twice as often as a quarter of random data would, and starts with
// 64 bytes below 128: a verdict taken from the start alone would call it old data.
std::vector<unsigned char> RandomOnlyAsAWhole(unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<unsigned char> values(256);
    for (int v = 0; v < 256; ++v) {
        values[static_cast<std::size_t>(v)] = static_cast<unsigned char>(v);
    }
    std::shuffle(values.begin(), values.end(), gen);
    std::vector<unsigned char> first;
    std::vector<unsigned char> rest;
    for (std::size_t k = 0; k < 256; ++k) {
        for (int i = 0; i < 16; ++i) {
            (k < 128 && i < 8 ? first : rest).push_back(values[k]);
        }
    }
    std::shuffle(first.begin(), first.end(), gen);
    std::stable_partition(first.begin(), first.begin() + 256,
                          [](unsigned char b) { return b < 128; });
    std::shuffle(rest.begin(), rest.end(), gen);
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

} // namespace

TEST(BlockClassifier, TellsTheKindsApart) {
    struct Case {
        const char* name;
        std::vector<unsigned char> data;
        BlockKind kind;
        std::uint8_t value;
    };
    auto randomThenZero = RandomData(4096, 7);
    randomThenZero[4095] = 0;
    auto zerosWithOneByte = std::vector<unsigned char>(4096, 0);
    zerosWithOneByte[4000] = 1;
    const Case cases[] = {
        {"zeros", std::vector<unsigned char>(4096, 0), BlockKind::Zeros, 0},
        {"ones", std::vector<unsigned char>(4096, 0xFF), BlockKind::OneByte, 0xFF},
        {"short one byte", std::vector<unsigned char>(1024, 0xA5), BlockKind::OneByte, 0xA5},
        {"one byte off", zerosWithOneByte, BlockKind::Other, 0},
        {"random", RandomData(4096, 1), BlockKind::Random, 0},
        {"random, one byte changed", randomThenZero, BlockKind::Random, 0},
        {"random, short unit", RandomData(1024, 2), BlockKind::Random, 0},
        {"random only as a whole", RandomOnlyAsAWhole(8), BlockKind::Random, 0},
        {"text after random",
         [] {
             auto data = RandomData(4096, 9);
             const auto text = Repeat("Quarterly figures, draft. ", 3072);
             std::copy(text.begin(), text.end(), data.begin() + 1024);
             return data;
         }(),
         BlockKind::Other, 0},
        {"random, too short to tell", RandomData(512, 3), BlockKind::Other, 0},
        {"text", Repeat("The minutes of the board meeting, not for circulation. ", 4096),
         BlockKind::Other, 0},
        // Every byte value equally often, but no random data: a wipe pattern or a table.
        {"counting", Counting(4096), BlockKind::Other, 0},
        {"three-byte pattern", Repeat("\x92\x49\x24", 4096), BlockKind::Other, 0},
    };
    for (const Case& c : cases) {
        std::uint8_t value = 0x77;
        EXPECT_EQ(BlockClassifier::Classify(c.data.data(), c.data.size(), value), c.kind) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
}

TEST(BlockClassifier, RandomDataIsRandomInEveryBlock) {
    // A random pass must read back as random everywhere, not nearly everywhere.
    const auto data = RandomData(16 << 20, 42);
    BlockClassifier classifier;
    classifier.Add(0, data.data(), data.size());
    ASSERT_EQ(classifier.Runs().size(), 1u);
    EXPECT_EQ(classifier.Runs()[0].kind, BlockKind::Random);
    EXPECT_EQ(classifier.Runs()[0].length, data.size());
}

TEST(BlockClassifier, KeepsRunsInDeviceOrderAndJoinsOnlyNeighbours) {
    BlockClassifier classifier;
    const std::vector<unsigned char> zeros(8192, 0);
    const std::vector<unsigned char> ones(4096, 0xFF);
    const auto text = Repeat("old letter ", 4096 + 1024);
    classifier.Add(0, zeros.data(), zeros.size());
    classifier.Add(8192, zeros.data(), 4096);    // joins
    classifier.Add(1 << 20, zeros.data(), 4096); // a gap: a new run
    classifier.Add((1 << 20) + 4096, ones.data(), 4096);
    classifier.Add((1 << 20) + 8192, text.data(), 4096 + 1024); // a short last unit of its own
    classifier.AddUnreadable(2 << 20, 512);
    const auto& runs = classifier.Runs();
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_EQ(runs[0].offset, 0u);
    EXPECT_EQ(runs[0].length, 12288u);
    EXPECT_EQ(runs[1].offset, 1u << 20);
    EXPECT_EQ(runs[1].kind, BlockKind::Zeros);
    EXPECT_EQ(runs[2].kind, BlockKind::OneByte);
    EXPECT_EQ(runs[2].value, 0xFF);
    EXPECT_EQ(runs[3].kind, BlockKind::Other);
    EXPECT_EQ(runs[3].length, 5120u);
    EXPECT_EQ(runs[4].kind, BlockKind::Unreadable);
}
