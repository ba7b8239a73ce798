// Sizes as the program writes them, the one owner for the formatter's log, the session's
// texts and both front ends.
#pragma once

#include <cstdint>
#include <string>

// "12.3 MiB": sizes in the log, notes, summaries and reports.
std::string MiBText(long long bytes);
// "300 MiB": whole mebibytes, rounded down; the formatter's limits and device sizes.
std::string WholeMiBText(std::uint64_t bytes);

// The units a scaled size is shown in, each 1024 times the one before.
enum class SizeUnits {
    Binary, // B, KiB, MiB, GiB, TiB, PiB: the command line's drive list
    Shell,  // bytes, KB, MB, GB, TB: the format dialog's capacity
};
// bytes in the largest unit they reach: "512 B", "1.5 GiB"; one decimal beyond bytes.
std::string SizeText(std::uint64_t bytes, SizeUnits units);
