#include "app/cli/ProgressPrinter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(ProgressFigures, PercentRateAndEtaFromTheAverage) {
    EXPECT_EQ(ProgressFigures::Percent(0, 0), 0);
    EXPECT_EQ(ProgressFigures::Percent(999, 1000), 99); // truncates, as the gauge does
    EXPECT_EQ(ProgressFigures::Percent(1000, 1000), 100);
    EXPECT_EQ(ProgressFigures::Percent(2000, 1000), 100);
    // Large totals do not overflow: 30 GB of writing and reading back, a third done.
    EXPECT_EQ(ProgressFigures::Percent(10'000'000'000ull, 30'000'000'000ull), 33);
    EXPECT_EQ(ProgressFigures::Percent(UINT64_MAX / 2, UINT64_MAX), 49);

    EXPECT_DOUBLE_EQ(ProgressFigures::Rate(100'000'000, 2.0), 50'000'000.0);
    EXPECT_DOUBLE_EQ(ProgressFigures::Rate(5, 0.0), 0.0);

    EXPECT_DOUBLE_EQ(ProgressFigures::SecondsLeft(250, 1000, 10.0), 30.0);
    EXPECT_LT(ProgressFigures::SecondsLeft(250, 1000, 0.5), 0); // too early to tell
    EXPECT_LT(ProgressFigures::SecondsLeft(0, 1000, 10.0), 0);  // nothing done yet
    EXPECT_DOUBLE_EQ(ProgressFigures::SecondsLeft(1000, 1000, 10.0), 0.0);
}

TEST(ProgressFigures, FormatsDurations) {
    struct Case {
        double seconds;
        const char* text;
    };
    for (const auto& c :
         {Case{0, "0:00"}, Case{59.4, "0:59"}, Case{247, "4:07"}, Case{3600, "1:00:00"},
          Case{3 * 3600 + 5 * 60 + 9, "3:05:09"}, Case{-1, "--:--"}}) {
        EXPECT_EQ(ProgressFigures::FormatDuration(c.seconds), c.text) << c.seconds;
    }
}

TEST(ProgressPrinter, TerminalLineIsRewrittenPlainLinesComeEveryFewSeconds) {
    double now = 100.0;
    auto clock = [&] { return now; };

    std::ostringstream plain;
    ProgressPrinter p(plain, false, clock);
    p.Start(1'000'000'000);
    p.SetStage("pass 2 of 3, part 1 of 2");
    now = 101.0;
    p.Update(100'000'000); // too soon for a plain line
    EXPECT_EQ(plain.str(), "");
    now = 100.0 + ProgressPrinter::PlainInterval;
    p.Update(250'000'000);
    EXPECT_EQ(plain.str(),
              " 25%  238.4 MiB of 953.7 MiB  47.7 MiB/s  ETA 0:15  pass 2 of 3, part 1 of 2\n");
    p.Finish();
    EXPECT_EQ(plain.str().find('\r'), std::string::npos);
    EXPECT_EQ(plain.str().back(), '\n');

    std::ostringstream term;
    ProgressPrinter t(term, true, clock);
    t.Start(1000);
    t.Update(10); // the first update shows the line at once
    EXPECT_EQ(term.str().rfind("\r\033[K", 0), 0u);
    t.Clear();
    t.Finish();
    EXPECT_EQ(term.str().back(), '\n');

    // A narrow terminal: the line is cut short of the last column so it never wraps.
    std::ostringstream narrow;
    ProgressPrinter n(narrow, true, clock, 20);
    n.Start(1000);
    n.SetStage("pass 12 of 35 (check), part 3 of 9");
    n.Update(10);
    EXPECT_EQ(narrow.str(), "\r\033[K" + n.Line(10, now).substr(0, 19));
}

} // namespace
