#include "engine/EraseTools.h"

#include "engine/DiskInfo.h"
#include "engine/RandomLanes.h"

#include <chrono>
#include <cstdio>
#include <cstring>

std::uint32_t RandomSeed = 0;

void SeedRandom() {
    // Unix time has exactly 86,400 seconds a day, so the remainder is the UTC time of day.
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    constexpr std::int64_t msPerDay = 24LL * 60 * 60 * 1000;
    std::int64_t ms = sinceEpoch.count() % msPerDay;
    if (ms < 0) {
        ms += msPerDay; // a clock set before 1970
    }
    RandomSeed = static_cast<std::uint32_t>(ms);
}

int RandomBelow(int range) {
    RandomSeed = RandomSeed * 134775813u + 1u;
    return static_cast<int>((std::uint64_t{RandomSeed} * static_cast<std::uint32_t>(range)) >> 32);
}

std::uint32_t DivInt64(std::int64_t& value, std::uint32_t divisor) {
    if (divisor == 0) {
        return 0; // outside the contract; never a division trap
    }
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) / divisor);
}

std::uint32_t ModInt64(std::int64_t& value, std::uint32_t divisor) {
    if (divisor == 0) {
        return 0;
    }
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) % divisor);
}

std::string MakeUniqueRandomName(const std::string& prefix, const std::string& suffix) {
    for (;;) {
        char digits[9];
        std::snprintf(digits, sizeof digits, "%08X",
                      static_cast<unsigned>(RandomBelow(0x7FFFFFFF)));
        std::string name = prefix + digits + suffix;
        if (!FileOrFolderExists(name)) {
            return name;
        }
    }
}

void RandomFill(void* buffer, int count, std::uint8_t low, std::uint8_t high) {
    if (count <= 0) {
        return;
    }
    const int range = int{high} - int{low} + 1;
    RandomLanesFill(RandomSeed, static_cast<std::uint8_t*>(buffer), static_cast<std::size_t>(count),
                    low, static_cast<std::uint32_t>(range));
}

void RandomFillBytewise(void* buffer, int count, std::uint8_t low, std::uint8_t high) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    for (int i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(low + RandomBelow(int{high} - int{low} + 1));
    }
}

void PatternFill(void* dest, int size, const char* pattern) {
    if (size <= 0) {
        return;
    }
    auto* out = static_cast<std::uint8_t*>(dest);
    const std::size_t total = static_cast<std::size_t>(size);
    const std::size_t length = pattern != nullptr ? std::strlen(pattern) : 0;
    if (length == 0) {
        // Nothing to repeat: the pass writes zero bytes, like a default (constant 0) pass,
        // so every byte is still overwritten with known content and can be verified.
        std::memset(out, 0, total);
        return;
    }
    const std::size_t whole = total / length * length;
    // Short patterns run on into the remainder (their first bytes); longer ones leave it
    // to spaces.
    const std::size_t periodic = length <= 3 ? total : whole;
    const std::size_t first = periodic < length ? periodic : length;
    std::memcpy(out, pattern, first);
    // Double the filled prefix; the copy keeps the phase because it starts at offset 0.
    std::size_t filled = first;
    while (filled < periodic) {
        const std::size_t chunk = filled <= periodic - filled ? filled : periodic - filled;
        std::memcpy(out + filled, out, chunk);
        filled += chunk;
    }
    if (periodic < total) {
        std::memset(out + periodic, 0x20, total - periodic);
    }
}
