#include "session/SecureFormat.h"

#include "engine/DiskInfo.h"
#include "platform/util/ScopeExit.h"
#include "platform/volume/ShellFormat.h"
#include "session/FormatStep.h"
#include "session/SessionTexts.h"

namespace {

bool FormatDone(LONG result) {
    return result != SHFMT_ERROR && result != SHFMT_CANCEL && result != SHFMT_NOFORMAT;
}

// The format as it ran ("quick format: done (a full format was asked)"), or as it was asked
// when it did not run or its kind is not known.
std::string StepText(bool asked, std::optional<bool> ran, LONG result, const std::string& error) {
    const bool full = ran.value_or(asked);
    std::string text = full ? "full format" : "quick format";
    if (FormatDone(result) && ran && *ran != asked) {
        return text + ": done (" + (asked ? "a full" : "a quick") + " format was asked)";
    }
    switch (result) {
    case SHFMT_CANCEL:
        text += ": cancelled";
        break;
    case SHFMT_NOFORMAT:
        text += ": refused";
        break;
    case SHFMT_ERROR:
        text += ": failed";
        break;
    default:
        return text + ": done";
    }
    return error.empty() ? text : text + " (" + error + ")";
}

// A format step that ends cancelled with a reason ran a format that a Stop ended (a step
// closed before any format ends cancelled with none).
bool FormatStopped(LONG result, const std::string& error) {
    return result == SHFMT_CANCEL && !error.empty();
}

// Why the run ended, for a format the user stopped: the formatter says how it left the
// volume ("stopped before anything was changed", "stopped after writing zeros over ...").
std::string StoppedByTheUser(const std::string& how) {
    const std::string stopped = "stopped";
    if (how.rfind(stopped, 0) == 0) {
        return "stopped by the user" + how.substr(stopped.size());
    }
    return "stopped by the user; " + how;
}

// Whether a new file system stands on the volume in place of the one it held: a format that
// was stopped while mkfs ran was let finish.
bool QuickFormatMade(const VolumeIdentity& volume) {
    const auto now = ReformattedVolume(volume);
    return now && !now->uuid.empty() && now->uuid != volume.uuid;
}

// A format step (STEP 1 full, STEP 3 quick) as it ended, with its line for the report.
struct FormatStepOutcome {
    LONG result = 0;
    std::string error; // why it was refused or failed, or how it was stopped
    std::string line;  // "full format: done", "quick format: failed (...)", ...
    // The quick format was stopped while mkfs ran, which was let finish: a new file system
    // stands on the volume all the same.
    bool madeWhenStopped = false;
    bool Done() const { return FormatDone(result); }
};

FormatStepOutcome RunStep(IFormatStep& formatStep, const FormatStepRequest& request) {
    FormatStepOutcome o;
    if (FormatStepResult ran = formatStep.RunFormatStep(request)) {
        o.result = *ran;
    } else {
        o.result = ran.error().code;
        o.error = std::move(ran.error().text);
    }
    if (!request.full && o.result == SHFMT_CANCEL && QuickFormatMade(request.volume)) {
        o.madeWhenStopped = true;
        o.line = "quick format: done (" + o.error + ")";
    } else {
        o.line = StepText(request.full, formatStep.LastFormatFull(), o.result, o.error);
    }
    return o;
}

} // namespace

void SecureFormat::EndJournalForExit() {
    if (runningWipe_) {
        runningWipe_->EndJournalForExit();
    }
}

bool SecureFormat::SameVolume(const VolumeIdentity& volume) {
    return SameVolumeMounted(volume);
}

bool SecureFormat::DriveReady(const VolumeIdentity& volume) {
    return DriveAccessible(std::string(1, volume.letter) + ":\\");
}

FormatReadiness SecureFormat::Readiness(const VolumeIdentity& volume) {
    return FormatReadiness::Check(volume.letter, ResolveDriveVolume(volume.letter));
}

tl::expected<void, std::string> SecureFormat::JournalReady() {
    return WipeSession::JournalReady();
}

