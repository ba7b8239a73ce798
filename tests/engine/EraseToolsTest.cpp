/*
 * Tests the erase helpers, all driven by one shared generator, RandomSeed. Each step sets seed =
 * seed × Multiplier + 1 modulo 2^32, and RandomBelow returns the high 32 bits of seed × range.
 * Also covered are the clock-based SeedRandom, unsigned 64-by-32 division, repeated-pattern fill,
 * and random fill in each processor kernel. Every kernel must match the one-draw-per-byte form in
 * both bytes and final seed. Unique random file names are checked last. Because every draw reads
 * and advances RandomSeed, most tests set it first, and results depend on the order of calls.
 */
#include "engine/EraseTools.h"
#include "engine/RandomLanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// Multiplier of the generator's step, seed × Multiplier + 1, as RangeOneGivesZeroAndStillAdvances
// checks.
constexpr std::uint32_t Multiplier = 134775813u;

// ---- generator ----

TEST(RandomBelow, StepsTheGeneratorAndTakesTheHighProduct) {
    // Seed 0 steps to 1, and (1 × 256) >> 32 is 0. The next step gives 134,775,814, and × 1000 >>
    // 32 gives 31.
    RandomSeed = 0;
    EXPECT_EQ(RandomBelow(256), 0); // seed 1: (1 * 256) >> 32
    EXPECT_EQ(RandomSeed, 1u);
    EXPECT_EQ(RandomBelow(1000), static_cast<int>((std::uint64_t{Multiplier + 1} * 1000) >> 32));
    EXPECT_EQ(RandomSeed, Multiplier + 1);

    // 0xFFFFFFFF × Multiplier wraps modulo 2^32, so the step must be done in 32-bit unsigned
    // arithmetic.
    RandomSeed = 0xFFFFFFFFu;
    const std::uint32_t next = 0xFFFFFFFFu * Multiplier + 1u;
    EXPECT_EQ(RandomBelow(0x7FFFFFFF), static_cast<int>((std::uint64_t{next} * 0x7FFFFFFF) >> 32));
    EXPECT_EQ(RandomSeed, next);
}

TEST(RandomBelow, RangeOneGivesZeroAndStillAdvances) {
    RandomSeed = 0xDEADBEEF;
    // With range 1, seed >> 32 is always 0, yet each call still advances the seed by one step.
    for (int i = 0; i < 100; ++i) {
        const std::uint32_t before = RandomSeed;
        EXPECT_EQ(RandomBelow(1), 0);
        EXPECT_EQ(RandomSeed, before * Multiplier + 1u);
    }
}

TEST(RandomBelow, SameSeedSameDraws) {
    std::vector<int> first, second;
    RandomSeed = 4711;
    for (int i = 0; i < 1000; ++i) {
        first.push_back(RandomBelow(1 + i));
    }
    RandomSeed = 4711;
    for (int i = 0; i < 1000; ++i) {
        second.push_back(RandomBelow(1 + i));
    }
    EXPECT_EQ(first, second);
    for (int i = 0; i < 1000; ++i) {
        // Since seed < 2^32, (seed × range) >> 32 is always below range.
        EXPECT_LT(first[i], 1 + i);
        EXPECT_GE(first[i], 0);
    }
}

TEST(SeedRandom, IsTheUtcTimeOfDayInMilliseconds) {
    std::uint32_t seed = 0;
    std::tm utc{};
    // Retry across a second boundary so seed and clock reading describe the same second.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::time_t before = std::time(nullptr);
        SeedRandom();
        seed = RandomSeed;
        if (std::time(nullptr) == before) {
            gmtime_r(&before, &utc);
            break;
        }
    }
    // A day has 86,400,000 milliseconds, and seed / 1000 is the number of seconds since UTC
    // midnight.
    EXPECT_LT(seed, 86400000u);
    EXPECT_EQ(seed / 1000,
              static_cast<std::uint32_t>((utc.tm_hour * 60 + utc.tm_min) * 60 + utc.tm_sec));
}

// ---- division ----

