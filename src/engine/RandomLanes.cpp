/*
 * Fills byte buffers from the 32-bit generator, giving whole rounds to a vector or portable kernel
 * and drawing the leftover bytes one by one. CurrentKernel holds the choice: it is set to
 * BestKernel on first use and can be changed with SelectRandomFillKernel. KernelFunction maps that
 * choice to a function. Each kernel returns how many bytes it wrote, and RandomLanesFill jumps the
 * seed by that many steps, so the scalar tail continues the same sequence.
 */
#include "engine/RandomLanes.h"

#include "engine/RandomLanesKernel.h"

#include <atomic>

// The vector kernels live in units of their own, each compiled for its instruction set;
// this unit stays plain x86-64 and chooses among them at run time.

namespace {

using Kernel = std::size_t (*)(std::uint32_t seed, std::uint8_t* out, std::size_t count,
                               std::uint8_t low, std::uint32_t range);

// ---- portable: independent scalar lanes, so the multiplies overlap ----

constexpr std::size_t PortableLanes = 32;

// Keeps 32 scalar lanes, where lane i starts i+1 steps after seed. Each round writes 32 bytes and
// moves every lane on by 32 steps.
template <bool FullRange>
std::size_t FillPortable(std::uint32_t seed, std::uint8_t* out, std::size_t count, std::uint8_t low,
                         std::uint32_t range) {
    const std::size_t rounds = count / PortableLanes;
    // With fewer than 32 bytes it writes nothing, and the caller draws them all.
    if (rounds == 0) {
        return 0;
    }
    std::uint32_t lanes[PortableLanes];
    StartLanes(seed, lanes, PortableLanes);
    constexpr Affine round = Steps(PortableLanes);
    for (std::size_t r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < PortableLanes; ++i) {
            const std::uint32_t x = lanes[i];
            const std::uint32_t drawn =
                FullRange ? x >> 24 : static_cast<std::uint32_t>((std::uint64_t{x} * range) >> 32);
            out[i] = static_cast<std::uint8_t>(low + drawn);
            lanes[i] = round(x);
        }
        out += PortableLanes;
    }
    // For a count of 100, three rounds write 96 bytes, and the caller draws the last 4.
    return rounds * PortableLanes;
}

std::size_t KernelPortable(std::uint32_t seed, std::uint8_t* out, std::size_t count,
                           std::uint8_t low, std::uint32_t range) {
    return range == 256 ? FillPortable<true>(seed, out, count, low, range)
                        : FillPortable<false>(seed, out, count, low, range);
}

// ---- selection ----

TRandomFillKernel BestKernel() {
    if (RandomFillKernelAvailable(TRandomFillKernel::Avx512)) {
        return TRandomFillKernel::Avx512;
    }
    if (RandomFillKernelAvailable(TRandomFillKernel::Avx2)) {
        return TRandomFillKernel::Avx2;
    }
    return TRandomFillKernel::Portable;
}

std::atomic<TRandomFillKernel>& CurrentKernel() {
    // A function-local static is set up once, thread-safely, on its first call, so the processor
    // is first queried when a kernel is first needed.
    static std::atomic<TRandomFillKernel> current{BestKernel()};
    return current;
}

Kernel KernelFunction(TRandomFillKernel kernel) {
    switch (kernel) {
    case TRandomFillKernel::Avx512:
        return RandomLanesKernelAvx512;
    case TRandomFillKernel::Avx2:
        return RandomLanesKernelAvx2;
    default:
        return KernelPortable;
    }
}

} // namespace

bool RandomFillKernelAvailable(TRandomFillKernel kernel) {
    __builtin_cpu_init(); // the answer may be wanted before libgcc's own constructor ran
    switch (kernel) {
    case TRandomFillKernel::Avx512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    case TRandomFillKernel::Avx2:
        return __builtin_cpu_supports("avx2");
    default:
        return true;
    }
}

bool SelectRandomFillKernel(TRandomFillKernel kernel) {
    if (kernel == TRandomFillKernel::Auto) {
        // Auto is resolved before it is stored, so the stored value is never Auto.
        kernel = BestKernel();
    }
    if (!RandomFillKernelAvailable(kernel)) {
        return false;
    }
    CurrentKernel().store(kernel);
    return true;
}

TRandomFillKernel ActiveRandomFillKernel() {
    return CurrentKernel().load();
}

const char* RandomFillKernelName(TRandomFillKernel kernel) {
    switch (kernel) {
    case TRandomFillKernel::Auto:
        return "auto";
    case TRandomFillKernel::Portable:
        return "portable";
    case TRandomFillKernel::Avx2:
        return "avx2";
    case TRandomFillKernel::Avx512:
        return "avx512";
    }
    return "?";
}

std::uint32_t RandomJump(std::uint32_t seed, std::uint64_t steps) {
    // Steps composes the step map by squaring, so a jump of n steps takes about log2(n)
    // compositions.
    return Steps(steps)(seed);
}

void RandomLanesFill(std::uint32_t& seed, std::uint8_t* out, std::size_t count, std::uint8_t low,
                     std::uint32_t range) {
    std::size_t done = 0;
    // The kernels pack values of 0..255; wider (wrapped) ranges only arise from a high
    // bound below the low one and are drawn one by one.
    if (range >= 1 && range <= 256) {
        // A range of 0 or one above 256 skips the kernels; with 0, every byte comes out as low.
        done = KernelFunction(ActiveRandomFillKernel())(seed, out, count, low, range);
        // For example, if the kernel wrote 96 bytes, seed becomes x_96 and the tail draws from
        // x_97 onward.
        seed = RandomJump(seed, done);
    }
    std::uint32_t x = seed;
    for (std::size_t i = done; i < count; ++i) {
        // The state moves on before it is used, so byte j takes x_{j+1}, the same value the lanes
        // give.
        x = x * Multiplier + 1u;
        out[i] = static_cast<std::uint8_t>(low + ((std::uint64_t{x} * range) >> 32));
    }
    seed = x;
}
