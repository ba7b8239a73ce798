// Answers the wipe's error questions on the terminal: shows the report as the desktop
// program's error box does (action line, failed operation, system text, advice), then
// answers with the policy chosen on the command line or with the user's answer read from
// standard input.
#pragma once

#include "app/cli/CliArguments.h"
#include "session/QuestionAsker.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

class ProgressPrinter;

class ErrorAnswerer : public IQuestionAsker {
public:
    // readLine: one line of the user's answer; false at end of input (or on a stop).
    using LineReader = std::function<bool(std::string& line)>;

    // progress (optional) is cleared from the terminal before a report is shown.
    ErrorAnswerer(OnErrorPolicy policy, std::ostream& out, LineReader readLine,
                  ProgressPrinter* progress);

    TErrorHandlingDecision AskIOError(const ErrorReport& report, bool& ignoreAll) override;
    TErrorHandlingDecision AskCRCError(const ErrorReport& report, bool& ignoreAll) override;

private:
    // False when the report is the same failure again, answered without input: it is
    // counted by the session, not shown once more.
    bool Show(const ErrorReport& report);
    // Index of the chosen answer in choices, or cancelIndex at end of input.
    int Ask(const std::string& advice, const std::vector<std::string>& choices, int cancelIndex,
            bool& ignoreAll);

    OnErrorPolicy policy_;
    std::ostream& out_;
    LineReader readLine_;
    ProgressPrinter* progress_;
    bool inputEnded_ = false;
};
