/*
 * Drives SecureFormat::Run through its three steps (a full format, a wipe, then a quick format)
 * with every outside action scripted. RecordingView turns each shown item into a string in one
 * ordered list, and ScriptedFormatStep appends each format step to that same list, so a test can
 * compare the whole run at once. ScriptedSecureFormat overrides the volume checks, the journal
 * check and the wipe, and NoQuestions aborts on any error question. Each test sets these scripts,
 * runs the sequence, and compares the recorded calls, the closing text and the returned
 * SecureFormatResult.
 */
#include "session/SecureFormat.h"
#include "platform/volume/ShellFormat.h"
#include "session/FormatStep.h"
#include "session/QuestionAsker.h"
#include "session/SessionTexts.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Records what the sequence shows, one entry per call.
class RecordingView : public ISecureFormatView {
public:
    // Each entry starts with its kind ("log", "+", "problem", "page", "outcome",
    // "success"/"failed"), so one vector comparison checks both order and content.
    std::vector<std::string> calls;
    bool stopWanted = false;

    void AddLogLine(const std::string& line) override { calls.push_back("log " + line); }
    void AppendToLastLogLine(const std::string& text) override { calls.push_back("+" + text); }
    // Progress, notes and event processing leave no entry, so they never affect the compared
    // sequences.
    void ShowProgress(std::int64_t, std::int64_t, const std::string&) override {}
    void ShowNote(const std::string&) override {}
    void ProcessPendingEvents() override {}
    bool StopWanted() override { return stopWanted; }
    void ShowProblem(const std::string& text) override { calls.push_back("problem " + text); }
    void ShowWipePage(const std::string& heading, const std::string&) override {
        calls.push_back("page " + heading);
    }
    void ShowWipeOutcome(const std::string& text, bool stopped, const std::string&) override {
        calls.push_back("outcome " + text + (stopped ? " (stopped)" : ""));
    }
    // The first paragraph in calls; the whole message in closing.
    void ShowClosing(bool success, const std::string& text) override {
        // Keeps the text up to the first "\r\r"; a message with no break is kept whole, since find
        // gives npos.
        calls.push_back(std::string(success ? "success " : "failed ") +
                        text.substr(0, text.find("\r\r")));
        closing = text;
    }
    std::string closing;
};

class NoQuestions : public IQuestionAsker {
public:
    // Every question is answered with abort, and the flag passed in is left untouched.
    TErrorHandlingDecision AskIOError(const ErrorReport&, bool&) override { return ehAbort; }
    TErrorHandlingDecision AskCRCError(const ErrorReport&, bool&) override { return ehAbort; }
};

// Answers STEP 1 and STEP 3 with scripted shell results.
class ScriptedFormatStep : public IFormatStep {
public:
    ScriptedFormatStep(RecordingView& view, LONG full, LONG quick)
        : view_(view), full_(full), quick_(quick) {}
    FormatStepResult RunFormatStep(const FormatStepRequest& request) override {
        // Format steps land in the view's list, so they interleave with what the view was shown.
        view_.calls.push_back(request.step + " " + request.button + " [" + request.caption + "]");
        advice.push_back(request.advice);
        EXPECT_EQ(request.volume.mountPoint, "/media/stick");
        // The request's full flag picks the scripted result; a negative result is a failure.
        LONG result = request.full ? full_ : quick_;
        std::string errorText;
        if (result < 0) {
            // Only a failed full format takes the settable reason; a failed quick format always
            // gives "refused or failed".
            errorText = request.full ? fullError : "refused or failed";
        }
        // A failed step leaves nothing run; otherwise a full request reports ranFull and a quick
        // one reports false.
        ran_ = result >= 0 ? std::optional<bool>(request.full ? ranFull : false) : std::nullopt;
        return FormatStepResultOf(result, errorText);
    }
    std::optional<bool> LastFormatFull() const override { return ran_; }
    // What STEP 1 ran when asked for a full format (the user may tick Quick Format).
    bool ranFull = true;
    // Why STEP 1 did not format, when it did not.
    std::string fullError = "refused or failed";
    std::vector<std::string> advice;

private:
    std::optional<bool> ran_;
    RecordingView& view_;
    LONG full_, quick_;
};

