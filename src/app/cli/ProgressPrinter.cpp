#include "app/cli/ProgressPrinter.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace {

// Before this much time has passed the average is mostly start-up noise.
constexpr double MinimumElapsedForEta = 1.0;
constexpr double TerminalInterval = 0.2;

double SteadySeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

ProgressPrinter::ProgressPrinter(std::ostream& out, bool terminal, std::function<double()> clock,
                                 int columns)
    : out_(out), terminal_(terminal), clock_(clock ? std::move(clock) : SteadySeconds),
      columns_(columns) {}

void ProgressPrinter::Start(std::uint64_t total) {
    total_ = total;
    lastDone_ = 0;
    start_ = clock_();
    lastPrint_ = start_;
    stage_.clear();
    lineShown_ = false;
}

void ProgressPrinter::SetStage(const std::string& stage) {
    stage_ = stage;
}

int ProgressPrinter::Percent(std::uint64_t done, std::uint64_t total) {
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

double ProgressPrinter::Rate(std::uint64_t done, double elapsedSeconds) {
    return elapsedSeconds > 0 ? static_cast<double>(done) / elapsedSeconds : 0.0;
}

double ProgressPrinter::SecondsLeft(std::uint64_t done, std::uint64_t total,
                                    double elapsedSeconds) {
    if (done >= total) {
        return 0.0;
    }
    double rate = Rate(done, elapsedSeconds);
    if (elapsedSeconds < MinimumElapsedForEta || rate <= 0) {
        return -1.0;
    }
    return static_cast<double>(total - done) / rate;
}

std::string ProgressPrinter::FormatDuration(double seconds) {
    if (seconds < 0 || !std::isfinite(seconds)) {
        return "--:--";
    }
    auto s = static_cast<unsigned long long>(std::llround(seconds));
    char buf[48];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", s / 3600, (s / 60) % 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%llu:%02llu", s / 60, s % 60);
    }
    return buf;
}

std::string ProgressPrinter::Line(std::uint64_t done, double now) const {
    double elapsed = now - start_;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%3d%%  %7.1f MB/s  ETA %s", Percent(done, total_),
                  Rate(done, elapsed) / 1e6,
                  FormatDuration(SecondsLeft(done, total_, elapsed)).c_str());
    std::string line = buf;
    if (!stage_.empty()) {
        line += "  " + stage_;
    }
    return line;
}

void ProgressPrinter::Print(std::uint64_t done, double now) {
    std::string line = Line(done, now);
    if (terminal_) {
        if (columns_ > 1 && line.size() >= static_cast<std::size_t>(columns_)) {
            line.resize(static_cast<std::size_t>(columns_ - 1));
        }
        out_ << "\r\033[K" << line << std::flush;
        lineShown_ = true;
    } else {
        out_ << line << '\n' << std::flush;
    }
    lastPrint_ = now;
}

void ProgressPrinter::Update(std::uint64_t done) {
    lastDone_ = done;
    double now = clock_();
    if (now - lastPrint_ >= (terminal_ ? TerminalInterval : PlainInterval) ||
        (terminal_ && !lineShown_)) {
        Print(done, now);
    }
}

void ProgressPrinter::Clear() {
    if (terminal_ && lineShown_) {
        out_ << "\r\033[K" << std::flush;
        lineShown_ = false;
    }
}

void ProgressPrinter::Finish() {
    Print(lastDone_, clock_());
    if (terminal_) {
        out_ << '\n' << std::flush;
        lineShown_ = false;
    }
}
