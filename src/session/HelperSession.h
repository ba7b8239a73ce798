// The privileged half of the desktop program: reads one start request from the window,
// runs the secure format (or the wipe, or the clean-up of leftovers) with the same session
// as every front end, and is the session's view, question asker and format step over the
// line protocol. It trusts nothing the window says: the volume is read afresh and each step
// checks it is the one confirmed, the formatter refuses protected volumes itself, and a line
// that is malformed, too long, of an unknown type or out of order gets an error line and no
// action. The end of its input is Stop: a question is answered Abort, a format is stopped
// where the volume stays usable, the wipe stops and deletes its files.
#pragma once

#include "platform/util/LineChannel.h"
#include "session/FormatStep.h"
#include "session/HelperProtocol.h"
#include "session/QuestionAsker.h"
#include "session/SecureFormat.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <tl/expected.hpp>

class HelperSession : public ISecureFormatView, public IQuestionAsker, public IFormatStep {
public:
    // Before a volume is acted on, the letter must name the confirmed mount point in this
    // process (the window's letters are its own user's): mapDrive makes it so.
    using DriveMapper =
        std::function<tl::expected<void, std::string>(char letter, const std::string& mount)>;

    // stopSignal: set (by a signal handler) when the process is told to end; it is then
    // Stop, as the end of the input is. Null: none.
    HelperSession(ILineChannel& channel, DriveMapper mapDrive,
                  const volatile std::sig_atomic_t* stopSignal = nullptr)
        : channel_(channel), mapDrive_(std::move(mapDrive)), stopSignal_(stopSignal) {}

    // Says hello, waits for the start request (refusing every other line), runs it and
    // sends the end. 0 when a request ran (whatever its outcome), 2 when the input ended
    // before a valid start request.
    int Run();

    // Whether the window asked to stop, or its input ended.
    bool StopRequested() const { return stop_; }
    // For a process about to exit without unwinding: ends the running wipe's journal.
    void EndJournalForExit();

    // ISecureFormatView
    void AddLogLine(const std::string& line) override;
    void AddCheckingLine(const std::string& line) override;
    void AppendToLastLogLine(const std::string& text) override;
    void ShowProgress(std::int64_t done, std::int64_t total, const std::string& stage) override;
    void ShowNote(const std::string& text) override;
    void ProcessPendingEvents() override;
    bool StopWanted() override;
    void ShowProblem(const std::string& text) override;
    void ShowWipePage(const std::string& heading, const std::string& note) override;
    void ShowWipeOutcome(const std::string& text, bool stopped, const std::string& detail) override;
    void ShowClosing(bool success, const std::string& text) override;
    // IQuestionAsker
    TErrorHandlingDecision AskIOError(const ErrorReport& report, bool& ignoreAll) override;
    TErrorHandlingDecision AskCRCError(const ErrorReport& report, bool& ignoreAll) override;
    // IFormatStep
    FormatStepResult RunFormatStep(const FormatStepRequest& request) override;
    std::optional<bool> LastFormatFull() const override { return lastFormatFull_; }

protected:
    // What a valid start request does; returns the end to send.
    virtual helper::End Act(const helper::Start& start);
    // What the format dialog may offer for the volume, looked at now.
    virtual helper::FormatInspection Inspect(const VolumeIdentity& volume);
    // One format the user started in the dialog; sends its progress.
    virtual helper::FormatDone Format(const VolumeIdentity& volume, const helper::FormatRun& run);

    void Send(const helper::ToWindow& message);
    void SendError(const std::string& text);

private:
    // What a handler made of a line: not its turn (an error goes back), taken, or taken and
    // the wait is over.
    enum class Take { No, Yes, Done };
    using Handler = std::function<Take(const helper::ToHelper&)>;
    // Reads lines until handle says Done; a line it does not take, or a bad line, gets an
    // error. false when the input ended first.
    bool WaitFor(const Handler& handle);
    // Takes what arrived without waiting (stop, the end of the input).
    void Poll(const Handler& handle);
    // One line read (waiting up to timeoutMs), decoded and handed on. nullopt when there was
    // none; No also for a bad line.
    std::optional<Take> ReadOne(int timeoutMs, const Handler& handle);
    // Stop is taken at any time.
    Take TakeStop(const helper::ToHelper& message);
    TErrorHandlingDecision Ask(bool crc, const ErrorReport& report, bool& ignoreAll);
    helper::End RunSecureFormat(const helper::Start& start);
    helper::End RunWipe(const helper::Start& start);

    ILineChannel& channel_;
    DriveMapper mapDrive_;
    const volatile std::sig_atomic_t* stopSignal_;
    bool stop_ = false;
    bool inputEnded_ = false;
    bool formatStop_ = false; // the running format's own Stop
    std::optional<bool> lastFormatFull_;
    SecureFormat* running_ = nullptr;
    // Progress goes out a few times a second, not once a block.
    std::chrono::steady_clock::time_point lastProgress_{};
    std::string lastStage_;
    std::chrono::steady_clock::time_point lastFormatProgress_{};
};
