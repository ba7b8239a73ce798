/*
 * Tests how ErrorAnswerer turns I/O and checksum errors into Retry, Ignore, Skip or Abort. Under
 * the Ask policy it writes a report to the error stream and reads typed answers through a
 * LineReader. The other policies, and the global IgnoreAllErrors flag, answer without reading
 * anything. Checksum answers are written onto the log's open "Checking pass" line. DescribedEraser
 * supplies the target description the report quotes, and Script feeds the scripted answers.
 */
#include "app/cli/ErrorAnswerer.h"
#include "app/cli/WipeLog.h"
#include "settings/GlobalsAndOptions.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>

namespace {

// Only the description is overridden, so the report text can be matched word for word.
class DescribedEraser : public TEraser {
public:
    void GetTargetDescription(std::string& d) override {
        d = "free space on drive V: (temporary file V:\\0A1B2C3D.TMP)";
    }
};

// Scripted answers; at the end of the script, end of input.
struct Script {
    std::deque<std::string> lines;
    int reads = 0;
    // The lambda captures this, so the Script must outlive any answerer holding the reader; reads
    // also counts the failing call at end of input.
    ErrorAnswerer::LineReader Reader() {
        return [this](std::string& line) {
            ++reads;
            if (lines.empty()) {
                return false;
            }
            line = lines.front();
            lines.pop_front();
            return true;
        };
    }
};

class ErrorAnswererTest : public ::testing::Test {
protected:
    // IgnoreAllErrors is global, so it is reset on both sides to keep an "ignore all" answer from
    // leaking into other tests.
    void SetUp() override { IgnoreAllErrors = false; }
    void TearDown() override { IgnoreAllErrors = false; }
    DescribedEraser eraser;
    std::ostringstream err, out;
    WipeLog log{out, nullptr};
};

TEST_F(ErrorAnswererTest, AskShowsTheReportAndMapsEachAnswer) {
    struct Case {
        std::vector<std::string> input;
        TErrorHandlingDecision expected;
        bool ignoreAll;
    };
    const Case cases[] = {
        {{"r"}, ehRetry, false},
        {{"Ignore"}, ehIgnore, false},
        {{"s"}, ehSkip, false},
        {{"  ABORT "}, ehAbort, false},
        {{"what?", "a"}, ehAbort, false}, // asks again after an answer it does not know
        {{"ignore all"}, ehIgnore, true},
        {{}, ehIgnore, false}, // end of input: as the report closed without a button
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.empty() ? std::string("<eof>") : c.input.front());
        // Reset per case too, since the "ignore all" case leaves the flag set for the next one.
        IgnoreAllErrors = false;
        err.str("");
        Script script{{c.input.begin(), c.input.end()}};
        ErrorAnswerer answerer(OnErrorPolicy::Ask, err, script.Reader(), log, nullptr);
        TErrorHandlingDecision d = ehRetry;
        answerer.IOError(&eraser, ioWriteFile, "writing to file", 112, d);
        EXPECT_EQ(d, c.expected);
        EXPECT_EQ(IgnoreAllErrors, c.ignoreAll);
        EXPECT_NE(err.str().find("The following error occured while wiping the free space on "
                                 "drive V: (temporary file V:\\0A1B2C3D.TMP):\nError writing to "
                                 "file\n"),
                  std::string::npos)
            << err.str();
        // FirstFailure keeps only the error line, without the target description around it.
        EXPECT_EQ(answerer.FirstFailure(), "Error writing to file");
    }
}

