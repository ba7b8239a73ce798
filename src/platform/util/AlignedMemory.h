// A memory block aligned for direct (O_DIRECT) transfers, with a test seam that makes
// large allocations run out of memory.
#pragma once

#include <cstddef>

class AlignedMemory {
public:
    static constexpr std::size_t Alignment = 4096;
    // Blocks of at least this many bytes start on a huge-page boundary, take whole huge
    // pages and ask the system to back them with huge pages.
    static constexpr std::size_t HugeAlignment = std::size_t(2) << 20;

    // Throws std::bad_alloc when the memory cannot be had (or the test limit forbids it).
    explicit AlignedMemory(std::size_t size);
    ~AlignedMemory();
    AlignedMemory(const AlignedMemory&) = delete;
    AlignedMemory& operator=(const AlignedMemory&) = delete;

    unsigned char* Data() const { return data_; }
    std::size_t Size() const { return size_; }

    // Tests: every allocation of more than maxBytes throws std::bad_alloc; 0 lifts the
    // limit.
    static void SetFailAbove(std::size_t maxBytes);

private:
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

// Sets the allocation limit for a scope (tests).
class ScopedAllocationLimit {
public:
    explicit ScopedAllocationLimit(std::size_t maxBytes) { AlignedMemory::SetFailAbove(maxBytes); }
    ~ScopedAllocationLimit() { AlignedMemory::SetFailAbove(0); }
    ScopedAllocationLimit(const ScopedAllocationLimit&) = delete;
    ScopedAllocationLimit& operator=(const ScopedAllocationLimit&) = delete;
};
