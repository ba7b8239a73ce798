// Turns the eraser's failure events into error reports and decisions: composes the report
// (what was being wiped, the failed operation, the system's text, the advice), honours
// "ignore all errors", asks the front end otherwise, and writes the answer to a checksum
// error onto the checking line of the log. It also keeps what failed, for the run's
// closing message.
#pragma once

#include "engine/TObject.h"
#include "session/QuestionAsker.h"

#include <string>
#include <vector>

class IWipeView;

class ErrorReporter {
public:
    ErrorReporter(IQuestionAsker& asker, IWipeView& view) : asker_(asker), view_(view) {}

    // For OnIOError and OnCRCError of an eraser.
    void IOError(TObject* sender, TEraseIOErrors ioError, const std::string& ingErrorMsg,
                 int sysErrorCode, TErrorHandlingDecision& decision);
    void CRCError(TObject* sender, int pass, TErrorHandlingDecision& decision);

    static ErrorReport IOReport(const std::string& targetDescription,
                                const std::string& ingErrorMsg, int sysErrorCode);
    static ErrorReport CRCReport(const std::string& targetDescription);
    // Trailing characters below "!" and trailing full stops removed, as the report shows
    // the system's text.
    static std::string TrimSystemText(const std::string& text);

    struct Failure {
        std::string text;              // "Error writing to file: No space left on device"
        int count = 1;                 // in a row
        TErrorHandlingDecision answer; // the last answer given
    };
    // Every failure of the run in order; the same failure in a row is counted once.
    const std::vector<Failure>& Failures() const { return failures_; }
    // The first failure's operation ("Error writing to file"), empty if none.
    const std::string& FirstFailure() const { return firstFailure_; }
    // The last failure that no Retry mended, with the system's text ("Error writing to
    // file: Input/output error"): the one a run that did not complete ended with. Empty
    // when every failure was mended.
    std::string EndingFailure() const;

private:
    // Records a failure and returns how many times in a row it has now occurred.
    int Record(const std::string& text, TErrorHandlingDecision answer);

    IQuestionAsker& asker_;
    IWipeView& view_;
    std::string firstFailure_;
    std::vector<Failure> failures_;
};
