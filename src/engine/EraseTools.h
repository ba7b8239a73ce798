// The program-wide random generator, buffer fills, unique temporary names and the
// 64-by-32-bit division used for block and part counts.
#pragma once

#include <cstdint>
#include <string>

// The generator's state: 0 until first seeded.
extern std::uint32_t RandomSeed;

// Seeds from the time of day in UTC, in milliseconds since midnight.
void SeedRandom();
// RandomSeed := RandomSeed * 134775813 + 1; returns the high 32 bits of RandomSeed * range.
int RandomBelow(int range);

// Value (as unsigned) div / mod divisor; the quotient fits in 32 bits, divisor != 0.
// Outside that contract: a wider quotient is truncated to 32 bits, a zero divisor gives 0.
std::uint32_t DivInt64(std::int64_t& value, std::uint32_t divisor);
std::uint32_t ModInt64(std::int64_t& value, std::uint32_t divisor);

// prefix + 8 upper-case hex digits + suffix that names no existing file or folder.
std::string MakeUniqueRandomName(const std::string& prefix, const std::string& suffix);

// count bytes, each low + RandomBelow(high - low + 1); byte-identical to drawing one by
// one, but many generator steps are computed at once.
void RandomFill(void* buffer, int count, std::uint8_t low, std::uint8_t high);
// The one-draw-per-byte definition (reference and tests).
void RandomFillBytewise(void* buffer, int count, std::uint8_t low, std::uint8_t high);
// Repeats pattern (up to its first zero byte, length L) over size bytes. The last
// size mod L bytes continue the pattern when L <= 3 and are spaces (0x20) when L >= 4.
// A pattern with nothing to repeat (L = 0, or null) fills the bytes with zeros.
void PatternFill(void* dest, int size, const char* pattern);
