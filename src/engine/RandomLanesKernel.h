// The lane arithmetic shared by the random fill kernels, and the entry points of the
// kernels built for wider instruction sets. Private to the engine's random fill.
//
// Each vector kernel is a translation unit of its own, compiled as a whole for its
// instruction set, so every vector value stays inside code built for that set: only
// scalars cross into or out of a kernel, and no call inside one passes vectors under a
// different calling convention, whatever the optimisation level inlines. The entry points
// may run only where RandomFillKernelAvailable says so.
//
// Everything defined here has internal linkage on purpose: each kernel's unit compiles it
// for its own instruction set, and a shared (inline, merged-by-the-linker) copy could hand
// code built for a wide set to the plain program.
#pragma once

#include <cstddef>
#include <cstdint>

// A kernel fills whole rounds of its lane count and returns how many bytes it wrote; the
// caller moves the seed on by that many steps and draws the rest one by one. range is
// 1..256; bytes are low + ((x * range) >> 32) as RandomLanesFill states.
std::size_t RandomLanesKernelAvx2(std::uint32_t seed, std::uint8_t* out, std::size_t count,
                                  std::uint8_t low, std::uint32_t range);
std::size_t RandomLanesKernelAvx512(std::uint32_t seed, std::uint8_t* out, std::size_t count,
                                    std::uint8_t low, std::uint32_t range);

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

// Lane i := the state i+1 steps after seed.
inline void StartLanes(std::uint32_t seed, std::uint32_t* lanes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        seed = seed * Multiplier + 1u;
        lanes[i] = seed;
    }
}

// Eight registers of Isa::Lanes lanes; each round stores them as two runs of four. Isa
// supplies the vector operations; it and this template are only ever instantiated inside
// the unit built for Isa's instruction set.
template <typename Isa, bool FullRange>
std::size_t FillVectors(std::uint32_t seed, std::uint8_t* out, std::size_t count, std::uint8_t low,
                        std::uint32_t range) {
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

template <typename Isa>
std::size_t FillVectorsFor(std::uint32_t seed, std::uint8_t* out, std::size_t count,
                           std::uint8_t low, std::uint32_t range) {
    return range == 256 ? FillVectors<Isa, true>(seed, out, count, low, range)
                        : FillVectors<Isa, false>(seed, out, count, low, range);
}

} // namespace
