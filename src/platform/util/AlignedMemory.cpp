#include "platform/util/AlignedMemory.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> failAbove{0};
}

AlignedMemory::AlignedMemory(std::size_t size) : size_(size) {
    const std::size_t limit = failAbove.load();
    if (limit != 0 && size > limit) {
        throw std::bad_alloc();
    }
    // Whole alignment units, so a direct transfer may also use the block's tail.
    std::size_t rounded = (size + Alignment - 1) / Alignment * Alignment;
    if (rounded == 0) {
        rounded = Alignment;
    }
    void* p = nullptr;
    if (posix_memalign(&p, Alignment, rounded) != 0) {
        throw std::bad_alloc();
    }
    data_ = static_cast<unsigned char*>(p);
}

AlignedMemory::~AlignedMemory() {
    std::free(data_);
}

void AlignedMemory::SetFailAbove(std::size_t maxBytes) {
    failAbove.store(maxBytes);
}
