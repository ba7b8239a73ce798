// What a stretch of free space holds, block by block: zeros, one repeated byte, data that
// looks random (what a random pass leaves, and what encrypted or compressed data looks like
// too), or anything else - where old data may still be. Blocks are classified as the device
// hands them over and kept as runs of one kind, in device order, so that a range that
// turns out to have changed meanwhile can be taken out again afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum class BlockKind : std::uint8_t { Zeros, OneByte, Random, Other, Unreadable };

struct BlockRun {
    std::uint64_t offset = 0; // bytes from the start of the device
    std::uint64_t length = 0;
    BlockKind kind = BlockKind::Other;
    std::uint8_t value = 0; // the byte of a OneByte run
};

class BlockClassifier {
public:
    // Bytes classified as one; a shorter last piece of a chunk is classified on its own.
    static constexpr std::size_t UnitBytes = 4096;

    // The kind of length bytes (value set for OneByte). Random: every byte value and every
    // difference between neighbouring bytes about equally frequent (chi-square), which
    // patterns that merely cycle through all values are not. Safe from any thread.
    static BlockKind Classify(const unsigned char* data, std::size_t length, std::uint8_t& value);
    // Classifies the bytes read at offset, unit by unit, on this thread; each call starts
    // after the last one (offsets increase). Neighbouring units of one kind (and byte)
    // share a run.
    void Add(std::uint64_t offset, const unsigned char* data, std::size_t length);
    // Records length bytes at offset already classified (by Classify, possibly on another
    // thread) as kind; offsets increase from call to call, as for Add.
    void Append(std::uint64_t offset, std::uint64_t length, BlockKind kind, std::uint8_t value);
    // Bytes that could not be read.
    void AddUnreadable(std::uint64_t offset, std::uint64_t length);

    const std::vector<BlockRun>& Runs() const { return runs_; }

private:
    std::vector<BlockRun> runs_;
};
