#include "engine/RandomLanes.h"

#include <atomic>
#include <immintrin.h>

// The SIMD kernels are compiled for their instruction sets function by function, so the
// rest of the program stays plain x86-64 and the choice is made at run time.
#define VOIDMARK_TARGET_AVX2 __attribute__((target("avx2")))
#define VOIDMARK_TARGET_AVX512 __attribute__((target("avx512f,avx512bw")))

namespace {

constexpr std::uint32_t Multiplier = 134775813u; // 0x08088405

// x -> Mul * x + Add (mod 2^32): one generator step, or any number of them composed.
struct Affine {
    std::uint32_t Mul = 1;
    std::uint32_t Add = 0;
    constexpr std::uint32_t operator()(std::uint32_t x) const { return Mul * x + Add; }
};

// `second` applied after `first`.
constexpr Affine Then(Affine first, Affine second) {
    return {second.Mul * first.Mul, second.Mul * first.Add + second.Add};
}

constexpr Affine Steps(std::uint64_t steps) {
    Affine result;                // identity
    Affine power{Multiplier, 1u}; // one step
    while (steps != 0) {
        if (steps & 1u) {
            result = Then(result, power);
        }
        power = Then(power, power);
        steps >>= 1;
    }
    return result;
}

static_assert(Steps(1).Mul == Multiplier && Steps(1).Add == 1u);
static_assert(Steps(2)(0u) == Multiplier + 1u);

// A kernel fills whole rounds of its lane count and returns how many bytes it wrote; the
// caller moves the seed on by that many steps and draws the rest one by one.
using Kernel = std::size_t (*)(std::uint32_t seed, std::uint8_t* out, std::size_t count,
                               std::uint8_t low, std::uint32_t range);

// Lane i := the state i+1 steps after seed.
void StartLanes(std::uint32_t seed, std::uint32_t* lanes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        seed = seed * Multiplier + 1u;
        lanes[i] = seed;
    }
}

// ---- portable: independent scalar lanes, so the multiplies overlap ----

constexpr std::size_t PortableLanes = 32;

template <bool FullRange>
std::size_t FillPortable(std::uint32_t seed, std::uint8_t* out, std::size_t count, std::uint8_t low,
                         std::uint32_t range) {
    const std::size_t rounds = count / PortableLanes;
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
    return rounds * PortableLanes;
}

std::size_t KernelPortable(std::uint32_t seed, std::uint8_t* out, std::size_t count,
                           std::uint8_t low, std::uint32_t range) {
    return range == 256 ? FillPortable<true>(seed, out, count, low, range)
                        : FillPortable<false>(seed, out, count, low, range);
}

// ---- AVX2: 8 registers of 8 lanes ----

constexpr std::size_t Avx2Lanes = 64;

// (x * range) >> 32 per 32-bit lane, exactly: vpmuludq on the even lanes and on the odd
// lanes shifted down, then the high halves merged.
VOIDMARK_TARGET_AVX2 inline __m256i HighProduct256(__m256i x, __m256i range) {
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(x, range), 32);
    const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(x, 32), range);
    return _mm256_blend_epi32(even, odd, 0xAA);
}

// Four registers of values 0..255 to 32 bytes in lane order, plus low (mod 256).
VOIDMARK_TARGET_AVX2 inline void Store32(std::uint8_t* out, __m256i a, __m256i b, __m256i c,
                                         __m256i d, __m256i low, __m256i order) {
    const __m256i words = _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
    const __m256i bytes = _mm256_permutevar8x32_epi32(words, order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_add_epi8(bytes, low));
}

template <bool FullRange>
VOIDMARK_TARGET_AVX2 std::size_t FillAvx2(std::uint32_t seed, std::uint8_t* out, std::size_t count,
                                          std::uint8_t low, std::uint32_t range) {
    const std::size_t rounds = count / Avx2Lanes;
    if (rounds == 0) {
        return 0;
    }
    alignas(32) std::uint32_t start[Avx2Lanes];
    StartLanes(seed, start, Avx2Lanes);
    __m256i s[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        s[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(start + 8 * k));
    }
    constexpr Affine round = Steps(Avx2Lanes);
    const __m256i mul = _mm256_set1_epi32(static_cast<int>(round.Mul));
    const __m256i add = _mm256_set1_epi32(static_cast<int>(round.Add));
    const __m256i rangeV = _mm256_set1_epi32(static_cast<int>(range));
    const __m256i lowV = _mm256_set1_epi8(static_cast<char>(low));
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (std::size_t r = 0; r < rounds; ++r) {
        __m256i h[8];
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            h[k] = FullRange ? _mm256_srli_epi32(s[k], 24) : HighProduct256(s[k], rangeV);
            s[k] = _mm256_add_epi32(_mm256_mullo_epi32(s[k], mul), add);
        }
        Store32(out, h[0], h[1], h[2], h[3], lowV, order);
        Store32(out + 32, h[4], h[5], h[6], h[7], lowV, order);
        out += Avx2Lanes;
    }
    return rounds * Avx2Lanes;
}

