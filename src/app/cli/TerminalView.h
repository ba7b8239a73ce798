// The terminal as the view of a wipe and of the secure format: log lines on standard
// output (the lines of the desktop program's log), progress with rate and ETA on standard
// error, problems on standard error; a stop signal is the user's stop.
#pragma once

#include "app/cli/ProgressPrinter.h"
#include "app/cli/WipeLog.h"
#include "session/SecureFormat.h"

#include <string>

class TerminalView : public ISecureFormatView {
public:
    TerminalView();
    ~TerminalView() override;
    TerminalView(const TerminalView&) = delete;
    TerminalView& operator=(const TerminalView&) = delete;

    void AddLogLine(const std::string& line) override;
    void AddCheckingLine(const std::string& line) override;
    void AppendToLastLogLine(const std::string& text) override;
    void ShowProgress(std::int64_t done, std::int64_t total, const std::string& stage) override;
    void ShowNote(const std::string& text) override;
    void ProcessPendingEvents() override {}
    bool StopWanted() override;

    void ShowProblem(const std::string& text) override;
    void ShowWipePage(const std::string& heading, const std::string& note) override;
    void ShowWipeOutcome(const std::string& text, bool stopped, const std::string& detail) override;
    void ShowClosing(bool success, const std::string& text) override;

    // For the error questions: cleared from the screen before they are asked.
    ProgressPrinter& Progress() { return progress_; }

private:
    void FinishProgress();

    bool terminal_;
    ProgressPrinter progress_;
    WipeLog log_;
    bool progressStarted_ = false;
    std::string stage_;
};