// The sequence with its volume checks and its wipe scripted.
class ScriptedSecureFormat : public SecureFormat {
public:
    using SecureFormat::SecureFormat;
    bool ready = true;
    int sameVolumeChecks = 0;
    // 622 increments before comparing, so 1 fails the first check and 2 the second; 0 never
    // matches, because the counter starts at 1.
    int volumeMovesAtCheck = 0; // 1-based; 0 = never
    WipeOutcome wipe = WipeOutcome::Completed;
    bool wipeThrows = false;
    std::string journalProblem; // why no crash journal can be written; empty: it can

protected:
    bool SameVolume(const VolumeIdentity&) override {
        return ++sameVolumeChecks != volumeMovesAtCheck;
    }
    bool DriveReady(const VolumeIdentity&) override { return ready; }
    // An empty problem means the journal can be written; otherwise its text becomes the error.
    tl::expected<void, std::string> JournalReady() override {
        if (journalProblem.empty()) {
            return {};
        }
        return tl::make_unexpected(journalProblem);
    }
    WipeOutcome Wipe(const VolumeIdentity&, const WipeSettings&, std::string& failure,
                     ErasureReport& report) override {
        // The throw happens before failure or report are touched.
        if (wipeThrows) {
            throw std::runtime_error("handler failed");
        }
        // Only a completed wipe leaves failure empty; every other outcome gets the same write
        // error.
        failure = wipe == WipeOutcome::Completed ? "" : "Error writing to file";
        report.undeletedFiles = undeleted;
        return wipe;
    }

public:
    std::vector<std::string> undeleted;
};

// The mount point must match what RunFormatStep expects from each request.
VolumeIdentity Stick() {
    VolumeIdentity v;
    v.letter = 'E';
    v.mountPoint = "/media/stick";
    v.device = 0x0811;
    v.blockDevice = true;
    return v;
}

const std::string Drive = "STICK (E:)";
// Step entries as ScriptedFormatStep logs them: step, button, then the caption in brackets.
const std::string Step1 = "STEP 1: &Full Format drive... [Drive STICK (E:)]";
const std::string Step3 = "STEP 3: &Quick Format drive... [Drive STICK (E:)]";
const std::string Page = "page Destroying data on drive STICK (E:)...";
const std::string Failed =
    "failed Quorvane Voidmark was unable to format drive STICK (E:) and destroy its data "
    "beyond recovery.";
const std::string Success =
    "success Drive STICK (E:) has been formatted and its data was destroyed beyond recovery.";

const char* Name(WipeOutcome o) {
    switch (o) {
    case WipeOutcome::Completed:
        return "completed";
    case WipeOutcome::Failed:
        return "failed";
    case WipeOutcome::Interrupted:
        return "interrupted";
    case WipeOutcome::VolumeLost:
        return "volume lost";
    }
    // Reached only for a value outside the four listed.
    return "?";
}

} // namespace