TEST(DivModInt64, DivideAsUnsigned) {
    struct Case {
        std::uint64_t value;
        std::uint32_t divisor, quotient, remainder;
    };
    // Example: 2 × 0x7FE00000 = 4,290,772,992, which leaves 4,194,304 of 2^32. The fourth case
    // gives 4,190,208 × 512 with 511 left over.
    const Case cases[] = {
        {4294967296ULL, 0x7FE00000u, 2u, 4194304u},
        {0, 512, 0, 0},
        {2145386496ULL, 65536, 32736, 0},
        {2145386496ULL + 511, 512, 4190208, 511},
        // Above 2^63: read as unsigned, (2^32 - 1)^2 / (2^32 - 1).
        {0xFFFFFFFE00000001ULL, 0xFFFFFFFFu, 0xFFFFFFFFu, 0},
        {0xFFFFFFFE00000000ULL, 0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFEu},
    };
    for (const Case& c : cases) {
        std::int64_t value = static_cast<std::int64_t>(c.value);
        EXPECT_EQ(DivInt64(value, c.divisor), c.quotient) << c.value << " / " << c.divisor;
        EXPECT_EQ(ModInt64(value, c.divisor), c.remainder) << c.value << " % " << c.divisor;
        // The value argument is not modified by either call.
        EXPECT_EQ(value, static_cast<std::int64_t>(c.value)) << "value is left unchanged";
    }
}

TEST(DivModInt64, ZeroDivisorDoesNotTrap) {
    std::int64_t value = 12345;
    // A zero divisor gives 0 for both the quotient and the remainder.
    EXPECT_EQ(DivInt64(value, 0), 0u);
    EXPECT_EQ(ModInt64(value, 0), 0u);
}

// ---- pattern fill ----

TEST(PatternFill, RepeatsThePatternAndFillsTheRemainder) {
    struct Case {
        const char* name;
        std::string pattern; // passed as a zero-terminated string
        int size;
        std::string expected;
    };
    // As the cases show, patterns of one to three bytes repeat to the end and cut the last copy,
    // while four- and five-byte patterns write only whole copies and fill the rest with spaces. A
    // longer pattern than the size is cut when it has three bytes but becomes all spaces when it
    // has four.
    const Case cases[] = {
        {"three bytes", "\x92\x49\x24", 8, "\x92\x49\x24\x92\x49\x24\x92\x49"},
        {"four bytes, spaces after", "\x01\x02\x03\x04", 10,
         std::string("\x01\x02\x03\x04\x01\x02\x03\x04  ")},
        {"five bytes", "ABCDE", 12, "ABCDEABCDE  "},
        {"one byte", "Z", 5, "ZZZZZ"},
        {"two bytes", "AB", 5, "ABABA"},
        {"short pattern longer than size", "ABC", 2, "AB"},
        {"long pattern longer than size", "ABCD", 3, "   "},
        {"exact multiple", "ABCD", 8, "ABCDABCD"},
        {"stops at the zero byte", std::string("A\0B", 3), 6, "AAAAAA"},
        {"size one", "\x92\x49\x24", 1, "\x92"},
    };
    for (const Case& c : cases) {
        // Four 0xCC guard bytes after size catch any write past the end.
        std::vector<char> buf(static_cast<std::size_t>(c.size) + 4, '\xCC');
        PatternFill(buf.data(), c.size, c.pattern.c_str());
        EXPECT_EQ(std::string(buf.data(), static_cast<std::size_t>(c.size)), c.expected) << c.name;
        EXPECT_EQ(std::string(buf.data() + c.size, 4), "\xCC\xCC\xCC\xCC") << c.name;
    }
}

