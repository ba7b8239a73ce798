// The figures of a long job as both front ends show them: percent, bytes done of the total,
// the average rate since the start and the time left at that rate. The terminal's progress
// line and the window's progress page read them from here, so they say the same.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class ProgressFigures {
public:
    // clock: seconds since any fixed point (tests inject one); the steady clock by default.
    explicit ProgressFigures(std::function<double()> clock = {});

    // A new job of total bytes; the clock starts now.
    void Start(std::uint64_t total);
    // The total of the running job changed (the free space was measured): the clock goes on.
    void SetTotal(std::uint64_t total) { total_ = total; }
    std::uint64_t Total() const { return total_; }
    // The clock's reading at Start, and the seconds since.
    double Started() const { return start_; }
    double Elapsed() const;

    // Whole percent of done over total, 0..100; 0 for a total of 0.
    static int Percent(std::uint64_t done, std::uint64_t total);
    // Average bytes per second; 0 before any time has passed.
    static double Rate(std::uint64_t done, double elapsedSeconds);
    // Seconds left at the average rate; negative when it cannot be told yet.
    static double SecondsLeft(std::uint64_t done, std::uint64_t total, double elapsedSeconds);
    // "1:05:09", "4:07"; "--:--" for a negative time.
    static std::string FormatDuration(double seconds);
    // "238.4 MiB of 953.7 MiB  47.7 MiB/s  ETA 0:15": bytes in the drive list's units.
    static std::string Text(std::uint64_t done, std::uint64_t total, double elapsedSeconds);
    // The same for this job at the clock's now.
    std::string Text(std::uint64_t done) const { return Text(done, total_, Elapsed()); }

private:
    std::function<double()> clock_;
    std::uint64_t total_ = 0;
    double start_ = 0;
};
