/*
 * Tests how ErrorReporter turns a failure into an ErrorReport for an IQuestionAsker and keeps a
 * tally of failures, using the eraser's target description, the operation text and a trimmed
 * system message. The global IgnoreAllErrors flag decides whether the asker is called at all.
 * Checksum answers are appended to the view's last log line. The last test covers the SessionTexts
 * helpers that format, normalise and escape text for the terminal.
 */
#include "session/ErrorReporter.h"
#include "engine/BaseEraser.h"
#include "session/SessionTexts.h"
#include "session/WipeView.h"
#include "settings/GlobalsAndOptions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>

namespace {

// Gives a fixed target description so the whole action sentence can be compared exactly.
class DescribedEraser : public TEraser {
public:
    void GetTargetDescription(std::string& d) override {
        d = "free space on drive V: (temporary file V:\\0A1B2C3D.TMP)";
    }
};

// AppendToLastLogLine extends lines.back(), so any test that reaches a checksum error must first
// put a line in place.
class LogView : public IWipeView {
public:
    std::vector<std::string> lines;
    void AddLogLine(const std::string& line) override { lines.push_back(line); }
    void AppendToLastLogLine(const std::string& text) override { lines.back() += text; }
    void ShowProgress(std::int64_t, std::int64_t, const std::string&) override {}
    void ShowNote(const std::string&) override {}
    void ProcessPendingEvents() override {}
    bool StopWanted() override { return false; }
};

// Answers from a script and keeps every report it was shown.
class ScriptedAsker : public IQuestionAsker {
public:
    // Each question pops the front answer, so a test must script at least as many answers as
    // questions it causes.
    std::deque<std::pair<TErrorHandlingDecision, bool>> answers;
    std::vector<ErrorReport> shown;
    TErrorHandlingDecision AskIOError(const ErrorReport& r, bool& ignoreAll) override {
        return Next(r, ignoreAll);
    }
    TErrorHandlingDecision AskCRCError(const ErrorReport& r, bool& ignoreAll) override {
        return Next(r, ignoreAll);
    }

private:
    // Records the report before answering and passes the scripted ignore-all tick back through the
    // out-parameter.
    TErrorHandlingDecision Next(const ErrorReport& r, bool& ignoreAll) {
        shown.push_back(r);
        auto [d, all] = answers.front();
        answers.pop_front();
        ignoreAll = all;
        return d;
    }
};

class ErrorReporterTest : public ::testing::Test {
protected:
    // IgnoreAllErrors is global, so it is reset at both ends to keep one test's tick from
    // answering another test's failures.
    void SetUp() override { IgnoreAllErrors = false; }
    void TearDown() override { IgnoreAllErrors = false; }
    DescribedEraser eraser;
    LogView view;
    ScriptedAsker asker;
    // Declared after asker and view, so it is built after them and can hold references to both.
    ErrorReporter reporter{asker, view};
};

} // namespace

TEST_F(ErrorReporterTest, EveryReportNamesItsOwnOperationAndTheTrimmedSystemText) {
    asker.answers = {{ehIgnore, false}, {ehRetry, false}, {ehRetry, false}};
    // Starting from ehAbort shows that the reporter overwrote the decision.
    TErrorHandlingDecision d = ehAbort;
    reporter.IOError(&eraser, ioWriteFile, "writing to file", ERROR_DISK_FULL, d);
    EXPECT_EQ(d, ehIgnore);
    reporter.IOError(&eraser, ioDeleteFile, "deleting file", ERROR_ACCESS_DENIED, d);
    reporter.IOError(&eraser, ioDeleteFile, "deleting file", ERROR_ACCESS_DENIED, d);
    EXPECT_EQ(d, ehRetry);

    ASSERT_EQ(asker.shown.size(), 3u);
    const ErrorReport& first = asker.shown[0];
    EXPECT_EQ(first.caption, "Error");
    EXPECT_EQ(first.action, "The following error occured while wiping the free space on drive V: "
                            "(temporary file V:\\0A1B2C3D.TMP):");
    EXPECT_EQ(first.errorMessage, "Error writing to file");
    EXPECT_FALSE(first.win32ErrorMessage.empty());
    // Trimming removes the trailing period from the system message.
    EXPECT_NE(first.win32ErrorMessage.back(), '.');
    EXPECT_EQ(first.advice, Texts::ErrorAdvice);
    EXPECT_EQ(asker.shown[1].errorMessage, "Error deleting file");
    // A repeat of the same operation and code counts up in the report: the second identical
    // failure shows 1 and the third shows 2.
    EXPECT_EQ(asker.shown[1].repeat, 1);
    EXPECT_EQ(asker.shown[2].repeat, 2);

    EXPECT_EQ(reporter.FirstFailure(), "Error writing to file");
    // The two identical delete failures merge into one entry with count 2 and the latest answer.
    ASSERT_EQ(reporter.Failures().size(), 2u);
    EXPECT_EQ(reporter.Failures()[1].count, 2);
    EXPECT_EQ(reporter.Failures()[1].answer, ehRetry);
}

