/*
 * Formats byte counts as text: mebibytes with one decimal, whole mebibytes rounded down (1048575
 * gives "0 MiB"), or a value scaled into binary or shell unit names.
 */
#include "platform/util/SizeText.h"

#include <cstdio>
#include <iterator>

std::string MiBText(long long bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return buf;
}

std::string WholeMiBText(std::uint64_t bytes) {
    return std::to_string(bytes / (1024 * 1024)) + " MiB";
}

std::string SizeText(std::uint64_t bytes, SizeUnits units) {
    static const char* const binary[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    static const char* const shell[] = {"bytes", "KB", "MB", "GB", "TB"};
    const char* const* names = units == SizeUnits::Binary ? binary : shell;
    const int last = units == SizeUnits::Binary ? static_cast<int>(std::size(binary)) - 1
                                                : static_cast<int>(std::size(shell)) - 1;
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Divides by 1024 while the value is at least 1024 and a larger name remains. 1610612736 gives
    // 1.5 GiB, and the loop stops at PiB or TB, so larger values keep growing in that last unit.
    while (value >= 1024 && unit < last) {
        value /= 1024;
        ++unit;
    }
    char buf[32];
    // Plain bytes print without decimals: 512 gives "512 B" or "512 bytes".
    std::snprintf(buf, sizeof buf, unit == 0 ? "%.0f %s" : "%.1f %s", value, names[unit]);
    return buf;
}
