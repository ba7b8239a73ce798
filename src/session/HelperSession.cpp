/*
 * The root side of a run: it greets the window, waits for a Start, cleans what killed runs left
 * behind, runs the secure format or the free-space wipe, and sends End. The session is the view,
 * question asker and format step of SecureFormat and WipeSession, so each of their calls becomes a
 * line to the window, and calls that must wait read the window's lines until the awaited one
 * comes. The shared flags stop_, inputEnded_ and formatStop_ are set when the window goes away,
 * sends Stop or the stop signal fires. Once input has ended, every wait returns at once. All
 * reading goes through ReadOne, which refuses bad or unexpected lines with a ProtocolError and
 * goes on.
 */
#include "session/HelperSession.h"

#include "platform/util/ScopeExit.h"
#include "platform/volume/MkfsRecipe.h"
#include "platform/volume/ShellFormat.h"
#include "platform/volume/VolumeFormatter.h"
#include "session/FormatRecord.h"
#include "session/LeftoverRecovery.h"
#include "session/SessionTexts.h"
#include "session/WipeSession.h"
#include "session/WipeSettings.h"

#include <variant>

using namespace helper;

namespace {

// At most one progress line per interval for the same stage; a finished count or a new stage is
// always sent.
constexpr auto ProgressInterval = std::chrono::milliseconds(100);

// Maps the wipe's outcome to the End field.
EndWipe EndOf(WipeOutcome outcome) {
    switch (outcome) {
    case WipeOutcome::Completed:
        return EndWipe::Completed;
    case WipeOutcome::Failed:
        return EndWipe::Failed;
    case WipeOutcome::Interrupted:
        return EndWipe::Interrupted;
    case WipeOutcome::VolumeLost:
        return EndWipe::VolumeLost;
    }
    // Reached only for a value outside the listed enumerators, which is reported as a failure.
    return EndWipe::Failed;
}

// The method the window chose, made here from its passes (the helper reads no settings).
TWipeMethod MethodOf(const MethodSpec& spec) {
    // The passes are copied in the order the request lists them.
    TWipeMethod method;
    method.Name = spec.name;
    for (const TWipePass& pass : spec.passes) {
        *method.AddPass() = pass;
    }
    return method;
}

// The settings the start request asks for, with method (which must outlive them).
WipeSettings SettingsOf(const Start& start, TWipeMethod& method) {
    WipeSettings settings;
    // Only a pointer is kept, so the caller's local method must stay alive as long as the settings
    // are used.
    settings.method = &method;
    settings.bufferBytes = start.bufferBytes;
    settings.directWrites = start.directWrites;
    settings.showErrors = start.showErrors;
    settings.stayMounted = start.stayMounted;
    return settings;
}

} // namespace

// A write that fails sets all three stop flags, so every wait ends and the run stops at its next
// check.
void HelperSession::Send(const ToWindow& message) {
    if (!channel_.WriteLine(HelperProtocol::Encode(message))) {
        // Nobody reads any more: the window is gone, which is Stop.
        stop_ = true;
        inputEnded_ = true;
        formatStop_ = true;
    }
}

// Every refusal the window sees carries the same ending.
void HelperSession::SendError(const std::string& text) {
    Send(ProtocolError{text + "; nothing was done for it"});
}