WipeOutcome SecureFormat::Wipe(const VolumeIdentity& volume, const WipeSettings& settings,
                               std::string& firstFailure, ErasureReport& report) {
    WipeSession session(view_, asker_);
    session.NameDataNotInFreeSpace(false);
    runningWipe_ = &session;
    const ScopeExit notRunning([this] { runningWipe_ = nullptr; });
    // After the full format the volume is the program's own: its free extents are always
    // reached through the device, whatever the setting for a wipe of a volume in use.
    WipeSettings own = settings;
    own.stayMounted = false;
    WipeOutcome outcome = session.Run(volume, own);
    firstFailure = session.FirstFailure();
    report = session.Report();
    return outcome;
}

SecureFormatResult SecureFormat::Run(const VolumeIdentity& confirmed, const std::string& driveText,
                                     const WipeSettings& settings) {
    VolumeIdentity volume = confirmed;
    SecureFormatResult result;
    std::vector<std::string> steps; // the formats, for the report
    // The closing message is shown when the run leaves, whichever way it leaves.
    // The step that failed and why, for the closing message, and what the user can do.
    std::string failedStep, why, next;
    const ScopeExit closing([&] {
        result.report.steps = steps;
        if (result.success) {
            view_.ShowClosing(true, FormatText(Texts::Success, {driveText}));
            return;
        }
        std::string text = FormatText(Texts::FormatFailed, {driveText});
        if (!failedStep.empty()) {
            text += "\r\r" + FormatText(result.interrupted ? Texts::StepStopped : Texts::StepFailed,
                                        {failedStep, why.empty() ? std::string("unknown") : why});
            if (!text.empty() && text.back() != '.') {
                text += '.';
            }
        }
        if (!result.report.undeletedFiles.empty()) {
            text += std::string("\r\r") + Texts::FilesLeft;
            for (const std::string& file : result.report.undeletedFiles) {
                text += "\r" + file;
            }
        }
        if (!next.empty()) {
            text += "\r\r" + next;
        }
        view_.ShowClosing(false, text);
    });
    auto formatWhy = [](LONG format, const std::string& error) -> std::string {
        if (!error.empty()) {
            return error;
        }
        return format == SHFMT_CANCEL ? "cancelled" : format == SHFMT_NOFORMAT ? "refused" : "";
    };
    // What to do after a format step that did not format.
    auto nextAfterFormat = [&](LONG format, const std::string& error) -> std::string {
        if (format == SHFMT_NOFORMAT) {
            if (!SameVolume(volume)) {
                return Texts::NextPickAgain;
            }
            switch (Readiness(volume).kind) {
            case FormatReadiness::Kind::NeedsAuthentication:
                return Texts::NextAuthentication;
            case FormatReadiness::Kind::Refused:
                return Texts::NextProtected;
            case FormatReadiness::Kind::NothingMounted:
                return Texts::NextMount;
            case FormatReadiness::Kind::Ready:
                break;
            }
            return Texts::NextRefused;
        }
        // Closed before a format began: nothing changed; else the volume was partly written.
        return format == SHFMT_CANCEL && error.empty() ? Texts::NextNotStarted : Texts::NextRestart;
    };

    if (!DriveReady(volume)) {
        view_.ShowProblem(driveText + Texts::NotAccessible);
        failedStep = "STEP 1 (full format)";
        why = "the drive is not accessible";
        next = Texts::NextMount;
        return result;
    }

    // No journal, no wipe: a state folder that cannot hold the wipe's crash journal is
    // found before STEP 1 destroys anything, not after it (STEP 2 still checks).
    if (const auto journal = JournalReady(); !journal) {
        result.firstFailure = journal.error();
        view_.ShowProblem(result.firstFailure);
        return result;
    }

    FormatStepRequest step;
    step.volume = volume;
    step.caption = FormatText(Texts::StepCaption, {driveText});

    // Each step starts only on the volume the user confirmed.
    auto refusedAsMoved = [&] {
        if (SameVolume(volume)) {
            return false;
        }
        result.firstFailure =
            FormatText(Texts::VolumeChanged, {std::string(1, volume.letter), volume.mountPoint});
        view_.ShowProblem(result.firstFailure);
        why = result.firstFailure;
        next = Texts::NextPickAgain;
        return true;
    };

    result.stepsRun = 1;
    failedStep = "STEP 1 (full format)";
    if (refusedAsMoved()) {
        result.refused = true;
        return result;
    }
    step.full = true;
    step.step = Texts::Step1;
    step.advice = FormatText(Texts::Step1Advice, {driveText});
    step.button = Texts::Step1Button;
    const FormatStepOutcome full = RunStep(formatStep_, step);
    steps.push_back(full.line);
    if (!full.Done()) {
        result.firstFailure = full.error;
        const bool stopped = FormatStopped(full.result, full.error);
        result.interrupted = stopped || (full.result == SHFMT_CANCEL && view_.StopWanted());
        why = stopped ? StoppedByTheUser(full.error) : formatWhy(full.result, full.error);
        result.refused = full.result == SHFMT_NOFORMAT;
        next = nextAfterFormat(full.result, full.error);
        return result;
    }
    // The new file system has a UUID of its own; the device and the place are still the
    // confirmed volume's (else the next check refuses what is there).
    if (const auto formatted = ReformattedVolume(volume)) {
        volume = *formatted;
    }
    // A stop that came as the format ended still ends the run here, before the wipe.
    if (view_.StopWanted()) {
        result.interrupted = true;
        why = "stopped by the user";
        next = Texts::NextRestart;
        return result;
    }

    result.stepsRun = 2;
    failedStep = "STEP 2 (wiping)";
    why = "the wipe ended unexpectedly";
    view_.ShowWipePage(FormatText(Texts::ProgressHeading, {driveText}), Texts::WipeNote);
    try {
        result.wipe = Wipe(volume, settings, result.firstFailure, result.report);
    } catch (...) {
        // The page still tells how the wipe ended before the exception travels on.
        view_.ShowWipeOutcome(Texts::WipeFailed, false, std::string());
        throw;
    }
    const bool stopped = result.wipe == WipeOutcome::Interrupted;
    view_.ShowWipeOutcome(WipeSession::OutcomeText(result.wipe), stopped,
                          result.wipe == WipeOutcome::Completed ? std::string()
                                                                : result.firstFailure);
    const bool wiped = result.wipe == WipeOutcome::Completed;
    if (wiped) {
        failedStep.clear();
        why.clear();
    } else {
        why = result.firstFailure;
    }
    if (stopped) {
        result.interrupted = true;
        next = Texts::NextRestart;
        return result;
    }
    if (result.wipe == WipeOutcome::VolumeLost) {
        // What is at the mount point now is not the confirmed volume: nothing to format.
        next = Texts::NextLost;
        return result;
    }
    if (!wiped) {
        next = Texts::NextRestart;
    }

    result.stepsRun = 3;
    // A failed wipe stays the step named; a failed quick format after a good wipe is.
    if (wiped) {
        failedStep = "STEP 3 (quick format)";
    }
    if (refusedAsMoved()) {
        next = wiped ? Texts::NextQuickFormat : Texts::NextLost;
        return result;
    }
    step.volume = volume; // with the UUID of the file system STEP 1 made
    step.full = false;
    step.step = Texts::Step3;
    // Only a wipe that completed destroyed the data; after any other the advice says so.
    step.advice =
        wiped ? FormatText(Texts::Step3Advice, {driveText})
              : FormatText(Texts::Step3AdviceAfterFailure,
                           {driveText, result.firstFailure.empty() ? std::string("unknown failure")
                                                                   : result.firstFailure});
    step.button = Texts::Step3Button;
    const FormatStepOutcome quick = RunStep(formatStep_, step);
    steps.push_back(quick.line);
    // A stop during mkfs lets it finish: the quick format was made all the same, and after
    // a completed wipe the data is gone. Saying otherwise would be false.
    if (!quick.madeWhenStopped && !quick.Done()) {
        if (result.firstFailure.empty()) {
            result.firstFailure = quick.error;
        }
        if (wiped) {
            why = FormatStopped(quick.result, quick.error) ? StoppedByTheUser(quick.error)
                                                           : formatWhy(quick.result, quick.error);
            next = Texts::NextQuickFormat;
        }
        result.interrupted = FormatStopped(quick.result, quick.error) ||
                             (quick.result == SHFMT_CANCEL && view_.StopWanted());
        return result;
    }
    result.success = result.wipe == WipeOutcome::Completed;
    return result;
}