TEST(PatternFill, LargeBufferStartsEveryBlockWithThePattern) {
    std::vector<std::uint8_t> buf(65536 + 1, 0xCC);
    PatternFill(buf.data(), 65536, "\x92\x49\x24");
    const std::uint8_t pattern[3] = {0x92, 0x49, 0x24};
    for (std::size_t i = 0; i < 65536; ++i) {
        ASSERT_EQ(buf[i], pattern[i % 3]) << "offset " << i;
    }
    // 65536 = 3 × 21845 + 1.
    EXPECT_EQ(buf[65535], 0x92); // 21,845 copies and the first byte
    EXPECT_EQ(buf[65536], 0xCC);

    // 37,450 copies of a seven-byte pattern, then one space.
    std::vector<std::uint8_t> big(7 * 37450 + 1);
    // 262,151 bytes follow the whole-copies rule at a larger size.
    PatternFill(big.data(), static_cast<int>(big.size()), "0123456");
    for (std::size_t i = 0; i + 1 < big.size(); ++i) {
        ASSERT_EQ(big[i], static_cast<std::uint8_t>('0' + i % 7)) << "offset " << i;
    }
    EXPECT_EQ(big.back(), ' ');
}

TEST(PatternFill, NothingToRepeatWritesZeroBytes) {
    // An empty pattern (or one starting with a zero byte) has no length to repeat: the
    // buffer is still overwritten completely, with zeros, and nothing divides by zero.
    for (const char* pattern : {"", "\0AB", static_cast<const char*>(nullptr)}) {
        // Three guard positions after the 999 bytes: the byte at 999 must remain 0xCC.
        std::vector<std::uint8_t> buf(1000, 0xCC);
        PatternFill(buf.data(), 999, pattern);
        EXPECT_EQ(std::count(buf.begin(), buf.begin() + 999, 0), 999);
        EXPECT_EQ(buf[999], 0xCC);
    }
}