// Returns nullopt when nothing was taken (a timeout, the end of input, or input already ended),
// otherwise the handler's Take, or No for a refused line. Poll loops while a value comes back, so
// a refused line does not end its look.
std::optional<HelperSession::Take> HelperSession::ReadOne(int timeoutMs, const Handler& handle) {
    // The stop signal is checked once per read and is treated like the window's end.
    if (!inputEnded_ && stopSignal_ && *stopSignal_) {
        // Told to end (the system shuts down): as if the window had gone.
        inputEnded_ = true;
        stop_ = true;
        formatStop_ = true;
    }
    if (inputEnded_) {
        return std::nullopt;
    }
    std::string line;
    // WaitFor passes -1 and Poll passes 0.
    switch (channel_.ReadLine(line, timeoutMs)) {
    case ILineChannel::Read::Nothing:
        return std::nullopt;
    case ILineChannel::Read::End:
        inputEnded_ = true;
        stop_ = true;
        formatStop_ = true;
        return std::nullopt;
    // The line is dropped unread; returning No lets a Poll go on with the next line.
    case ILineChannel::Read::TooLong:
        SendError("a line longer than " + std::to_string(MaxLineToHelper) + " bytes was refused");
        return Take::No;
    case ILineChannel::Read::Line:
        break;
    }
    const auto message = HelperProtocol::DecodeToHelper(line);
    if (!message) {
        SendError("a line was refused: " + message.error());
        return Take::No;
    }
    // No from the handler means the message is valid but not expected at this point.
    const Take taken = handle(*message);
    if (taken == Take::No) {
        SendError(std::string("a \"") + HelperProtocol::TypeName(*message) +
                  "\" line came out of order");
    }
    return taken;
}

// Both Yes and No keep waiting; only Done ends the wait. Returns false when input ended first.
bool HelperSession::WaitFor(const Handler& handle) {
    while (!inputEnded_) {
        if (ReadOne(-1, handle) == Take::Done) {
            return true;
        }
    }
    return false;
}

void HelperSession::Poll(const Handler& handle) {
    // Everything that is there now; a refused line does not end the look.
    while (ReadOne(0, handle)) {
    }
}

// Stop is taken wherever a handler falls back to this. It returns Yes, not Done, so the caller's
// wait goes on until its own message arrives.
HelperSession::Take HelperSession::TakeStop(const ToHelper& message) {
    if (std::holds_alternative<Stop>(message)) {
        stop_ = true;
        return Take::Yes;
    }
    return Take::No;
}

// Any line before the Start is refused as out of order. Exit code 2 means input ended without a
// Start; otherwise the code is 0 and the outcome travels in End.
int HelperSession::Run() {
    Send(Hello{});
    std::optional<Start> start;
    WaitFor([&](const ToHelper& message) {
        if (const auto* s = std::get_if<Start>(&message)) {
            start = *s;
            return Take::Done;
        }
        return Take::No;
    });
    if (!start) {
        return 2;
    }
    End end = Act(*start);
    Send(end);
    return 0;
}

// Recover runs the clean-up on demand and returns its lines without mapping a drive; the other
// tasks run it in the AtStart mode first.
End HelperSession::Act(const Start& start) {
    // What killed runs left behind is cleaned first, whatever was asked.
    End end;
    std::vector<std::string> recovered =
        LeftoverRecovery::Run(start.task == Task::Recover ? LeftoverRecovery::Mode::OnDemand
                                                          : LeftoverRecovery::Mode::AtStart);
    if (start.task == Task::Recover) {
        end.lines = std::move(recovered);
        end.success = true;
        return end;
    }
    // mapDrive_ is optional. When it fails, the run is refused after the problem is acknowledged,
    // and End still carries the clean-up lines.
    if (mapDrive_) {
        if (const auto mapped = mapDrive_(start.volume.letter, start.volume.mountPoint); !mapped) {
            end.refused = true;
            end.firstFailure = mapped.error();
            ShowProblem(end.firstFailure);
            end.lines = std::move(recovered);
            return end;
        }
    }
    end = start.task == Task::SecureFormat ? RunSecureFormat(start) : RunWipe(start);
    // The clean-up lines come before those the run itself added.
    end.lines.insert(end.lines.begin(), recovered.begin(), recovered.end());
    return end;
}

End HelperSession::RunSecureFormat(const Start& start) {
    TWipeMethod method = MethodOf(start.method);
    const WipeSettings settings = SettingsOf(start, method);

    // This session fills all three roles. running_ lets EndJournalForExit reach the run, and
    // ScopeExit clears it on every way out.
    SecureFormat run(*this, *this, *this);
    running_ = &run;
    const ScopeExit notRunning([this] { running_ = nullptr; });
    // Every step checks the confirmed volume is the one mounted at its letter, and refuses
    // (with nothing changed) when it is not.
    const SecureFormatResult result = run.Run(start.volume, start.driveText, settings);
    End end;
    end.success = result.success;
    end.interrupted = result.interrupted;
    end.refused = result.refused;
    end.stepsRun = result.stepsRun;
    // The wipe result and report are taken only once at least two steps ran: with stepsRun 1, End
    // says NotRun and reportJson stays empty.
    end.wipe = result.stepsRun >= 2 ? EndOf(result.wipe) : EndWipe::NotRun;
    end.firstFailure = result.firstFailure;
    if (result.stepsRun >= 2) {
        end.reportJson = result.report.ToJson();
    }
    return end;
}