TEST(SecureFormat, EachCombinationOfStepResultsMakesItsCallsClosingAndResult) {
    const WipeOutcome wipes[] = {WipeOutcome::Completed, WipeOutcome::Failed,
                                 WipeOutcome::Interrupted, WipeOutcome::VolumeLost};
    // Quick-format results to run against: success (0) and SHFMT_ERROR.
    const LONG quicks[] = {0, SHFMT_ERROR};

    // STEP 1 not done: nothing after it, whatever the later steps would have done.
    struct NotDone {
        const char* name;
        LONG result;
        std::string error;
        bool stopWanted;
        bool interrupted;
        const char* why; // in the closing message
    };
    // Each case fixes how STEP 1 ends; the wipe and STEP 3 results are varied around it to show
    // that none of them is reached.
    const NotDone notDone[] = {
        {"cancelled", SHFMT_CANCEL, "", false, false, "STEP 1 (full format) failed: cancelled."},
        {"stopped by the user", SHFMT_CANCEL, "refused or failed", true, true,
         "STEP 1 (full format) did not finish: stopped by the user; refused or failed."},
        // The format dialog's Stop: the formatter says how it left the volume.
        {"the format stopped in its dialog", SHFMT_CANCEL,
         "stopped after writing zeros over 3 MiB of 48 MiB", false, true,
         "STEP 1 (full format) did not finish: stopped by the user after writing zeros over 3 "
         "MiB of 48 MiB."},
        {"refused", SHFMT_NOFORMAT, "refused or failed", false, false,
         "STEP 1 (full format) failed: refused or failed."},
        {"failed", SHFMT_ERROR, "refused or failed", false, false,
         "STEP 1 (full format) failed: refused or failed."},
    };
    for (const auto& c : notDone) {
        for (WipeOutcome wipe : wipes) {
            for (LONG quick : quicks) {
                SCOPED_TRACE(std::string("step 1 ") + c.name + ", wipe " + Name(wipe));
                RecordingView view;
                view.stopWanted = c.stopWanted;
                NoQuestions asker;
                ScriptedFormatStep steps(view, c.result, quick);
                steps.fullError = c.error;
                ScriptedSecureFormat sequence(view, asker, steps);
                sequence.wipe = wipe;
                SecureFormatResult r = sequence.Run(Stick(), Drive, WipeSettings{});
                // Only STEP 1 and the failure closing appear, whatever the wipe and STEP 3 would
                // have done.
                EXPECT_EQ(view.calls, (std::vector<std::string>{Step1, Failed}));
                EXPECT_FALSE(r.success);
                EXPECT_EQ(r.interrupted, c.interrupted);
                EXPECT_EQ(r.stepsRun, 1);
                // firstFailure carries the formatter's text as given, including "" when the step
                // was cancelled.
                EXPECT_EQ(r.firstFailure, c.error);
                // The reason must stand as its own paragraph between "\r\r" breaks in the closing.
                EXPECT_NE(view.closing.find(std::string("\r\r") + c.why + "\r\r"),
                          std::string::npos)
                    << view.closing;
            }
        }
    }

    // STEP 1 done: the wipe decides whether STEP 3 comes and whether the run succeeds.
    struct Done {
        WipeOutcome wipe;
        LONG quick;
        std::vector<std::string> calls;
        bool success;
        bool interrupted;
    };
    const Done done[] = {
        {WipeOutcome::Completed,
         0,
         {Step1, Page, "outcome Wiping completed.", Step3, Success},
         true,
         false},
        {WipeOutcome::Completed,
         SHFMT_ERROR,
         {Step1, Page, "outcome Wiping completed.", Step3, Failed},
         false,
         false},
        // A wipe that did not complete still offers STEP 3 and ends failed.
        {WipeOutcome::Failed,
         0,
         {Step1, Page, "outcome Wiping failed.", Step3, Failed},
         false,
         false},
        {WipeOutcome::Failed,
         SHFMT_ERROR,
         {Step1, Page, "outcome Wiping failed.", Step3, Failed},
         false,
         false},
        // A stop ends the run at once: no STEP 3.
        {WipeOutcome::Interrupted,
         0,
         {Step1, Page, "outcome Wiping interrupted by user. (stopped)", Failed},
         false,
         true},
        {WipeOutcome::Interrupted,
         SHFMT_ERROR,
         {Step1, Page, "outcome Wiping interrupted by user. (stopped)", Failed},
         false,
         true},
        // The volume left: what is there now is not to be formatted.
        {WipeOutcome::VolumeLost, 0, {Step1, Page, "outcome Wiping failed.", Failed}, false, false},
        {WipeOutcome::VolumeLost,
         SHFMT_ERROR,
         {Step1, Page, "outcome Wiping failed.", Failed},
         false,
         false},
    };
    for (const auto& c : done) {
        SCOPED_TRACE(std::string("wipe ") + Name(c.wipe) + ", step 3 " + std::to_string(c.quick));
        RecordingView view;
        NoQuestions asker;
        // Any non-negative full result counts as done; 0x1234 stands in for one.
        ScriptedFormatStep steps(view, 0x1234, c.quick);
        ScriptedSecureFormat sequence(view, asker, steps);
        sequence.wipe = c.wipe;
        SecureFormatResult r = sequence.Run(Stick(), Drive, WipeSettings{});
        EXPECT_EQ(view.calls, c.calls);
        EXPECT_EQ(r.success, c.success);
        EXPECT_EQ(r.interrupted, c.interrupted);
        EXPECT_EQ(r.wipe, c.wipe);
    }

    // A stop that came as STEP 1 completed ends the run before the wipe.
    RecordingView view;
    // The stop flag is already set when a successful STEP 1 returns.
    view.stopWanted = true;
    NoQuestions asker;
    ScriptedFormatStep steps(view, 0x1234, 0);
    ScriptedSecureFormat sequence(view, asker, steps);
    SecureFormatResult r = sequence.Run(Stick(), Drive, WipeSettings{});
    // The run ends right after STEP 1 with the failure closing, and the wipe page is never shown.
    EXPECT_EQ(view.calls, (std::vector<std::string>{Step1, Failed}));
    EXPECT_TRUE(r.interrupted);
    EXPECT_EQ(r.stepsRun, 1);
}