TEST(PatternFill, NonPositiveSizeWritesNothing) {
    std::uint8_t buf[4] = {1, 2, 3, 4};
    // Zero and negative sizes leave the buffer untouched, with or without a pattern.
    PatternFill(buf, 0, "AB");
    PatternFill(buf, -3, "AB");
    PatternFill(buf, 0, "");
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

// ---- random fill ----

// Runs each test once per kernel the processor has, and restores the automatic choice.
class RandomFillTest : public ::testing::TestWithParam<TRandomFillKernel> {
protected:
    // SelectRandomFillKernel returns false for a kernel this processor lacks, and the test is then
    // skipped.
    void SetUp() override {
        if (!SelectRandomFillKernel(GetParam())) {
            GTEST_SKIP() << RandomFillKernelName(GetParam()) << " not supported here";
        }
    }
    // Restores the automatic choice so later tests are not pinned to this kernel.
    void TearDown() override { SelectRandomFillKernel(TRandomFillKernel::Auto); }
};

// Inclusive bounds; a low bound above the high one is a wrapped range.
struct Range {
    std::uint8_t low, high;
};
// Full, digits, two values, one short of full at either end, and two reversed bounds
// (wrapped ranges; only the one-by-one path gives them meaning, but they must agree).
const Range Ranges[] = {{0x00, 0xFF}, {0x30, 0x39}, {7, 8},       {0x00, 0xFE},
                        {0x01, 0xFF}, {0x80, 0x80}, {0xC8, 0x64}, {10, 9}};

// Fills with both forms from the same seed; both bytes and final seed must agree.
void ExpectSameAsBytewise(std::uint32_t seed, int count, Range r) {
    // One extra 0xA5 byte in both buffers, so comparing the whole vectors also checks that nothing
    // is written past count.
    std::vector<std::uint8_t> fast(static_cast<std::size_t>(count) + 1, 0xA5);
    std::vector<std::uint8_t> slow(fast.size(), 0xA5);
    RandomSeed = seed;
    RandomFill(fast.data(), count, r.low, r.high);
    const std::uint32_t fastSeed = RandomSeed;
    RandomSeed = seed;
    RandomFillBytewise(slow.data(), count, r.low, r.high);
    // The fast form must leave the seed where count single draws leave it.
    ASSERT_EQ(fastSeed, RandomSeed)
        << "count " << count << " range " << int{r.low} << ".." << int{r.high};
    ASSERT_TRUE(fast == slow) << "count " << count << " range " << int{r.low} << ".." << int{r.high}
                              << " seed " << seed;
}

TEST_P(RandomFillTest, SameBytesAndSeedAsOneDrawPerByte) {
    // The portable kernel and the others get different mt19937 seeds, and so different random
    // counts and seeds.
    std::mt19937 gen(GetParam() == TRandomFillKernel::Portable ? 1 : 2);
    // The counts straddle 32, 64, 128 and 256 and go past 262144. The twelve random counts are
    // made odd with | 1.
    std::vector<int> counts = {0,   1,   31,  32,  33,  63,   64,    65,     127,
                               128, 129, 255, 256, 257, 4095, 65536, 262144, 262145};
    for (int i = 0; i < 12; ++i) {
        counts.push_back(static_cast<int>(gen() % 300000) | 1);
    }
    for (const Range& r : Ranges) {
        for (int count : counts) {
            ExpectSameAsBytewise(static_cast<std::uint32_t>(gen()), count, r);
            // ASSERT in the helper only returns from the helper, so the loops are stopped here
            // after the first mismatch.
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

TEST_P(RandomFillTest, TwoCallsEqualOneCall) {
    std::mt19937 gen(3);
    // 262,221 bytes.
    const int total = 262144 + 77;
    for (const Range& r : {Ranges[0], Ranges[1], Ranges[2]}) {
        RandomSeed = 99;
        std::vector<std::uint8_t> whole(total);
        RandomFill(whole.data(), total, r.low, r.high);
        const std::uint32_t wholeSeed = RandomSeed;
        // Splits of 0 and total include a zero-length call. The result matches only if all state
        // between calls is carried in RandomSeed.
        for (int split : {0, 1, 63, 64, 127, 128, 129, 1000, total - 1, total,
                          static_cast<int>(gen() % total)}) {
            RandomSeed = 99;
            std::vector<std::uint8_t> parts(total);
            RandomFill(parts.data(), split, r.low, r.high);
            RandomFill(parts.data() + split, total - split, r.low, r.high);
            EXPECT_EQ(RandomSeed, wholeSeed) << "split " << split;
            EXPECT_TRUE(parts == whole) << "split " << split;
        }
    }
}

TEST_P(RandomFillTest, BytesStayInRangeAndCoverIt) {
    std::vector<std::uint8_t> buf(65536);
    RandomSeed = 123;
    // 65,536 bytes over 256 values, so every value must occur. The second fill continues from the
    // seed this one leaves.
    RandomFill(buf.data(), static_cast<int>(buf.size()), 0x00, 0xFF);
    std::vector<int> seen(256);
    for (auto b : buf) {
        seen[b]++;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 0) << "every byte value occurs";

    RandomFill(buf.data(), static_cast<int>(buf.size()), 0x30, 0x39);
    std::fill(seen.begin(), seen.end(), 0);
    for (auto b : buf) {
        seen[b]++;
    }
    for (int v = 0; v < 256; ++v) {
        if (v >= 0x30 && v <= 0x39) {
            EXPECT_GT(seen[v], 0) << v;
        } else {
            EXPECT_EQ(seen[v], 0) << v;
        }
    }
}

TEST_P(RandomFillTest, NonPositiveCountWritesNothingAndKeepsTheSeed) {
    std::uint8_t buf[4] = {1, 2, 3, 4};
    RandomSeed = 777;
    // A count of zero or below neither writes nor steps the seed.
    RandomFill(buf, 0, 0, 255);
    RandomFill(buf, -100, 0, 255);
    EXPECT_EQ(RandomSeed, 777u);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

INSTANTIATE_TEST_SUITE_P(Kernels, RandomFillTest,
                         ::testing::Values(TRandomFillKernel::Portable, TRandomFillKernel::Avx2,
                                           TRandomFillKernel::Avx512),
                         [](const auto& info) { return RandomFillKernelName(info.param); });

TEST(RandomLanes, JumpEqualsSteppingOneByOne) {
    std::uint32_t x = 0x9E3779B9u;
    for (std::uint64_t steps = 0; steps < 300; ++steps) {
        // RandomJump(seed, steps) must equal steps single steps, checked from 0 to 299.
        EXPECT_EQ(RandomJump(0x9E3779B9u, steps), x) << steps;
        x = x * Multiplier + 1u;
    }
    // The generator has full period 2^32.
    EXPECT_EQ(RandomJump(5, 1ULL << 32), 5u);
    EXPECT_NE(RandomJump(5, 1ULL << 31), 5u);
}

TEST(RandomLanes, UnavailableKernelIsRefusedAndAutoPicksTheWidest) {
    // Auto always succeeds and resolves to a real kernel, Avx512 whenever it is available.
    ASSERT_TRUE(SelectRandomFillKernel(TRandomFillKernel::Auto));
    const TRandomFillKernel best = ActiveRandomFillKernel();
    EXPECT_NE(best, TRandomFillKernel::Auto);
    EXPECT_TRUE(RandomFillKernelAvailable(best));
    if (RandomFillKernelAvailable(TRandomFillKernel::Avx512)) {
        EXPECT_EQ(best, TRandomFillKernel::Avx512);
    }
    // Refusing an unavailable kernel leaves the active kernel as it was.
    for (auto kernel : {TRandomFillKernel::Avx2, TRandomFillKernel::Avx512}) {
        if (!RandomFillKernelAvailable(kernel)) {
            EXPECT_FALSE(SelectRandomFillKernel(kernel));
            EXPECT_EQ(ActiveRandomFillKernel(), best);
        }
    }
}

// ---- unique names ----

// A private folder, removed with its contents at the end of the scope.
class TempFolder {
public:
    TempFolder() {
        // Two random_device draws in the name keep separate runs from sharing a folder.
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("voidmark-names-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directory(path_);
    }
    ~TempFolder() {
        // The error_code overload keeps the destructor from throwing if removal fails.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string Path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Eight upper-case hex digits, with nine bytes for the terminator, between the prefix and ".TMP".
std::string NameFor(const std::string& prefix, int n) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(n));
    return prefix + digits + ".TMP";
}

TEST(MakeUniqueRandomName, SkipsNamesThatExist) {
    TempFolder folder;
    const std::string prefix = folder.Path() + "/";

    // The names the generator draws first from this seed.
    RandomSeed = 0x0BADF00D;
    // One RandomBelow(0x7FFFFFFF) draw per attempt, the same draws MakeUniqueRandomName makes.
    std::vector<std::string> drawn;
    for (int i = 0; i < 4; ++i) {
        drawn.push_back(NameFor(prefix, RandomBelow(0x7FFFFFFF)));
    }
    const std::uint32_t seedAfterFour = RandomSeed;

    // The first two taken by a file, the third by a folder.
    std::ofstream{drawn[0]} << "x";
    // An empty file counts as taken just as a file with content does.
    std::ofstream{drawn[1]};
    std::filesystem::create_directory(drawn[2]);

    RandomSeed = 0x0BADF00D;
    // The first three names are taken, so the fourth draw wins. The seed after four draws shows
    // one draw per attempt, and the name is returned without creating the file.
    EXPECT_EQ(MakeUniqueRandomName(prefix, ".TMP"), drawn[3]);
    EXPECT_EQ(RandomSeed, seedAfterFour);
    EXPECT_FALSE(std::filesystem::exists(drawn[3]));
}

TEST(MakeUniqueRandomName, HasEightUpperCaseHexDigitsBelow80000000) {
    TempFolder folder;
    const std::string prefix = folder.Path() + "/";
    RandomSeed = 1;
    for (int i = 0; i < 200; ++i) {
        const std::string name = MakeUniqueRandomName(prefix, ".TMP");
        ASSERT_EQ(name.size(), prefix.size() + 8 + 4) << name;
        EXPECT_EQ(name.substr(0, prefix.size()), prefix);
        EXPECT_EQ(name.substr(prefix.size() + 8), ".TMP");
        const std::string digits = name.substr(prefix.size(), 8);
        for (char c : digits) {
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << name;
        }
        // RandomBelow(0x7FFFFFFF) is below 2^31, so the first hex digit is at most 7.
        EXPECT_LE(digits[0], '7') << name;
    }
}

} // namespace