TEST_F(ErrorAnswererTest, PoliciesAnswerWithoutReadingAndIgnoreAllWins) {
    // One empty Script serves every policy; any read would show up in reads, which must still be
    // zero afterwards.
    Script script;
    for (auto [policy, expected] :
         {std::pair{OnErrorPolicy::Skip, ehSkip}, std::pair{OnErrorPolicy::Abort, ehAbort},
          std::pair{OnErrorPolicy::Ignore, ehIgnore}}) {
        ErrorAnswerer answerer(policy, err, script.Reader(), log, nullptr);
        TErrorHandlingDecision d = ehRetry;
        answerer.IOError(&eraser, ioOpenFile, "opening file", 5, d);
        EXPECT_EQ(d, expected);
    }
    // The flag overrides even the Abort policy: no report is written and no line is read.
    IgnoreAllErrors = true;
    err.str("");
    ErrorAnswerer answerer(OnErrorPolicy::Abort, err, script.Reader(), log, nullptr);
    TErrorHandlingDecision d = ehRetry;
    answerer.IOError(&eraser, ioOpenFile, "opening file", 5, d);
    EXPECT_EQ(d, ehIgnore);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(script.reads, 0);
}

TEST_F(ErrorAnswererTest, ChecksumAnswersGoOnTheCheckingLine) {
    struct Case {
        std::vector<std::string> input;
        OnErrorPolicy policy;
        TErrorHandlingDecision expected;
        const char* logLine;
    };
    const Case cases[] = {
        {{"r"}, OnErrorPolicy::Ask, ehRetry, "Checking pass 2 ...Rewriting pass\n"},
        {{"i"}, OnErrorPolicy::Ask, ehIgnore, "Checking pass 2 ...Ignoring\n"},
        {{"s", "a"}, OnErrorPolicy::Ask, ehAbort, "Checking pass 2 ...Aborting\n"}, // no Skip
        {{}, OnErrorPolicy::Ask, ehAbort, "Checking pass 2 ...Aborting\n"},
        {{}, OnErrorPolicy::Skip, ehAbort, "Checking pass 2 ...Aborting\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream logOut;
        WipeLog checkLog(logOut, nullptr);
        checkLog.Add("Wipe pass 2 in progress");
        // AddOpen leaves the line unfinished so the answer word lands on it; Flush then ends the
        // line.
        checkLog.AddOpen("Checking pass 2 ...");
        Script script{{c.input.begin(), c.input.end()}};
        ErrorAnswerer answerer(c.policy, err, script.Reader(), checkLog, nullptr);
        TErrorHandlingDecision d = ehIgnore;
        answerer.CRCError(&eraser, 1, d);
        checkLog.Flush();
        EXPECT_EQ(d, c.expected);
        EXPECT_EQ(logOut.str(), std::string("Wipe pass 2 in progress\n") + c.logLine);
    }
    // Ignore-all: ignored without a word in the log.
    IgnoreAllErrors = true;
    std::ostringstream logOut;
    WipeLog checkLog(logOut, nullptr);
    checkLog.AddOpen("Checking pass 1 ...");
    // A null reader is enough here because the set flag means no answer is ever read.
    ErrorAnswerer answerer(OnErrorPolicy::Ask, err, nullptr, checkLog, nullptr);
    TErrorHandlingDecision d = ehAbort;
    answerer.CRCError(&eraser, 0, d);
    checkLog.Flush();
    EXPECT_EQ(d, ehIgnore);
    EXPECT_EQ(logOut.str(), "Checking pass 1 ...\n");
}

TEST(ErrorAnswerer, SystemTextLosesTrailingStopsAndLineEnds) {
    EXPECT_EQ(ErrorAnswerer::TrimSystemText("There is not enough space on the disk.\r\n"),
              "There is not enough space on the disk");
    // Trailing dots, blanks, tabs and line ends are all stripped together, while "v1.2 text" shows
    // that dots inside the text stay.
    EXPECT_EQ(ErrorAnswerer::TrimSystemText("Odd... \t\r\n"), "Odd");
    EXPECT_EQ(ErrorAnswerer::TrimSystemText(""), "");
    EXPECT_EQ(ErrorAnswerer::TrimSystemText("v1.2 text"), "v1.2 text");
}

} // namespace
