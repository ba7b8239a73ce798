/*
 * Turns eraser failures into reports and decisions and keeps the run's failures. Consecutive
 * identical texts merge into one entry with a count and the latest answer. Both handlers note the
 * first failure, skip the question while the global IgnoreAllErrors is set, and otherwise compute
 * the repeat count before asking. They record only once the decision is final.
 */
#include "session/ErrorReporter.h"

#include "engine/BaseEraser.h"
#include "platform/win32/FileApi.h"
#include "session/SessionTexts.h"
#include "session/WipeView.h"
#include "settings/GlobalsAndOptions.h"

namespace {

std::string Describe(TObject* sender) {
    std::string description;
    // A sender that is not a TEraser gives an empty description.
    if (auto* eraser = dynamic_cast<TEraser*>(sender)) {
        eraser->GetTargetDescription(description);
    }
    return description;
}

ErrorReport BaseReport(const std::string& targetDescription) {
    ErrorReport report;
    report.caption = Texts::ErrorCaption;
    report.action = Texts::ErrorActionStart + targetDescription + ":";
    report.advice = Texts::ErrorAdvice;
    return report;
}

} // namespace

std::string ErrorReporter::TrimSystemText(const std::string& text) {
    std::string t = text;
    // Example: "Access is denied.\r\n" becomes "Access is denied". The cast keeps bytes of 0x80
    // and above from counting as below '!'.
    while (!t.empty() && (static_cast<unsigned char>(t.back()) < '!' || t.back() == '.')) {
        t.pop_back();
    }
    return t;
}

ErrorReport ErrorReporter::IOReport(const std::string& targetDescription,
                                    const std::string& ingErrorMsg, int sysErrorCode) {
    ErrorReport report = BaseReport(targetDescription);
    report.errorMessage = "Error " + ingErrorMsg;
    report.win32ErrorMessage = TrimSystemText(FormatMessageText(static_cast<DWORD>(sysErrorCode)));
    return report;
}

ErrorReport ErrorReporter::CRCReport(const std::string& targetDescription) {
    ErrorReport report = BaseReport(targetDescription);
    report.errorMessage = Texts::CRCFailed;
    report.win32ErrorMessage = Texts::CRCFailedDetail;
    return report;
}

std::string ErrorReporter::EndingFailure() const {
    // The scan runs from the newest entry back and passes over entries whose last answer was
    // Retry.
    for (auto it = failures_.rbegin(); it != failures_.rend(); ++it) {
        if (it->answer != ehRetry) {
            return it->text;
        }
    }
    return {};
}

int ErrorReporter::Record(const std::string& text, TErrorHandlingDecision answer) {
    // The same text twice in a row makes one entry with count 2 and the second answer. The same
    // text after a different one starts a new entry.
    if (!failures_.empty() && failures_.back().text == text) {
        failures_.back().answer = answer;
        return ++failures_.back().count;
    }
    failures_.push_back({text, 1, answer});
    return 1;
}

void ErrorReporter::IOError(TObject* sender, TEraseIOErrors, const std::string& ingErrorMsg,
                            int sysErrorCode, TErrorHandlingDecision& decision) {
    ErrorReport report = IOReport(Describe(sender), ingErrorMsg, sysErrorCode);
    // The first failure is set before the ignore-all branch, so even an ignored failure fills it.
    if (firstFailure_.empty()) {
        firstFailure_ = report.errorMessage;
    }
    // The system text is part of the key, so two system errors in the same operation are counted
    // apart.
    const std::string text = report.win32ErrorMessage.empty()
                                 ? report.errorMessage
                                 : report.errorMessage + ": " + report.win32ErrorMessage;
    if (IgnoreAllErrors) {
        decision = ehIgnore;
        Record(text, decision);
        return;
    }
    // This is the count Record will return for this failure.
    report.repeat =
        failures_.empty() || failures_.back().text != text ? 1 : failures_.back().count + 1;
    bool ignoreAll = false;
    decision = asker_.AskIOError(report, ignoreAll);
    // Answers outside retry..abort become Ignore.
    if (decision > ehAbort) {
        decision = ehIgnore;
    }
    if (ignoreAll) {
        // Setting the global makes every later error, of either kind, take the ignore-all branch
        // without a question.
        IgnoreAllErrors = true;
    }
    Record(text, decision);
}

void ErrorReporter::CRCError(TObject* sender, int, TErrorHandlingDecision& decision) {
    ErrorReport report = CRCReport(Describe(sender));
    if (firstFailure_.empty()) {
        firstFailure_ = report.errorMessage;
    }
    if (IgnoreAllErrors) {
        // Ignored without a word on the log.
        decision = ehIgnore;
        Record(report.errorMessage, decision);
        return;
    }
    report.repeat = failures_.empty() || failures_.back().text != report.errorMessage
                        ? 1
                        : failures_.back().count + 1;
    bool ignoreAll = false;
    decision = asker_.AskCRCError(report, ignoreAll);
    if (ignoreAll) {
        IgnoreAllErrors = true;
    }
    // Skip is no answer to a checksum error: the wipe ends as with Abort.
    int word = decision == ehRetry ? 0 : decision == ehIgnore ? 1 : 2;
    if (word == 2) {
        decision = ehAbort;
    }
    view_.AppendToLastLogLine(Texts::CRCAnswerWords[word]);
    // The failure is recorded after the rewrite, so a Skip is kept as Abort.
    Record(report.errorMessage, decision);
}
