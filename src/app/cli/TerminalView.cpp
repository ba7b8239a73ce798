/*
 * Forwards the session's view calls to a WipeLog on standard output and a ProgressPrinter on
 * standard error. FinishProgress closes a started progress line before any outcome, problem or
 * closing text, and the next ShowProgress starts a new job.
 */
#include "app/cli/TerminalView.h"

#include "app/cli/Console.h"
#include "session/SessionTexts.h"

#include <iostream>

// Members are built in declaration order, so terminal_ is set before progress_ uses it and
// progress_ exists before log_ takes its address. log_ is destroyed first, while progress_ can
// still be cleared.
TerminalView::TerminalView()
    : terminal_(IsTerminal(ConsoleStream::Error)),
      progress_(std::cerr, terminal_, {}, terminal_ ? TerminalColumns() : 0),
      log_(std::cout, &progress_) {}

TerminalView::~TerminalView() {
    FinishProgress();
}

void TerminalView::AddLogLine(const std::string& line) {
    log_.Add(PrintableText(line));
}

void TerminalView::AddCheckingLine(const std::string& line) {
    log_.AddOpen(PrintableText(line));
}

void TerminalView::AppendToLastLogLine(const std::string& text) {
    log_.AppendToLast(text);
}

void TerminalView::ShowProgress(std::int64_t done, std::int64_t total, const std::string& stage) {
    if (!progressStarted_) {
        progressStarted_ = true;
        progress_.Start(static_cast<std::uint64_t>(total));
    }
    // The stage is passed on only when it changes.
    if (stage != stage_) {
        stage_ = stage;
        progress_.SetStage(stage);
    }
    progress_.Update(static_cast<std::uint64_t>(done));
}

void TerminalView::ShowNote(const std::string& text) {
    progress_.Clear();
    std::cerr << PrintableText(text) << '\n' << std::flush;
}

bool TerminalView::StopWanted() {
    return StopSignalReceived() != 0;
}

void TerminalView::ShowProblem(const std::string& text) {
    FinishProgress();
    // An open checking line is written before the problem text, so the problem follows it.
    log_.Flush();
    std::cerr << PrintableText(PlainLines(text)) << '\n' << std::flush;
}

void TerminalView::ShowWipePage(const std::string& heading, const std::string&) {
    std::cout << PrintableText(heading) << '\n' << std::flush;
}

void TerminalView::ShowWipeOutcome(const std::string& text, bool stopped,
                                   const std::string& detail) {
    FinishProgress();
    log_.Add(PrintableText(text));
    if (!stopped && !detail.empty()) {
        std::cerr << "voidmark-cli: " << PrintableText(detail) << '\n' << std::flush;
    }
}

void TerminalView::ShowClosing(bool success, const std::string& text) {
    FinishProgress();
    log_.Flush();
    (success ? std::cout : std::cerr) << PrintableText(PlainLines(text)) << '\n' << std::flush;
}

void TerminalView::FinishProgress() {
    if (progressStarted_) {
        progressStarted_ = false;
        stage_.clear();
        progress_.Finish();
    }
}
