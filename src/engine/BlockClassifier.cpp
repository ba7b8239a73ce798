#include "engine/BlockClassifier.h"

#include <algorithm>
#include <cstring>

namespace {

// Chi-square of 256 byte counts (255 degrees of freedom: mean 255, deviation 22.6): data
// from a good generator stays below this bound except about once in 10^9 blocks.
constexpr double RandomBound = 420.0;
static_assert(RandomBound == static_cast<double>(static_cast<std::uint64_t>(RandomBound)));
// Below this many bytes the counts say too little: nothing is called random.
constexpr std::size_t SmallestRandom = 1024;
// Up to this many bytes the bound after a quarter is summed exactly in 64 bits.
constexpr std::size_t LargestEarlyLook = std::size_t(1) << 20;

bool AllOneByte(const unsigned char* data, std::size_t length) {
    // Most blocks that are not one byte repeated differ in their first word already.
    if (length >= 8) {
        std::uint64_t first;
        std::memcpy(&first, data, 8);
        if (first != 0x0101010101010101ull * data[0]) {
            return false;
        }
    }
    // Every byte equal to the one after it.
    return std::memcmp(data, data + 1, length - 1) == 0;
}

// How often each byte value occurs, in four tables (summed by the caller): runs of one value
// (common in old files) would otherwise make every count wait for the one before.
void CountBytes(const unsigned char* data, std::size_t length, std::uint32_t (*table)[256]) {
    std::size_t i = 0;
    for (; i + 4 <= length; i += 4) {
        ++table[0][data[i]];
        ++table[1][data[i + 1]];
        ++table[2][data[i + 2]];
        ++table[3][data[i + 3]];
    }
    for (; i < length; ++i) {
        ++table[0][data[i]];
    }
}

void SumTables(const std::uint32_t (*table)[256], std::uint32_t* counts) {
    for (int v = 0; v < 256; ++v) {
        counts[v] = table[0][v] + table[1][v] + table[2][v] + table[3][v];
    }
}

// How often each step between neighbouring bytes (mod 256) occurs; length - 1 steps.
void CountSteps(const unsigned char* data, std::size_t length, std::uint32_t* counts) {
    std::uint32_t table[4][256] = {};
    std::size_t i = 1;
    for (; i + 4 <= length; i += 4) {
        ++table[0][static_cast<unsigned char>(data[i] - data[i - 1])];
        ++table[1][static_cast<unsigned char>(data[i + 1] - data[i])];
        ++table[2][static_cast<unsigned char>(data[i + 2] - data[i + 1])];
        ++table[3][static_cast<unsigned char>(data[i + 3] - data[i + 2])];
    }
    for (; i < length; ++i) {
        ++table[0][static_cast<unsigned char>(data[i] - data[i - 1])];
    }
    SumTables(table, counts);
}

// A count can only grow as more bytes are counted: a value already seen more often than
// length bytes would hold it on average adds at least its excess so far to the chi-square
// of all length bytes. So this bound, from the counts of a prefix (in four tables), never
// exceeds the chi-square of the whole, and a block whose bound already reaches the limit
// is not random, exactly. In integers (256 times the excess; at most 2^16 length^2 in all),
// so that the compiler can do it several values at a time.
bool FarFromRandom(const std::uint32_t (*table)[256], std::size_t length) {
    const std::int64_t n = static_cast<std::int64_t>(length);
    std::uint64_t sum = 0;
    for (int v = 0; v < 256; ++v) {
        const std::int64_t c = std::int64_t(table[0][v]) + table[1][v] + table[2][v] + table[3][v];
        const std::int64_t excess = std::max<std::int64_t>(256 * c - n, 0);
        sum += static_cast<std::uint64_t>(excess * excess);
    }
    // RandomBound is a whole number, so the comparison is exact too.
    return sum >= static_cast<std::uint64_t>(RandomBound) * 256 * static_cast<std::uint64_t>(n);
}

double ChiSquare(const std::uint32_t* counts, std::size_t length) {
    const double expected = double(length) / 256.0;
    double sum = 0;
    for (int i = 0; i < 256; ++i) {
        const double d = double(counts[i]) - expected;
        sum += d * d;
    }
    return sum / expected;
}

} // namespace

BlockKind BlockClassifier::Classify(const unsigned char* data, std::size_t length,
                                    std::uint8_t& value) {
    value = 0;
    if (length == 0) {
        return BlockKind::Zeros;
    }
    if (AllOneByte(data, length)) {
        value = data[0];
        return value == 0 ? BlockKind::Zeros : BlockKind::OneByte;
    }
    if (length < SmallestRandom) {
        return BlockKind::Other;
    }
    // The steps are counted only for data whose bytes already look random: old files
    // (most of what is not random) cost one pass, and most of them only a quarter of one,
    // as the counts of the first quarter already prove them far from random. Only blocks
    // that start unlike random data (a quarter or fewer, or three quarters or more, of
    // their first 64 bytes at 128 or above) are looked at after a quarter: random data
    // would only pay for a look that cannot end it. Either way the verdict is exact.
    std::uint32_t table[4][256] = {};
    std::uint32_t bytes[256];
    std::size_t quarter = 0;
    if (length >= 2 * SmallestRandom && length <= LargestEarlyLook) {
        int high = 0;
        for (std::size_t i = 0; i < 64; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, data + i, 8);
            high += __builtin_popcountll(word & 0x8080808080808080ull);
        }
        if (high <= 16 || high >= 48) {
            quarter = (length / 4) & ~std::size_t(3);
        }
    }
    if (quarter > 0) {
        CountBytes(data, quarter, table);
        if (FarFromRandom(table, length)) {
            return BlockKind::Other;
        }
    }
    CountBytes(data + quarter, length - quarter, table);
    SumTables(table, bytes);
    if (ChiSquare(bytes, length) >= RandomBound) {
        return BlockKind::Other;
    }
    std::uint32_t steps[256];
    CountSteps(data, length, steps);
    return ChiSquare(steps, length - 1) < RandomBound ? BlockKind::Random : BlockKind::Other;
}

void BlockClassifier::Append(std::uint64_t offset, std::uint64_t length, BlockKind kind,
                             std::uint8_t value) {
    if (!runs_.empty()) {
        BlockRun& last = runs_.back();
        if (last.offset + last.length == offset && last.kind == kind && last.value == value) {
            last.length += length;
            return;
        }
    }
    runs_.push_back({offset, length, kind, value});
}

void BlockClassifier::Add(std::uint64_t offset, const unsigned char* data, std::size_t length) {
    for (std::size_t at = 0; at < length; at += UnitBytes) {
        const std::size_t n = std::min(UnitBytes, length - at);
        std::uint8_t value = 0;
        const BlockKind kind = Classify(data + at, n, value);
        Append(offset + at, n, kind, value);
    }
}

void BlockClassifier::AddUnreadable(std::uint64_t offset, std::uint64_t length) {
    Append(offset, length, BlockKind::Unreadable, 0);
}