// The volume check is made here once before the WipeSession starts; a mismatch is shown and waits
// for Ack before End is built.
End HelperSession::RunWipe(const Start& start) {
    TWipeMethod method = MethodOf(start.method);
    const WipeSettings settings = SettingsOf(start, method);
    End end;
    end.stepsRun = 0;
    if (!SameVolumeMounted(start.volume)) {
        end.refused = true;
        end.firstFailure = FormatText(
            Texts::VolumeChanged, {std::string(1, start.volume.letter), start.volume.mountPoint});
        ShowProblem(end.firstFailure);
        return end;
    }
    WipeSession session(*this, *this);
    const WipeOutcome outcome = session.Run(start.volume, settings);
    end.success = outcome == WipeOutcome::Completed;
    end.interrupted = outcome == WipeOutcome::Interrupted;
    end.wipe = EndOf(outcome);
    end.firstFailure = session.FirstFailure();
    end.reportJson = session.Report().ToJson();
    return end;
}

// Does something only while a secure format is running.
void HelperSession::EndJournalForExit() {
    if (running_) {
        running_->EndJournalForExit();
    }
}

// --- The view -------------------------------------------------------------------------

void HelperSession::AddLogLine(const std::string& line) {
    Send(LogLine{LineKind::Log, line});
}

void HelperSession::AddCheckingLine(const std::string& line) {
    Send(LogLine{LineKind::Checking, line});
}

void HelperSession::AppendToLastLogLine(const std::string& text) {
    Send(LogLine{LineKind::Append, text});
}

void HelperSession::ShowNote(const std::string& text) {
    Send(LogLine{LineKind::Note, text});
}

// Skipped only when the stage is unchanged, the count is not finished and the interval has not
// passed. For example, with stage "x" sent at 0 ms, a call at 40 ms is dropped, one at 120 ms is
// sent, and done == total is sent at any time.
void HelperSession::ShowProgress(std::int64_t done, std::int64_t total, const std::string& stage) {
    const auto now = std::chrono::steady_clock::now();
    if (stage == lastStage_ && done < total && now - lastProgress_ < ProgressInterval) {
        return;
    }
    lastProgress_ = now;
    lastStage_ = stage;
    Send(Progress{done, total, stage});
}

// Only Stop is taken; any other waiting line is refused as out of order.
void HelperSession::ProcessPendingEvents() {
    Poll([this](const ToHelper& message) { return TakeStop(message); });
}

bool HelperSession::StopWanted() {
    ProcessPendingEvents();
    return stop_;
}

// Blocks until Ack. A Stop that arrives meanwhile is noted and the wait goes on; once input has
// ended it returns at once.
void HelperSession::ShowProblem(const std::string& text) {
    Send(Problem{text});
    // The run goes on when the user has read it, as it does behind a message box.
    WaitFor([this](const ToHelper& message) {
        return std::holds_alternative<Ack>(message) ? Take::Done : TakeStop(message);
    });
}

void HelperSession::ShowWipePage(const std::string& heading, const std::string& note) {
    // Forgets the stage, so the first progress after a new page is sent whatever the interval.
    lastStage_.clear();
    Send(WipePage{heading, note});
}

void HelperSession::ShowWipeOutcome(const std::string& text, bool stopped,
                                    const std::string& detail) {
    Send(WipeOutcomeShown{text, stopped, detail});
}

void HelperSession::ShowClosing(bool success, const std::string& text) {
    Send(Closing{success, text});
    WaitFor([this](const ToHelper& message) {
        return std::holds_alternative<Ack>(message) ? Take::Done : TakeStop(message);
    });
}

