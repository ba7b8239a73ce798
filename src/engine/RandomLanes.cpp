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

// ---- SIMD: 8 registers of 8 (AVX2) or 16 (AVX-512) lanes, one kernel for both ----

// GCC 12's AVX-512 intrinsics pass an intentionally undefined vector as the unused merge
// source, which its flow analysis reports as maybe-uninitialized. The ABI note concerns
// the kernel template on its own, which is never called as such (see FillVectors).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// The operations the kernel needs, per instruction set. Each is compiled for its own set
// and reaches the kernel only inlined into that set's entry point below.
struct Avx2 {
    using Vector = __m256i;
    static constexpr std::size_t Lanes = 8;

    VOIDMARK_TARGET_AVX2 static Vector Load(const std::uint32_t* aligned) {
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(aligned));
    }
    VOIDMARK_TARGET_AVX2 static Vector Repeat32(std::uint32_t x) {
        return _mm256_set1_epi32(static_cast<int>(x));
    }
    VOIDMARK_TARGET_AVX2 static Vector Repeat8(std::uint8_t x) {
        return _mm256_set1_epi8(static_cast<char>(x));
    }
    VOIDMARK_TARGET_AVX2 static Vector Top8(Vector x) { return _mm256_srli_epi32(x, 24); }
    // (x * range) >> 32 per 32-bit lane, exactly: vpmuludq on the even lanes and on the odd
    // lanes shifted down, then the high halves merged.
    VOIDMARK_TARGET_AVX2 static Vector HighProduct(Vector x, Vector range) {
        const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(x, range), 32);
        const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(x, 32), range);
        return _mm256_blend_epi32(even, odd, 0xAA);
    }
    VOIDMARK_TARGET_AVX2 static Vector Step(Vector x, Vector mul, Vector add) {
        return _mm256_add_epi32(_mm256_mullo_epi32(x, mul), add);
    }
    // After the two packs each 128-bit lane k holds dwords a_k b_k c_k d_k (4 bytes each).
    VOIDMARK_TARGET_AVX2 static Vector PackOrder() {
        return _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    }
    // Four registers of values 0..255 to 4 * Lanes bytes in lane order, plus low (mod 256).
    VOIDMARK_TARGET_AVX2 static void Store(std::uint8_t* out, Vector a, Vector b, Vector c,
                                           Vector d, Vector low, Vector order) {
        const __m256i words =
            _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
        const __m256i bytes = _mm256_permutevar8x32_epi32(words, order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_add_epi8(bytes, low));
    }
};

struct Avx512 {
    using Vector = __m512i;
    static constexpr std::size_t Lanes = 16;

    VOIDMARK_TARGET_AVX512 static Vector Load(const std::uint32_t* aligned) {
        return _mm512_load_si512(aligned);
    }
    VOIDMARK_TARGET_AVX512 static Vector Repeat32(std::uint32_t x) {
        return _mm512_set1_epi32(static_cast<int>(x));
    }
    VOIDMARK_TARGET_AVX512 static Vector Repeat8(std::uint8_t x) {
        return _mm512_set1_epi8(static_cast<char>(x));
    }
    VOIDMARK_TARGET_AVX512 static Vector Top8(Vector x) { return _mm512_srli_epi32(x, 24); }
    VOIDMARK_TARGET_AVX512 static Vector HighProduct(Vector x, Vector range) {
        const __m512i even = _mm512_srli_epi64(_mm512_mul_epu32(x, range), 32);
        const __m512i odd = _mm512_mul_epu32(_mm512_srli_epi64(x, 32), range);
        return _mm512_mask_blend_epi32(0xAAAA, even, odd);
    }
    VOIDMARK_TARGET_AVX512 static Vector Step(Vector x, Vector mul, Vector add) {
        return _mm512_add_epi32(_mm512_mullo_epi32(x, mul), add);
    }
    VOIDMARK_TARGET_AVX512 static Vector PackOrder() {
        return _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    }
    VOIDMARK_TARGET_AVX512 static void Store(std::uint8_t* out, Vector a, Vector b, Vector c,
                                             Vector d, Vector low, Vector order) {
        const __m512i words =
            _mm512_packus_epi16(_mm512_packus_epi32(a, b), _mm512_packus_epi32(c, d));
        const __m512i bytes = _mm512_permutexvar_epi32(order, words);
        _mm512_storeu_si512(out, _mm512_add_epi8(bytes, low));
    }
};

// Eight registers of Isa::Lanes lanes; each round stores them as two runs of four. Only
// ever inlined (flatten) into an entry point compiled for Isa, where its vectors live in
// registers; on its own it would pass them under the plain ABI, hence no such warning.
template <typename Isa, bool FullRange>
inline std::size_t FillVectors(std::uint32_t seed, std::uint8_t* out, std::size_t count,
                               std::uint8_t low, std::uint32_t range) {
    using Vector = typename Isa::Vector;
    constexpr std::size_t lanes = 8 * Isa::Lanes;
    const std::size_t rounds = count / lanes;
    if (rounds == 0) {
        return 0;
    }
    alignas(sizeof(Vector)) std::uint32_t start[lanes];
    StartLanes(seed, start, lanes);
    Vector s[8];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < 8; ++k) {
        s[k] = Isa::Load(start + Isa::Lanes * k);
    }
    constexpr Affine round = Steps(lanes);
    const Vector mul = Isa::Repeat32(round.Mul);
    const Vector add = Isa::Repeat32(round.Add);
    const Vector rangeV = Isa::Repeat32(range);
    const Vector lowV = Isa::Repeat8(low);
    const Vector order = Isa::PackOrder();
    for (std::size_t r = 0; r < rounds; ++r) {
        Vector h[8];
#pragma GCC unroll 8
        for (std::size_t k = 0; k < 8; ++k) {
            h[k] = FullRange ? Isa::Top8(s[k]) : Isa::HighProduct(s[k], rangeV);
            s[k] = Isa::Step(s[k], mul, add);
        }
        Isa::Store(out, h[0], h[1], h[2], h[3], lowV, order);
        Isa::Store(out + 4 * Isa::Lanes, h[4], h[5], h[6], h[7], lowV, order);
        out += lanes;
    }
    return rounds * lanes;
}

VOIDMARK_TARGET_AVX2 __attribute__((flatten)) std::size_t
KernelAvx2(std::uint32_t seed, std::uint8_t* out, std::size_t count, std::uint8_t low,
           std::uint32_t range) {
    return range == 256 ? FillVectors<Avx2, true>(seed, out, count, low, range)
                        : FillVectors<Avx2, false>(seed, out, count, low, range);
}

VOIDMARK_TARGET_AVX512 __attribute__((flatten)) std::size_t
KernelAvx512(std::uint32_t seed, std::uint8_t* out, std::size_t count, std::uint8_t low,
             std::uint32_t range) {
    return range == 256 ? FillVectors<Avx512, true>(seed, out, count, low, range)
                        : FillVectors<Avx512, false>(seed, out, count, low, range);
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
