#include "platform/util/AlignedMemory.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <sys/mman.h>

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
    std::size_t alignment = Alignment;
    if (rounded >= HugeAlignment) {
        // Whole huge pages: a transfer out of this block is then a few physically
        // contiguous runs, which the device takes as full-size requests whatever state
        // the machine's memory is in. Where the system has no huge page to give, the
        // advice does nothing and the block is ordinary pages.
        alignment = HugeAlignment;
        rounded = (rounded + HugeAlignment - 1) / HugeAlignment * HugeAlignment;
    }
    void* p = nullptr;
    if (posix_memalign(&p, alignment, rounded) != 0) {
        throw std::bad_alloc();
    }
    if (alignment == HugeAlignment) {
        (void)::madvise(p, rounded, MADV_HUGEPAGE);
    }
    data_ = static_cast<unsigned char*>(p);
}

AlignedMemory::~AlignedMemory() {
    std::free(data_);
}

void AlignedMemory::SetFailAbove(std::size_t maxBytes) {
    failAbove.store(maxBytes);
}
