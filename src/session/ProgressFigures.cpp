/*
 * Computes a job's figures from byte counts and clock readings in seconds. The static helpers take
 * done, total and elapsed time as arguments. An instance keeps only the total and the start
 * reading, and Text(done) passes Elapsed() into them.
 */
#include "session/ProgressFigures.h"

#include "platform/util/SizeText.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace {

// Before this much time has passed the average is mostly start-up noise.
constexpr double MinimumElapsedForEta = 1.0;

double SteadySeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

ProgressFigures::ProgressFigures(std::function<double()> clock)
    : clock_(clock ? std::move(clock) : SteadySeconds) {
    // Reading the clock here gives Elapsed a meaning even before Start is called.
    start_ = clock_();
}

void ProgressFigures::Start(std::uint64_t total) {
    total_ = total;
    start_ = clock_();
}

double ProgressFigures::Elapsed() const {
    return clock_() - start_;
}

int ProgressFigures::Percent(std::uint64_t done, std::uint64_t total) {
    if (total == 0) {
        return 0;
    }
    if (done >= total) {
        return 100;
    }
    // done * 100 could overflow for totals near 2^64; the quotient first keeps it exact
    // enough for a whole percent.
    return static_cast<int>(static_cast<long double>(done) * 100 / static_cast<long double>(total));
}

double ProgressFigures::Rate(std::uint64_t done, double elapsedSeconds) {
    return elapsedSeconds > 0 ? static_cast<double>(done) / elapsedSeconds : 0.0;
}

double ProgressFigures::SecondsLeft(std::uint64_t done, std::uint64_t total,
                                    double elapsedSeconds) {
    // Checked before the rate so a finished job shows 0:00, and so that total - done below never
    // wraps.
    if (done >= total) {
        return 0.0;
    }
    const double rate = Rate(done, elapsedSeconds);
    // Under one second, or with nothing done yet, -1 makes FormatDuration print "--:--".
    if (elapsedSeconds < MinimumElapsedForEta || rate <= 0) {
        return -1.0;
    }
    return static_cast<double>(total - done) / rate;
}

std::string ProgressFigures::FormatDuration(double seconds) {
    if (seconds < 0 || !std::isfinite(seconds)) {
        return "--:--";
    }
    // Rounded to whole seconds first: 59.6 becomes 60 and shows "1:00", while 3725 shows
    // "1:02:05".
    auto s = static_cast<unsigned long long>(std::llround(seconds));
    char buf[48];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", s / 3600, (s / 60) % 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%llu:%02llu", s / 60, s % 60);
    }
    return buf;
}

std::string ProgressFigures::Text(std::uint64_t done, std::uint64_t total, double elapsedSeconds) {
    // SizeText takes a whole byte count, so the rate is rounded first.
    const auto rate = static_cast<std::uint64_t>(std::llround(Rate(done, elapsedSeconds)));
    return SizeText(done, SizeUnits::Binary) + " of " + SizeText(total, SizeUnits::Binary) + "  " +
           SizeText(rate, SizeUnits::Binary) + "/s  ETA " +
           FormatDuration(SecondsLeft(done, total, elapsedSeconds));
}
