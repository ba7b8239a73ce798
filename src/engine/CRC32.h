// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320) carried in a 64-bit accumulator:
// the high half stays zero until CRCFinal inverts all 64 bits.
#pragma once

#include <cstdint>

extern const std::uint64_t CRC32Table[256];

void CRCInit(std::uint64_t& crc);
// Same result as one table look-up per byte, computed with wide instructions.
void CRCUpdate(const void* buffer, int count, std::uint64_t& crc);
// The definition itself: one table look-up per byte (reference and tests).
void CRCUpdateBytewise(const void* buffer, int count, std::uint64_t& crc);
std::int64_t CRCFinal(std::uint64_t& crc);
