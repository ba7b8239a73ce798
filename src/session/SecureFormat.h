// The secure format of one confirmed volume, in three steps: a full format (STEP 1), a
// wipe of the whole free space (STEP 2), a quick format (STEP 3). It runs after the user
// confirmed; a front end supplies how steps, progress and questions are shown.
#pragma once

#include "platform/VolumeIdentity.h"
#include "session/WipeSession.h"
#include "session/WipeSettings.h"
#include "session/WipeView.h"

#include <string>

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
    virtual void ShowWipeOutcome(const std::string& text, bool stopped) = 0;
    // Back on the start page: the success message or the format-failed dialog.
    virtual void ShowClosing(bool success, const std::string& text) = 0;
};

struct SecureFormatResult {
    bool success = false;
    bool interrupted = false; // the user stopped a format or the wipe
    int stepsRun = 0;         // 1..3: the last step that was started
    WipeOutcome wipe = WipeOutcome::Failed;
    std::string firstFailure;
};

class SecureFormat {
public:
    SecureFormat(ISecureFormatView& view, IQuestionAsker& asker, IFormatStep& formatStep)
        : view_(view), asker_(asker), formatStep_(formatStep) {}

    // driveText: the drive's display name, read once and used in every message of the run.
    SecureFormatResult Run(const VolumeIdentity& volume, const std::string& driveText,
                           const WipeSettings& settings);

private:
    ISecureFormatView& view_;
    IQuestionAsker& asker_;
    IFormatStep& formatStep_;
};
