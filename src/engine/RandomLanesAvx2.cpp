// The AVX2 random fill kernel: 8 registers of 8 lanes. This whole unit is compiled for
// AVX2 (see the engine's build file); it is entered only through RandomLanesKernelAvx2.
#include "engine/RandomLanesKernel.h"

#include <immintrin.h>

#ifndef __AVX2__
#error "RandomLanesAvx2.cpp must be compiled for AVX2"
#endif

namespace {

struct Avx2 {
    using Vector = __m256i;
    static constexpr std::size_t Lanes = 8;

    static Vector Load(const std::uint32_t* aligned) {
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(aligned));
    }
    static Vector Repeat32(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
    static Vector Repeat8(std::uint8_t x) { return _mm256_set1_epi8(static_cast<char>(x)); }
    static Vector Top8(Vector x) { return _mm256_srli_epi32(x, 24); }
    // (x * range) >> 32 per 32-bit lane, exactly: vpmuludq on the even lanes and on the odd
    // lanes shifted down, then the high halves merged.
    static Vector HighProduct(Vector x, Vector range) {
        const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(x, range), 32);
        const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(x, 32), range);
        return _mm256_blend_epi32(even, odd, 0xAA);
    }
    static Vector Step(Vector x, Vector mul, Vector add) {
        return _mm256_add_epi32(_mm256_mullo_epi32(x, mul), add);
    }
    // After the two packs each 128-bit lane k holds dwords a_k b_k c_k d_k (4 bytes each).
    static Vector PackOrder() { return _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7); }
    // Four registers of values 0..255 to 4 * Lanes bytes in lane order, plus low (mod 256).
    static void Store(std::uint8_t* out, Vector a, Vector b, Vector c, Vector d, Vector low,
                      Vector order) {
        const __m256i words =
            _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
        const __m256i bytes = _mm256_permutevar8x32_epi32(words, order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_add_epi8(bytes, low));
    }
};

} // namespace

std::size_t RandomLanesKernelAvx2(std::uint32_t seed, std::uint8_t* out, std::size_t count,
                                  std::uint8_t low, std::uint32_t range) {
    return FillVectorsFor<Avx2>(seed, out, count, low, range);
}