TEST_F(ErrorReporterTest, IgnoreAllAnswersEveryLaterFailureWithoutAskingOrLogging) {
    view.lines = {"Checking pass 1 ..."};
    // Retry together with the ignore-all tick: the current failure is still retried.
    asker.answers = {{ehRetry, true}};
    TErrorHandlingDecision d = ehAbort;
    reporter.IOError(&eraser, ioReadFile, "reading from file", ERROR_READ_FAULT, d);
    EXPECT_EQ(d, ehRetry); // this failure is retried; the tick applies from the next on
    EXPECT_TRUE(IgnoreAllErrors);
    reporter.IOError(&eraser, ioWriteFile, "writing to file", ERROR_WRITE_FAULT, d);
    EXPECT_EQ(d, ehIgnore);
    reporter.CRCError(&eraser, 0, d);
    EXPECT_EQ(d, ehIgnore);
    EXPECT_EQ(asker.shown.size(), 1u);
    // Failures answered by the flag add nothing to the log.
    EXPECT_EQ(view.lines, std::vector<std::string>{"Checking pass 1 ..."});
    EXPECT_EQ(reporter.Failures().size(), 3u); // still kept for the closing message
}

TEST_F(ErrorReporterTest, ChecksumAnswersGoOnTheCheckingLine) {
    struct Case {
        TErrorHandlingDecision answer, decision;
        const char* line;
    };
    const Case cases[] = {
        {ehRetry, ehRetry, "Checking pass 2 ...Rewriting pass"},
        {ehIgnore, ehIgnore, "Checking pass 2 ...Ignoring"},
        {ehAbort, ehAbort, "Checking pass 2 ...Aborting"},
        {ehSkip, ehAbort, "Checking pass 2 ...Aborting"}, // no skipping a checksum error
    };
    for (const auto& c : cases) {
        // The checking line is reset for each case because the answer text is appended to it.
        view.lines = {"Checking pass 2 ..."};
        asker.answers = {{c.answer, false}};
        TErrorHandlingDecision d = ehRetry;
        reporter.CRCError(&eraser, 1, d);
        EXPECT_EQ(d, c.decision);
        EXPECT_EQ(view.lines.back(), c.line);
        EXPECT_EQ(asker.shown.back().errorMessage, "CRC check failed");
        EXPECT_EQ(asker.shown.back().win32ErrorMessage,
                  "The free space may not have been wiped beyond recovery");
    }
}

TEST(SessionTexts, FormatFillsInOrderAndLeavesValuesAlone) {
    EXPECT_EQ(FormatText(Texts::PartsLine, {2, 3}),
              "Wiping drive surface in 2GB parts - part 2 of 3");
    EXPECT_EQ(FormatText("Drive %s", {std::string("100% (D:)")}), "Drive 100% (D:)");
    // "%%" gives a literal percent sign, and a placeholder with no value left stays in the text as
    // written.
    EXPECT_EQ(FormatText("%d%% of %s", {7}), "7% of %s");
    // Each lone \r and each \r\n becomes a single \n.
    EXPECT_EQ(PlainLines("a\r\rb\r\n\r\nc"), "a\n\nb\n\nc");
    // Trailing whitespace and then the final period are stripped.
    EXPECT_EQ(ErrorReporter::TrimSystemText("Access is denied. \r\n"), "Access is denied");
    // A crafted label cannot steer the terminal; text in any script stays as it is.
    EXPECT_EQ(PrintableText("OK\x1b[2J\x1b]0;x\x07 (D:)"), "OK\\x1B[2J\\x1B]0;x\\x07 (D:)");
    // A C1 control character encoded as two UTF-8 bytes is escaped byte by byte, and so is DEL.
    EXPECT_EQ(PrintableText("a\xc2\x9b"
                            "31mb\x7f"),
              "a\\xC2\\x9B31mb\\x7F");
    // A lone C1 byte, which an eight-bit terminal takes as CSI; a continuation byte of the
    // same value inside a valid character is left alone.
    EXPECT_EQ(PrintableText("a\x9b"
                            "31mb \xe2\x80\x9b"),
              "a\\x9B31mb \xe2\x80\x9b");
    // Valid multi-byte letters, newline and tab pass through unchanged.
    EXPECT_EQ(PrintableText("Sauvegarde \xc3\xa9t\xc3\xa9\n\tok"),
              "Sauvegarde \xc3\xa9t\xc3\xa9\n\tok");
}
