/*
 * Drives ErrorAnswerer through scripted input to check how it turns a reported error into a
 * decision. A Script feeds lines through its LineReader and counts reads, so a test can tell
 * whether an answer came from the policy or from input; WriteFailure builds one I/O report whose
 * repeat count marks a recurrence. The tests cover answer parsing and the prompt shown, the
 * narrower choices for checksum errors, and how policies and ended input answer without asking
 * again.
 */
#include "app/cli/ErrorAnswerer.h"
#include "session/ErrorReporter.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>

namespace {

// Scripted answers; at the end of the script, end of input.
struct Script {
    // Handed out front first, one line per read.
    std::deque<std::string> lines;
    // Counts every call, including the one that finds the script empty, so a single read at end of
    // input shows as 1.
    int reads = 0;
    ErrorAnswerer::LineReader Reader() {
        // Captures this: the Script must outlive any ErrorAnswerer holding this reader.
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

ErrorReport WriteFailure(int repeat = 1) {
    ErrorReport r = ErrorReporter::IOReport(
        "free space on drive V: (temporary file V:\\0A1B2C3D.TMP)", "writing to file", 112);
    // A repeat of 2 stands for the same failure reported again; the third test expects it answered
    // like the first and not shown again.
    r.repeat = repeat;
    return r;
}

} // namespace

TEST(ErrorAnswerer, AskShowsTheReportAndMapsEachAnswer) {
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
        std::ostringstream err;
        Script script{{c.input.begin(), c.input.end()}};
        ErrorAnswerer answerer(OnErrorPolicy::Ask, err, script.Reader(), nullptr);
        // Starts at the opposite of the expected flag, so each case proves the answerer set or
        // cleared it rather than leaving it as it was.
        bool ignoreAll = !c.ignoreAll;
        EXPECT_EQ(answerer.AskIOError(WriteFailure(), ignoreAll), c.expected);
        EXPECT_EQ(ignoreAll, c.ignoreAll);
        EXPECT_NE(err.str().find("The following error occured while wiping the free space on "
                                 "drive V: (temporary file V:\\0A1B2C3D.TMP):\nError writing to "
                                 "file\n"),
                  std::string::npos)
            << err.str();
        EXPECT_NE(err.str().find("[r]etry, [i]gnore, [s]kip, [a]bort"), std::string::npos);
    }
}

TEST(ErrorAnswerer, ChecksumQuestionsOfferNoSkipAndAClosedReportAborts) {
    struct Case {
        std::vector<std::string> input;
        OnErrorPolicy policy;
        TErrorHandlingDecision expected;
    };
    // A checksum question under Ask aborts at end of input, where an I/O question ignores; a Skip
    // policy aborts as well, since skip is no answer here.
    const Case cases[] = {
        {{"r"}, OnErrorPolicy::Ask, ehRetry},      {{"i"}, OnErrorPolicy::Ask, ehIgnore},
        {{"s", "a"}, OnErrorPolicy::Ask, ehAbort}, // "s" is no answer here
        {{}, OnErrorPolicy::Ask, ehAbort},         {{}, OnErrorPolicy::Skip, ehAbort},
        {{}, OnErrorPolicy::Ignore, ehIgnore},
    };
    for (const auto& c : cases) {
        std::ostringstream err;
        Script script{{c.input.begin(), c.input.end()}};
        ErrorAnswerer answerer(c.policy, err, script.Reader(), nullptr);
        bool ignoreAll = false;
        EXPECT_EQ(
            answerer.AskCRCError(ErrorReporter::CRCReport("free space on drive V: "), ignoreAll),
            c.expected);
    }
}

TEST(ErrorAnswerer, PoliciesAnswerWithoutReadingAndRepeatsAnsweredAlikeAreShownOnce) {
    for (auto [policy, expected] :
         {std::pair{OnErrorPolicy::Skip, ehSkip}, std::pair{OnErrorPolicy::Abort, ehAbort},
          std::pair{OnErrorPolicy::Ignore, ehIgnore}}) {
        std::ostringstream err;
        Script script;
        ErrorAnswerer answerer(policy, err, script.Reader(), nullptr);
        bool ignoreAll = false;
        EXPECT_EQ(answerer.AskIOError(WriteFailure(), ignoreAll), expected);
        EXPECT_EQ(answerer.AskIOError(WriteFailure(2), ignoreAll), expected);
        // Policies decide alone: the reader is never called, not even once.
        EXPECT_EQ(script.reads, 0);
        // Shown once (never for Ignore), not once per repeat.
        std::size_t shown = 0;
        // Counts every occurrence by searching again one character past the last match.
        for (auto at = err.str().find("Error writing to file"); at != std::string::npos;
             at = err.str().find("Error writing to file", at + 1)) {
            ++shown;
        }
        EXPECT_EQ(shown, policy == OnErrorPolicy::Ignore ? 0u : 1u);
    }
    // Once input has ended, the same failure again is answered like the first, silently.
    std::ostringstream err;
    Script script;
    ErrorAnswerer answerer(OnErrorPolicy::Ask, err, script.Reader(), nullptr);
    bool ignoreAll = false;
    EXPECT_EQ(answerer.AskIOError(WriteFailure(), ignoreAll), ehIgnore);
    std::string afterFirst = err.str();
    EXPECT_EQ(answerer.AskIOError(WriteFailure(2), ignoreAll), ehIgnore);
    EXPECT_EQ(err.str(), afterFirst);
    // Only the first question read input; once that read found the end, the second was answered
    // without reading or printing.
    EXPECT_EQ(script.reads, 1);
}
