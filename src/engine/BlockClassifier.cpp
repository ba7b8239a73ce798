#include "engine/BlockClassifier.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>

namespace {

// Chi-square of 256 byte counts (255 degrees of freedom: mean 255, deviation 22.6): data
// from a good generator stays below this bound except about once in 10^9 blocks.
constexpr double RandomBound = 420.0;
// Below this many bytes the counts say too little: nothing is called random.
constexpr std::size_t SmallestRandom = 1024;

bool AllOneByte(const unsigned char* data, std::size_t length) {
    const unsigned char first = data[0];
    std::uint64_t word = 0x0101010101010101ull * first;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, data + i, 8);
        if (w != word) {
            return false;
        }
    }
    for (; i < length; ++i) {
        if (data[i] != first) {
            return false;
        }
    }
    return true;
}

// How often each byte value occurs. Four tables, summed at the end: runs of one value
// (common in old files) would otherwise make every count wait for the one before.
void CountBytes(const unsigned char* data, std::size_t length, std::uint32_t* counts) {
    std::uint32_t table[4][256] = {};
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
    for (int v = 0; v < 256; ++v) {
        counts[v] = table[0][v] + table[1][v] + table[2][v] + table[3][v];
    }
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
    // (most of what is not random) cost one pass.
    std::uint32_t bytes[256];
    CountBytes(data, length, bytes);
    if (ChiSquare(bytes, length) >= RandomBound) {
        return BlockKind::Other;
    }
    std::uint32_t steps[256];
    CountSteps(data, length, steps);
    return ChiSquare(steps, length - 1) < RandomBound ? BlockKind::Random : BlockKind::Other;
}

BlockClassifier::BlockClassifier() : workers_(std::thread::hardware_concurrency()) {}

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
    const std::size_t units = (length + UnitBytes - 1) / UnitBytes;
    if (kinds_.size() < units) {
        kinds_.resize(units);
        values_.resize(units);
    }
    auto classify = [&](std::size_t first, std::size_t last) {
        for (std::size_t u = first; u < last; ++u) {
            const std::size_t at = u * UnitBytes;
            kinds_[u] = Classify(data + at, std::min(UnitBytes, length - at), values_[u]);
        }
    };
    // Telling a unit's kind costs a pass or two over its bytes: with another core, it takes
    // half of a large chunk, so the classification keeps up with the device.
    const std::size_t half = units / 2;
    std::future<void> other;
    if (workers_ > 1 && length >= ParallelBytes) {
        try {
            other = std::async(std::launch::async, classify, half, units);
        } catch (const std::system_error&) {
            // No thread to be had: this one does it all.
        }
    }
    if (other.valid()) {
        classify(0, half);
        other.get();
    } else {
        classify(0, units);
    }
    for (std::size_t u = 0; u < units; ++u) {
        const std::size_t at = u * UnitBytes;
        Append(offset + at, std::min(UnitBytes, length - at), kinds_[u], values_[u]);
    }
}

void BlockClassifier::AddUnreadable(std::uint64_t offset, std::uint64_t length) {
    Append(offset, length, BlockKind::Unreadable, 0);
}
