// The AVX-512 random fill kernel: 8 registers of 16 lanes. This whole unit is compiled for
// AVX-512 F and BW (see the engine's build file); it is entered only through
// RandomLanesKernelAvx512.

// GCC 12's AVX-512 intrinsics pass an intentionally undefined vector as the unused merge
// source, which its flow analysis reports as maybe-uninitialized wherever they inline.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "engine/RandomLanesKernel.h"

#include <immintrin.h>

#if !defined(__AVX512F__) || !defined(__AVX512BW__)
#error "RandomLanesAvx512.cpp must be compiled for AVX-512 F and BW"
#endif

namespace {

struct Avx512 {
    using Vector = __m512i;
    static constexpr std::size_t Lanes = 16;

    static Vector Load(const std::uint32_t* aligned) { return _mm512_load_si512(aligned); }
    static Vector Repeat32(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
    static Vector Repeat8(std::uint8_t x) { return _mm512_set1_epi8(static_cast<char>(x)); }
    static Vector Top8(Vector x) { return _mm512_srli_epi32(x, 24); }
    // (x * range) >> 32 per 32-bit lane, exactly: vpmuludq on the even lanes and on the odd
    // lanes shifted down, then the high halves merged.
    static Vector HighProduct(Vector x, Vector range) {
        const __m512i even = _mm512_srli_epi64(_mm512_mul_epu32(x, range), 32);
        const __m512i odd = _mm512_mul_epu32(_mm512_srli_epi64(x, 32), range);
        return _mm512_mask_blend_epi32(0xAAAA, even, odd);
    }
    static Vector Step(Vector x, Vector mul, Vector add) {
        return _mm512_add_epi32(_mm512_mullo_epi32(x, mul), add);
    }
    // After the two packs each 128-bit lane k holds dwords a_k b_k c_k d_k (4 bytes each).
    static Vector PackOrder() {
        return _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    }
    // Four registers of values 0..255 to 4 * Lanes bytes in lane order, plus low (mod 256).
    static void Store(std::uint8_t* out, Vector a, Vector b, Vector c, Vector d, Vector low,
                      Vector order) {
        const __m512i words =
            _mm512_packus_epi16(_mm512_packus_epi32(a, b), _mm512_packus_epi32(c, d));
        const __m512i bytes = _mm512_permutexvar_epi32(order, words);
        _mm512_storeu_si512(out, _mm512_add_epi8(bytes, low));
    }
};

} // namespace

std::size_t RandomLanesKernelAvx512(std::uint32_t seed, std::uint8_t* out, std::size_t count,
                                    std::uint8_t low, std::uint32_t range) {
    return FillVectorsFor<Avx512>(seed, out, count, low, range);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
