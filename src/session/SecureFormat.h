// The secure format of one confirmed volume, in three steps: a full format (STEP 1), a
// wipe of the whole free space (STEP 2), a quick format (STEP 3). It runs after the user
// confirmed; a front end supplies how steps, progress and questions are shown.
#pragma once

#include "platform/drives/VolumeIdentity.h"
#include "session/FormatReadiness.h"
#include "session/WipeSession.h"
#include "session/WipeSettings.h"
#include "session/WipeView.h"

#include <string>
#include <tl/expected.hpp>

class IFormatStep;
class IQuestionAsker;

// What a front end shows of the whole run besides the wipe.
class ISecureFormatView : public IWipeView {
public:
    // An error message box: the drive is not accessible, a step was refused or failed.
    virtual void ShowProblem(const std::string& text) = 0;
    // The progress page: heading "Destroying data on drive %s...", log cleared, gauge 0.
    virtual void ShowWipePage(const std::string& heading, const std::string& note) = 0;
    // The wipe's outcome text (bold on the page); stopped: the gauge stays where it stood.
    // detail: the first failure of a wipe that did not complete, else empty.
    virtual void ShowWipeOutcome(const std::string& text, bool stopped,
                                 const std::string& detail) = 0;
    // Back on the start page: the success message or the format-failed dialog.
    virtual void ShowClosing(bool success, const std::string& text) = 0;
};

struct SecureFormatResult {
    bool success = false;
    bool interrupted = false; // the user stopped a format or the wipe
    bool refused = false;     // refused before anything was changed (another volume, say)
    int stepsRun = 0;         // 1..3: the last step that was started
    WipeOutcome wipe = WipeOutcome::Failed;
    std::string firstFailure;
    // The wipe's record, with the formats in its steps.
    ErasureReport report;
};

class SecureFormat {
public:
    SecureFormat(ISecureFormatView& view, IQuestionAsker& asker, IFormatStep& formatStep)
        : view_(view), asker_(asker), formatStep_(formatStep) {}
    virtual ~SecureFormat() = default;

    // volume: as it was read for the confirmation; every step first checks that it is still
    // the one at its letter. driveText: the drive's display name, read once and used in
    // every message of the run. Ends with ShowClosing in every case, also when a step throws
    // (the exception then travels on).
    SecureFormatResult Run(const VolumeIdentity& volume, const std::string& driveText,
                           const WipeSettings& settings);

    // For a process that is about to exit without unwinding: ends the running wipe's crash
    // journal (see WipeSession::EndJournalForExit).
    void EndJournalForExit();

protected:
    // Whether the confirmed volume is still the one mounted at its mount point.
    virtual bool SameVolume(const VolumeIdentity& volume);
    // Whether the drive's root can be entered.
    virtual bool DriveReady(const VolumeIdentity& volume);
    // What will stop a format of the volume now (a refused format step is told by it).
    virtual FormatReadiness Readiness(const VolumeIdentity& volume);
    // Whether STEP 2 will find room for its crash journal (WipeSession::JournalReady).
    virtual tl::expected<void, std::string> JournalReady();
    // STEP 2; firstFailure receives what went wrong, report the wipe's record.
    virtual WipeOutcome Wipe(const VolumeIdentity& volume, const WipeSettings& settings,
                             std::string& firstFailure, ErasureReport& report);

private:
    ISecureFormatView& view_;
    IQuestionAsker& asker_;
    IFormatStep& formatStep_;
    WipeSession* runningWipe_ = nullptr; // during the wipe step
};