TEST(SecureFormat, InaccessibleMovedVolumesAndExceptionsEndWithTheFormatFailedDialog) {
    const std::string moved = "problem Drive E: no longer names the volume you confirmed: "
                              "another volume, or none, is mounted at /media/stick now. Nothing "
                              "was changed on it.";
    struct Case {
        const char* name;
        bool ready;
        int volumeMovesAtCheck;
        std::vector<std::string> calls;
    };
    // A check count of 1 fails the check before STEP 1; 2 fails the check after the wipe, before
    // STEP 3.
    const Case cases[] = {
        {"not accessible",
         false,
         0,
         {"problem STICK (E:)" + std::string(Texts::NotAccessible), Failed}},
        {"another volume before STEP 1", true, 1, {moved, Failed}},
        {"another volume before STEP 3",
         true,
         2,
         {Step1, Page, "outcome Wiping completed.", moved, Failed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingView view;
        NoQuestions asker;
        ScriptedFormatStep steps(view, 0, 0);
        ScriptedSecureFormat sequence(view, asker, steps);
        sequence.ready = c.ready;
        sequence.volumeMovesAtCheck = c.volumeMovesAtCheck;
        SecureFormatResult r = sequence.Run(Stick(), Drive, WipeSettings{});
        EXPECT_EQ(view.calls, c.calls);
        EXPECT_FALSE(r.success);
    }

    {
        SCOPED_TRACE("no crash journal: refused before STEP 1 destroys anything");
        RecordingView view;
        NoQuestions asker;
        ScriptedFormatStep steps(view, 0, 0);
        ScriptedSecureFormat sequence(view, asker, steps);
        // A journal problem is shown as the problem and returned as firstFailure, with no format
        // step run.
        sequence.journalProblem = "the wipe was not started because ...";
        SecureFormatResult r = sequence.Run(Stick(), Drive, WipeSettings{});
        EXPECT_EQ(view.calls, (std::vector<std::string>{
                                  "problem the wipe was not started because ...", Failed}));
        EXPECT_EQ(r.firstFailure, "the wipe was not started because ...");
    }

    RecordingView view;
    NoQuestions asker;
    ScriptedFormatStep steps(view, 0, 0);
    ScriptedSecureFormat sequence(view, asker, steps);
    sequence.wipeThrows = true;
    // The exception leaves Run, yet the expected calls show a failed outcome and the failure
    // closing before it does.
    EXPECT_THROW(sequence.Run(Stick(), Drive, WipeSettings{}), std::runtime_error);
    EXPECT_EQ(view.calls,
              (std::vector<std::string>{Step1, Page, "outcome Wiping failed.", Failed}));
}

// After a wipe that did not complete, nothing claims the data is destroyed: STEP 3's advice
// says what failed, and the closing message names the step, why, and the files left. The
// record lists the formats as they ran.
TEST(SecureFormat, AfterAFailedWipeTheTextsSayWhatFailedAndTheStepsAreRecordedAsTheyRan) {
    RecordingView view;
    NoQuestions asker;
    ScriptedFormatStep steps(view, 0x1234, 0);
    // STEP 1 was asked for a full format, but reports that a quick one ran.
    steps.ranFull = false; // Quick Format ticked in STEP 1's format dialog
    ScriptedSecureFormat sequence(view, asker, steps);
    sequence.wipe = WipeOutcome::Failed;
    sequence.undeleted = {"E:\\0A1B2C3D.TMP"};
    SecureFormatResult r = sequence.Run(Stick(), Drive, WipeSettings{});
    // One advice text per format step; the second is STEP 3's, written after the wipe.
    ASSERT_EQ(steps.advice.size(), 2u);
    EXPECT_EQ(steps.advice[1].find("destroyed beyond recovery"), std::string::npos)
        << steps.advice[1];
    EXPECT_EQ(steps.advice[1], "Wiping drive STICK (E:) did not complete: Error writing to "
                               "file\r\n\r\nData the wipe did not reach may still be "
                               "recoverable. Quorvane Voidmark will now perform a final step, a "
                               "quick format of the drive.");
    EXPECT_EQ(view.closing, "Quorvane Voidmark was unable to format drive STICK (E:) and destroy "
                            "its data beyond recovery.\r\rSTEP 2 (wiping) failed: Error writing "
                            "to file.\r\rThese temporary files could not be deleted; delete them "
                            "by hand:\rE:\\0A1B2C3D.TMP\r\r" +
                                std::string(Texts::NextRestart));
    // The record lists what each format actually ran, noting for STEP 1 that a full format was
    // asked.
    EXPECT_EQ(r.report.steps,
              (std::vector<std::string>{"quick format: done (a full format was asked)",
                                        "quick format: done"}));

    // A completed wipe keeps the advice of a destroyed drive; a failed quick format is
    // then the step named.
    RecordingView view2;
    // The wipe keeps its default, Completed, while STEP 3 fails.
    ScriptedFormatStep steps2(view2, 0x1234, SHFMT_ERROR);
    ScriptedSecureFormat sequence2(view2, asker, steps2);
    sequence2.Run(Stick(), Drive, WipeSettings{});
    ASSERT_EQ(steps2.advice.size(), 2u);
    EXPECT_NE(steps2.advice[1].find("is now destroyed beyond recovery"), std::string::npos);
    EXPECT_NE(view2.closing.find("STEP 3 (quick format) failed: refused or failed."),
              std::string::npos)
        << view2.closing;
}