// --- Questions ------------------------------------------------------------------------

TErrorHandlingDecision HelperSession::Ask(bool crc, const ErrorReport& report, bool& ignoreAll) {
    // Returns ehAbort without sending when nobody can answer. ignoreAll is written only when an
    // answer is taken.
    if (inputEnded_) {
        // Nobody can answer: the window is gone, which is Stop.
        return ehAbort;
    }
    Send(Question{crc, report});
    std::optional<Answer> answer;
    WaitFor([&](const ToHelper& message) {
        const auto* a = std::get_if<Answer>(&message);
        if (!a) {
            return TakeStop(message); // noted; the question stays open
        }
        // A Skip is refused as out of order and the question stays open for a valid answer.
        if (crc && a->decision == ehSkip) {
            return Take::No; // a checksum error has no Skip
        }
        answer = *a;
        return Take::Done;
    });
    // Input ended before any answer was taken.
    if (!answer) {
        return ehAbort;
    }
    ignoreAll = answer->ignoreAll;
    return answer->decision;
}

TErrorHandlingDecision HelperSession::AskIOError(const ErrorReport& report, bool& ignoreAll) {
    return Ask(false, report, ignoreAll);
}

TErrorHandlingDecision HelperSession::AskCRCError(const ErrorReport& report, bool& ignoreAll) {
    return Ask(true, report, ignoreAll);
}

// --- Format steps ---------------------------------------------------------------------

FormatInspection HelperSession::Inspect(const VolumeIdentity& volume) {
    // refused is set either from the formatter's own failure or from a volume that changed, and
    // the rest then stays empty. Otherwise the list holds only the recipes
    // VolumeFormatter::CanCreate accepts.
    FormatInspection inspection;
    VolumeFormatter formatter(volume.letter);
    if (formatter.Inspect() != 0) {
        inspection.refused = formatter.ErrorText();
        return inspection;
    }
    if (!SameVolumeMounted(volume)) {
        inspection.refused = "drive " + std::string(1, volume.letter) +
                             ": no longer holds the volume you confirmed; nothing was changed";
        return inspection;
    }
    const VolumeFormatter::Target& target = formatter.GetTarget();
    inspection.sizeBytes = target.size;
    inspection.fileSystem = target.fileSystem;
    inspection.label = target.label;
    for (const MkfsRecipe& type : MkfsRecipe::All()) {
        if (VolumeFormatter::CanCreate(type.Name())) {
            inspection.fileSystems.push_back(type.Name());
        }
    }
    return inspection;
}

