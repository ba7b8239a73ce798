// Answers the eraser's error questions for the terminal: the same action line, failed
// operation and system text as the desktop program's error report, then either the
// policy chosen on the command line or the user's answer read from standard input.
#pragma once

#include "app/cli/CliArguments.h"
#include "engine/BaseEraser.h"

#include <functional>
#include <ostream>
#include <string>

class ProgressPrinter;
class WipeLog;

class ErrorAnswerer {
public:
    // readLine: one line of the user's answer; false at end of input (or on a stop).
    using LineReader = std::function<bool(std::string& line)>;

    ErrorAnswerer(OnErrorPolicy policy, std::ostream& out, LineReader readLine, WipeLog& log,
                  ProgressPrinter* progress);

    // For OnIOError. Honours IgnoreAllErrors; "ignore all" sets it.
    void IOError(TObject* sender, TEraseIOErrors ioError, const std::string& ingErrorMsg,
                 int sysErrorCode, TErrorHandlingDecision& decision);
    // For OnCRCError: Retry, Ignore or Abort; the answer's word goes on the checking line.
    void CRCError(TObject* sender, int pass, TErrorHandlingDecision& decision);

    // The first operation that failed ("Error writing to file"), empty if none.
    const std::string& FirstFailure() const { return firstFailure_; }

    // The system text as the error report shows it: trailing characters below "!" and
    // trailing full stops removed.
    static std::string TrimSystemText(const std::string& text);

private:
    void Report(TObject* sender, const std::string& detail1, const std::string& detail2);
    // Index of the chosen answer in choices, or cancelIndex at end of input.
    int Ask(const std::vector<std::string>& choices, int cancelIndex, bool& ignoreAll);

    OnErrorPolicy policy_;
    std::ostream& out_;
    LineReader readLine_;
    WipeLog& log_;
    ProgressPrinter* progress_;
    std::string firstFailure_;
};
