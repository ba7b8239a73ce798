/*
 * Checks the fixed text each size formatter gives, from plain bytes up to the largest unit each
 * style reaches.
 */
#include "platform/util/SizeText.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(SizeText, EachFormShowsTheTextItAlwaysHas) {
    constexpr std::uint64_t KiB = 1024;
    constexpr std::uint64_t MiB = KiB * 1024;
    constexpr std::uint64_t TiB = MiB * MiB;
    struct Case {
        const char* name;
        std::string text;
        const char* expected;
    };
    for (const Case& c : {
             // Shell style divides by 1024 but labels GB and TB, so 1.5 GiB reads 1.5 GB and 4096
             // TiB stays 4096.0 TB; binary style carries the same 2^52 bytes on to 4.0 PiB.
             Case{"tenths of a MiB", MiBText(3 * MiB / 2), "1.5 MiB"},
             Case{"whole MiB round down", WholeMiBText(300 * MiB - 1), "299 MiB"},
             Case{"bytes below the first unit", SizeText(1023, SizeUnits::Binary), "1023 B"},
             Case{"one unit up at 1024", SizeText(KiB, SizeUnits::Binary), "1.0 KiB"},
             Case{"binary goes on to PiB", SizeText(4096 * TiB, SizeUnits::Binary), "4.0 PiB"},
             Case{"shell bytes", SizeText(512, SizeUnits::Shell), "512 bytes"},
             Case{"shell gigabytes", SizeText(3 * MiB * KiB / 2, SizeUnits::Shell), "1.5 GB"},
             Case{"shell stops at TB", SizeText(4096 * TiB, SizeUnits::Shell), "4096.0 TB"},
         }) {
        EXPECT_EQ(c.text, c.expected) << c.name;
    }
}

} // namespace
