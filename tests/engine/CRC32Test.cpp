/*
 * Checks the CRC-32 routines that keep their running value in a 64-bit accumulator. It compares
 * the lookup table with the reflected polynomial worked out bit by bit, checks known check values
 * and the init and final steps, and checks that the wide CRCUpdate and the one-byte-at-a-time
 * CRCUpdateBytewise agree on any data and any split. Every checksum is CRCInit, then one or more
 * update calls, then CRCFinal. The tests show the high 32 bits stay zero until CRCFinal, which
 * sets them all to ones.
 */
#include "engine/CRC32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using UpdateFn = void (*)(const void*, int, std::uint64_t&);

// Pairs a readable name, used by SCOPED_TRACE, with an update function, so each check runs once
// for both forms.
struct Variant {
    const char* name;
    UpdateFn update;
};

const Variant Variants[] = {{"CRCUpdate", CRCUpdate}, {"CRCUpdateBytewise", CRCUpdateBytewise}};

// Runs one whole checksum over a single buffer: init, one update, final.
std::uint64_t Checksum(UpdateFn update, const void* data, int count) {
    std::uint64_t crc;
    CRCInit(crc);
    update(data, count, crc);
    CRCFinal(crc);
    return crc;
}

// Draws the bytes from a fixed seed, so a failing length can be reproduced; only the low byte of
// each 32-bit draw is kept.
std::vector<std::uint8_t> RandomBytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> bytes(count);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(gen());
    }
    return bytes;
}

TEST(CRC32, TableIsTheReflectedIeeeTableZeroExtended) {
    EXPECT_EQ(CRC32Table[0], 0u);
    EXPECT_EQ(CRC32Table[1], 0x0000000077073096ULL);
    EXPECT_EQ(CRC32Table[255], 0x000000002D02EF8DULL);
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            // One step per bit: shift right, and xor in the reflected polynomial when the bit
            // shifted out was set. Eight steps give the table entry for byte i.
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        EXPECT_EQ(CRC32Table[i], std::uint64_t{c}) << "entry " << i;
    }
}

TEST(CRC32, CheckValuesCarryOnesInTheHighHalf) {
    for (const Variant& v : Variants) {
        SCOPED_TRACE(v.name);
        // 0xCBF43926 is the standard CRC-32 check value for "123456789". With no input the running
        // value stays 0xFFFFFFFF, and the final complement leaves zero in the low half. A negative
        // count is treated the same as zero.
        EXPECT_EQ(Checksum(v.update, "123456789", 9), 0xFFFFFFFFCBF43926ULL);
        EXPECT_EQ(Checksum(v.update, "", 0), 0xFFFFFFFF00000000ULL);
        EXPECT_EQ(Checksum(v.update, "123456789", -5), 0xFFFFFFFF00000000ULL);
    }
}

TEST(CRC32, InitAndFinal) {
    std::uint64_t crc = 0x1234;
    CRCInit(crc);
    // The old contents are overwritten, and only the low half is set.
    EXPECT_EQ(crc, 0x00000000FFFFFFFFULL);
    crc = 0x00000000340BC6D9ULL; // the running value after "123456789"
    // CRCFinal both returns the result and stores it in its argument: 0x340BC6D9 xor 0xFFFFFFFF =
    // 0xCBF43926, and the high half becomes ones, so the signed return value is negative.
    EXPECT_EQ(CRCFinal(crc), static_cast<std::int64_t>(0xFFFFFFFFCBF43926ULL));
    EXPECT_EQ(crc, 0xFFFFFFFFCBF43926ULL);
}

TEST(CRC32, WideUpdateMatchesTheTableOverRandomData) {
    // The lengths sit just below, at and just above powers of two, up to 262147, so whole blocks
    // and leftover tails of many sizes both occur.
    for (std::size_t length : {1u, 2u, 3u, 7u, 15u, 16u, 17u, 63u, 64u, 255u, 256u, 1023u, 4097u,
                               65535u, 262144u, 262147u}) {
        const auto data = RandomBytes(length, static_cast<std::uint32_t>(length));
        const int n = static_cast<int>(length);
        std::uint64_t wide, narrow;
        CRCInit(wide);
        CRCInit(narrow);
        // Start from a running value other than the initial one, as a second block would.
        CRCUpdate("prefix", 6, wide);
        CRCUpdateBytewise("prefix", 6, narrow);
        CRCUpdate(data.data(), n, wide);
        CRCUpdateBytewise(data.data(), n, narrow);
        EXPECT_EQ(wide, narrow) << "length " << length;
        EXPECT_EQ(wide >> 32, 0u) << "the high half stays zero until CRCFinal";
    }
}

TEST(CRC32, SplittingTheDataDoesNotChangeTheResult) {
    const auto data = RandomBytes(100003, 7);
    const int n = static_cast<int>(data.size());
    const std::uint64_t whole = Checksum(CRCUpdateBytewise, data.data(), n);
    std::mt19937 gen(11);
    // The last variant alternates the two forms chunk by chunk: they share one accumulator.
    for (int variant = 0; variant < 3; ++variant) {
        // The chunk size can be zero when gen() % 9000 is 0, so an empty update must leave the
        // accumulator unchanged. The inner loop ends once pos reaches n.
        for (int trial = 0; trial < 10; ++trial) {
            std::uint64_t crc;
            CRCInit(crc);
            int pos = 0;
            for (int chunkNo = 0; pos < n; ++chunkNo) {
                const int chunk = std::min<int>(n - pos, static_cast<int>(gen() % 9000));
                const UpdateFn update =
                    variant < 2 ? Variants[variant].update : Variants[chunkNo % 2].update;
                update(data.data() + pos, chunk, crc);
                pos += chunk;
            }
            CRCFinal(crc);
            EXPECT_EQ(crc, whole) << "variant " << variant << " trial " << trial;
        }
    }
}

} // namespace