FormatDone HelperSession::Format(const VolumeIdentity& volume, const FormatRun& run) {
    VolumeFormatter::Request request;
    request.full = run.full;
    request.fileSystem = run.fileSystem;
    request.label = run.label;
    // The formatter checks it is still this volume right before it unmounts.
    request.volume = volume;
    // FormatStop stops only the format, while Stop stops the run and its format. Both return Yes
    // so a Poll keeps reading.
    const auto takeStops = [this](const ToHelper& message) {
        if (std::holds_alternative<FormatStop>(message)) {
            formatStop_ = true;
            return Take::Yes;
        }
        if (TakeStop(message) == Take::Yes) {
            formatStop_ = true; // a stop of the run stops its format first
            return Take::Yes;
        }
        return Take::No;
    };
    // Throttled on its own clock; the last count is always sent. Returning false asks the
    // formatter to stop.
    request.onProgress = [this, takeStops](std::uint64_t done, std::uint64_t total) {
        const auto now = std::chrono::steady_clock::now();
        if (done >= total || now - lastFormatProgress_ >= ProgressInterval) {
            lastFormatProgress_ = now;
            Send(FormatProgress{done, total});
        }
        Poll(takeStops);
        return !formatStop_;
    };
    request.stopRequested = [this, takeStops] {
        Poll(takeStops);
        return formatStop_;
    };
    request.onWait = [this, takeStops] { Poll(takeStops); };

    // Reset for each format, so a FormatStop of an earlier format does not carry over.
    formatStop_ = false;
    std::string why;
    LONG result = SHFMT_ERROR;
    {
        // A format that is killed is named at the next start.
        FormatRecord record;
        // Attach comes before the wrap below, which captures whatever onStage then holds and calls
        // it before telling the window. The record lives for exactly this format's scope.
        record.Attach(request);
        // The dialog learns each stage, so it can say while mkfs runs that Stop waits for it.
        request.onStage = [this, recordStage = request.onStage](
                              VolumeFormatter::Stage stage, const VolumeFormatter::Target& target,
                              const std::string& fileSystem, bool full) {
            if (recordStage) {
                recordStage(stage, target, fileSystem, full);
            }
            Send(FormatStageShown{stage});
        };
        // The drive's index counts from 'A', so 'C' gives 2.
        result = SHFormatDrive(static_cast<UINT>(volume.letter - 'A'), SHFMT_ID_DEFAULT,
                               run.full ? SHFMT_OPT_FULL : 0, request, &why);
    }
    FormatDone done;
    done.result = result;
    // After a stop the formatter says how it left the volume.
    done.errorText = result == SHFMT_CANCEL && why.empty() ? "the format was stopped" : why;
    // Any result other than the three failure codes is a success: full is recorded and no error
    // text is sent.
    if (result != SHFMT_CANCEL && result != SHFMT_ERROR && result != SHFMT_NOFORMAT) {
        done.full = run.full;
        done.errorText.clear();
    }
    return done;
}

// Each FormatRun formats (unless the inspection refused), inspects again and answers with
// FormatDone. The dialog may run several formats, and the last one decides the step's result.
// lastFormatFull_ is reset first, so a step without a format reports none.
FormatStepResult HelperSession::RunFormatStep(const FormatStepRequest& request) {
    lastFormatFull_.reset();
    const auto closed = tl::unexpected(CodedError{SHFMT_CANCEL, std::string()});
    if (inputEnded_) {
        return closed;
    }
    VolumeIdentity volume = request.volume;
    FormatInspection inspection = Inspect(volume);
    Send(FormatStepShown{request, inspection});
    std::optional<FormatDone> last;
    std::optional<bool> accepted;
    WaitFor([&](const ToHelper& message) {
        if (const auto* run = std::get_if<FormatRun>(&message)) {
            FormatDone done;
            if (!inspection.refused.empty()) {
                // What the dialog showed as refused is not formatted on a later ask either.
                done.result = SHFMT_NOFORMAT;
                done.errorText = inspection.refused;
            } else {
                done = Format(volume, *run);
                // Unless the formatter refused outright, ReformattedVolume is asked for the
                // volume's new identity; when it gives one, later inspections and formats check
                // against it.
                if (done.result != SHFMT_NOFORMAT) {
                    // A file system made here has a new UUID; the volume is still the one
                    // confirmed.
                    if (auto formatted = ReformattedVolume(volume)) {
                        volume = std::move(*formatted);
                    }
                }
            }
            // The dialog gets the state after this format, which the next FormatRun is also judged
            // by.
            inspection = Inspect(volume);
            done.inspection = inspection;
            Send(done);
            last = done;
            return Take::Yes; // the step goes on until the dialog closes
        }
        if (const auto* end = std::get_if<FormatStepEnd>(&message)) {
            accepted = end->accepted;
            return Take::Done;
        }
        if (std::holds_alternative<FormatStop>(message)) {
            // The dialog's Stop for a format that ended as it was clicked: nothing to stop.
            return Take::Yes;
        }
        return TakeStop(message);
    });
    // The step's result is what was formatted here, never what the window says.
    if (!accepted || !*accepted) {
        return closed;
    }
    if (last) {
        lastFormatFull_ = last->full;
        return FormatStepResultOf(last->result, last->errorText);
    }
    // Accepted without any format, on a volume refused for formatting: the refusal becomes the
    // step's error.
    if (!inspection.refused.empty()) {
        return tl::unexpected(CodedError{SHFMT_NOFORMAT, inspection.refused});
    }
    return closed;
}