VOIDMARK_TARGET_AVX2 std::size_t KernelAvx2(std::uint32_t seed, std::uint8_t* out,
                                            std::size_t count, std::uint8_t low,
                                            std::uint32_t range) {
    return range == 256 ? FillAvx2<true>(seed, out, count, low, range)
                        : FillAvx2<false>(seed, out, count, low, range);
}

// ---- AVX-512: 8 registers of 16 lanes ----

// GCC 12's AVX-512 intrinsics pass an intentionally undefined vector as the unused merge
// source, which its flow analysis reports as maybe-uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

constexpr std::size_t Avx512Lanes = 128;

VOIDMARK_TARGET_AVX512 inline __m512i HighProduct512(__m512i x, __m512i range) {
    const __m512i even = _mm512_srli_epi64(_mm512_mul_epu32(x, range), 32);
    const __m512i odd = _mm512_mul_epu32(_mm512_srli_epi64(x, 32), range);
    return _mm512_mask_blend_epi32(0xAAAA, even, odd);
}

// Four registers of values 0..255 to 64 bytes in lane order, plus low (mod 256).
VOIDMARK_TARGET_AVX512 inline void Store64(std::uint8_t* out, __m512i a, __m512i b, __m512i c,
                                           __m512i d, __m512i low, __m512i order) {
    const __m512i words = _mm512_packus_epi16(_mm512_packus_epi32(a, b), _mm512_packus_epi32(c, d));
    const __m512i bytes = _mm512_permutexvar_epi32(order, words);
    _mm512_storeu_si512(out, _mm512_add_epi8(bytes, low));
}

template <bool FullRange>
VOIDMARK_TARGET_AVX512 std::size_t FillAvx512(std::uint32_t seed, std::uint8_t* out,
                                              std::size_t count, std::uint8_t low,
                                              std::uint32_t range) {
    const std::size_t rounds = count / Avx512Lanes;
    if (rounds == 0) {
        return 0;
    }
    alignas(64) std::uint32_t start[Avx512Lanes];
    StartLanes(seed, start, Avx512Lanes);
    __m512i s[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        s[k] = _mm512_load_si512(start + 16 * k);
    }
    constexpr Affine round = Steps(Avx512Lanes);
    const __m512i mul = _mm512_set1_epi32(static_cast<int>(round.Mul));
    const __m512i add = _mm512_set1_epi32(static_cast<int>(round.Add));
    const __m512i rangeV = _mm512_set1_epi32(static_cast<int>(range));
    const __m512i lowV = _mm512_set1_epi8(static_cast<char>(low));
    // After the two packs each 128-bit lane k holds dwords a_k b_k c_k d_k (4 bytes each).
    const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    for (std::size_t r = 0; r < rounds; ++r) {
        __m512i h[8];
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            h[k] = FullRange ? _mm512_srli_epi32(s[k], 24) : HighProduct512(s[k], rangeV);
            s[k] = _mm512_add_epi32(_mm512_mullo_epi32(s[k], mul), add);
        }
        Store64(out, h[0], h[1], h[2], h[3], lowV, order);
        Store64(out + 64, h[4], h[5], h[6], h[7], lowV, order);
        out += Avx512Lanes;
    }
    return rounds * Avx512Lanes;
}

VOIDMARK_TARGET_AVX512 std::size_t KernelAvx512(std::uint32_t seed, std::uint8_t* out,
                                                std::size_t count, std::uint8_t low,
                                                std::uint32_t range) {
    return range == 256 ? FillAvx512<true>(seed, out, count, low, range)
                        : FillAvx512<false>(seed, out, count, low, range);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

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
    static std::atomic<TRandomFillKernel> current{BestKernel()};
    return current;
}

Kernel KernelFunction(TRandomFillKernel kernel) {
    switch (kernel) {
    case TRandomFillKernel::Avx512:
        return KernelAvx512;
    case TRandomFillKernel::Avx2:
        return KernelAvx2;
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
    return Steps(steps)(seed);
}

void RandomLanesFill(std::uint32_t& seed, std::uint8_t* out, std::size_t count, std::uint8_t low,
                     std::uint32_t range) {
    std::size_t done = 0;
    // The kernels pack values of 0..255; wider (wrapped) ranges only arise from a high
    // bound below the low one and are drawn one by one.
    if (range >= 1 && range <= 256) {
        done = KernelFunction(ActiveRandomFillKernel())(seed, out, count, low, range);
        seed = RandomJump(seed, done);
    }
    std::uint32_t x = seed;
    for (std::size_t i = done; i < count; ++i) {
        x = x * Multiplier + 1u;
        out[i] = static_cast<std::uint8_t>(low + ((std::uint64_t{x} * range) >> 32));
    }
    seed = x;
}
