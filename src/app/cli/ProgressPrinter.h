// Progress of a long job on standard error: on a terminal one line that is rewritten in
// place, elsewhere a plain line every few seconds. The figures (bytes, rate, ETA) are the
// ones the window shows too (ProgressFigures): the average rate since the start, which keeps
// the ETA steady while the drive's speed wobbles.
#pragma once

#include "session/ProgressFigures.h"

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

class ProgressPrinter {
public:
    // clock: seconds since any fixed point (tests inject one). columns: the terminal's
    // width; a longer line would wrap and could no longer be rewritten in place.
    ProgressPrinter(std::ostream& out, bool terminal, std::function<double()> clock = {},
                    int columns = 0);

    // A new job of total bytes; the clock starts now.
    void Start(std::uint64_t total);
    // What is being done now ("pass 2 of 3, part 1 of 2"); shown after the numbers.
    void SetStage(const std::string& stage);
    // Bytes done so far; prints when a line is due (terminal: 5 per second, else every
    // few seconds).
    void Update(std::uint64_t done);
    // Removes the terminal line before other output shares the screen; Update redraws it.
    void Clear();
    // Prints the final state (always) and ends the line.
    void Finish();

    // The line itself, without any carriage return or clearing.
    std::string Line(std::uint64_t done, double now) const;

    // Seconds between plain lines when not on a terminal.
    static constexpr double PlainInterval = 5.0;

private:
    void Print(std::uint64_t done, double now);

    std::ostream& out_;
    bool terminal_;
    std::function<double()> clock_;
    ProgressFigures figures_;
    std::uint64_t lastDone_ = 0;
    double lastPrint_ = -1e9;
    std::string stage_;
    bool lineShown_ = false;
    int columns_ = 0;
};
