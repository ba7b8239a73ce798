/*
 * Draws the progress line from ProgressFigures. Start resets the figures and timers, and Update
 * prints only when a line is due. Clear and Finish manage the single terminal line that Print
 * rewrites in place.
 */
#include "app/cli/ProgressPrinter.h"

#include <chrono>
#include <cstdio>

namespace {

constexpr double TerminalInterval = 0.2;

double SteadySeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

ProgressPrinter::ProgressPrinter(std::ostream& out, bool terminal, std::function<double()> clock,
                                 int columns)
    : out_(out), terminal_(terminal), clock_(clock ? std::move(clock) : SteadySeconds),
      figures_(clock_), columns_(columns) {}

void ProgressPrinter::Start(std::uint64_t total) {
    figures_.Start(total);
    lastDone_ = 0;
    // Setting lastPrint_ to now delays the first plain line by PlainInterval. On a terminal, a
    // line not yet shown prints at the first Update anyway.
    lastPrint_ = clock_();
    stage_.clear();
    lineShown_ = false;
}

void ProgressPrinter::SetStage(const std::string& stage) {
    stage_ = stage;
}

std::string ProgressPrinter::Line(std::uint64_t done, double now) const {
    const double elapsed = now - figures_.Started();
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%",
                  ProgressFigures::Percent(done, figures_.Total()));
    std::string line =
        percent + std::string("  ") + ProgressFigures::Text(done, figures_.Total(), elapsed);
    if (!stage_.empty()) {
        line += "  " + stage_;
    }
    return line;
}

void ProgressPrinter::Print(std::uint64_t done, double now) {
    std::string line = Line(done, now);
    if (terminal_) {
        // With 80 columns, a line of 80 or more characters is cut to 79, so the cursor never wraps
        // and the carriage return still reaches this line's start.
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
