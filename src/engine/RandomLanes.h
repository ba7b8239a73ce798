// Random fills many generator steps at a time. The generator x := x * 134775813 + 1
// (mod 2^32) is an affine map, so any number of steps is one multiply and one add:
// lane i of a vector holds the state i+1 steps ahead, and every round moves all lanes
// on by the lane count. Output is byte-identical to drawing one value per byte.
#pragma once

#include <cstddef>
#include <cstdint>

enum class TRandomFillKernel { Auto, Portable, Avx2, Avx512 };

// Whether the kernel can run on this processor; Auto and Portable always can.
bool RandomFillKernelAvailable(TRandomFillKernel kernel);
// Chooses the kernel that RandomLanesFill uses (tests and benchmarks); Auto picks the
// widest one the processor supports, which is also the choice at start. An unavailable
// kernel is refused (false) and the choice is left as it was.
bool SelectRandomFillKernel(TRandomFillKernel kernel);
// The kernel in use (never Auto).
TRandomFillKernel ActiveRandomFillKernel();
const char* RandomFillKernelName(TRandomFillKernel kernel);

// The state after `steps` generator steps from seed.
std::uint32_t RandomJump(std::uint32_t seed, std::uint64_t steps);

// Writes count bytes, byte j being low + ((x_{j+1} * range) >> 32) kept to 8 bits, where
// x_0 = seed and x_{k+1} = x_k * 134775813 + 1; leaves seed = x_count. Any range is
// accepted (range is taken as unsigned 32-bit); 1..256 take the fast path.
void RandomLanesFill(std::uint32_t& seed, std::uint8_t* out, std::size_t count, std::uint8_t low,
                     std::uint32_t range);
