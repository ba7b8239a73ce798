#include "engine/BlockClassifier.h"

#include "engine/PieceFinder.h"

#include <algorithm>
#include <cstring>

namespace {

// Chi-square of 256 byte counts (255 degrees of freedom: mean 255, deviation 22.6): data
// from a good generator stays below this bound except about once in 10^9 blocks.
constexpr double RandomBound = 420.0;
// Below this many bytes the counts say too little: nothing is called random.
constexpr std::size_t SmallestRandom = 1024;
static_assert(SmallestRandom >= 32, "the steps are counted a word at a time");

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

// How often each step between neighbouring bytes (mod 256) occurs; length - 1 steps, and
// length at least 32. Eight bytes at a time: each byte less the one before it, in every
// byte of a word at once. With Hashing, the hash of every whole piece is computed on the
// way (into hashes, in order), while the bytes are at hand: the hash's multiplications
// then run beside the counting instead of in a pass of their own.
template <bool Hashing>
void CountSteps(const unsigned char* data, std::size_t length, std::uint32_t* counts,
                std::uint64_t* hashes) {
    constexpr std::uint64_t High = 0x8080808080808080ull;
    constexpr std::size_t Group = 32;
    static_assert(PieceFinder::PieceBytes % Group == 0, "a piece is whole groups");
    std::uint32_t table[4][256] = {};
    // The first byte's step is taken from itself (0) and taken off again below.
    std::uint64_t previous = data[0];
    PieceFinder::Hasher hasher;
    std::size_t i = 0;
    for (; i + Group <= length; i += Group) {
        std::uint64_t words[4];
        std::memcpy(words, data + i, sizeof words);
        for (const std::uint64_t w : words) {
            const std::uint64_t before = (w << 8) | previous;
            previous = w >> 56;
            // Byte-wise w - before, no borrow crossing from one byte into the next.
            const std::uint64_t step = ((w | High) - (before & ~High)) ^ ((w ^ ~before) & High);
            ++table[0][step & 255];
            ++table[1][(step >> 8) & 255];
            ++table[2][(step >> 16) & 255];
            ++table[3][(step >> 24) & 255];
            ++table[0][(step >> 32) & 255];
            ++table[1][(step >> 40) & 255];
            ++table[2][(step >> 48) & 255];
            ++table[3][step >> 56];
        }
        if constexpr (Hashing) {
            hasher.Add(words);
            if ((i + Group) % PieceFinder::PieceBytes == 0) {
                *hashes++ = hasher.Finish();
                hasher = PieceFinder::Hasher();
            }
        }
    }
    for (; i < length; ++i) {
        ++table[0][static_cast<unsigned char>(data[i] - data[i - 1])];
    }
    SumTables(table, counts);
    --counts[0];
}

// A count can only grow as more bytes are counted: a value already seen more often than
// length bytes would hold it on average adds at least its excess so far to the chi-square
// of all length bytes. So this bound on counts of a prefix never exceeds the chi-square of
// the whole, and a block whose bound already reaches the limit is not random, exactly.
double ChiSquareAtLeast(const std::uint32_t* counts, std::size_t length) {
    const double expected = double(length) / 256.0;
    double sum = 0;
    for (int i = 0; i < 256; ++i) {
        const double d = std::max(double(counts[i]) - expected, 0.0);
        sum += d * d;
    }
    return sum / expected;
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

// The kind, and the piece hashes when hashes is not null and the steps had to be counted
// (hashed then true).
BlockKind Tell(const unsigned char* data, std::size_t length, std::uint8_t& value,
               std::uint64_t* hashes, bool& hashed) {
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
    // (most of what is not random) cost one pass, and most of them only a quarter of one:
    // the counts of the first quarter already prove them far from random.
    std::uint32_t table[4][256] = {};
    std::uint32_t bytes[256];
    const std::size_t quarter = length >= 2 * SmallestRandom ? (length / 4) & ~std::size_t(3) : 0;
    if (quarter > 0) {
        CountBytes(data, quarter, table);
        SumTables(table, bytes);
        if (ChiSquareAtLeast(bytes, length) >= RandomBound) {
            return BlockKind::Other;
        }
    }
    CountBytes(data + quarter, length - quarter, table);
    SumTables(table, bytes);
    if (ChiSquare(bytes, length) >= RandomBound) {
        return BlockKind::Other;
    }
    std::uint32_t steps[256];
    if (hashes) {
        CountSteps<true>(data, length, steps, hashes);
        hashed = true;
    } else {
        CountSteps<false>(data, length, steps, nullptr);
    }
    return ChiSquare(steps, length - 1) < RandomBound ? BlockKind::Random : BlockKind::Other;
}

} // namespace

BlockKind BlockClassifier::Classify(const unsigned char* data, std::size_t length,
                                    std::uint8_t& value) {
    return Classify(data, length, value, nullptr);
}

BlockKind BlockClassifier::Classify(const unsigned char* data, std::size_t length,
                                    std::uint8_t& value, std::uint64_t* pieceHashes) {
    bool hashed = false;
    const BlockKind kind = Tell(data, length, value, pieceHashes, hashed);
    if (pieceHashes && !hashed && kind != BlockKind::Zeros && kind != BlockKind::OneByte) {
        for (std::size_t at = 0; at + PieceFinder::PieceBytes <= length;
             at += PieceFinder::PieceBytes) {
            *pieceHashes++ = PieceFinder::Hash(data + at);
        }
    }
    return kind;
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
