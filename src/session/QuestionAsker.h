// How a front end asks the user what to do about a failure during a wipe. The session
// composes the report and honours "ignore all errors"; the front end only shows it and
// returns the answer.
#pragma once

#include "engine/EraseErrors.h"

#include <string>

// The error report as the user sees it.
struct ErrorReport {
    std::string caption;           // "Error"
    std::string action;            // "The following error occured while wiping the ...:"
    std::string errorMessage;      // "Error writing to file", "CRC check failed"
    std::string win32ErrorMessage; // the system's text, or the checksum sentence
    std::string advice;
    int repeat = 1; // how many times in a row this same failure occurred
};

class IQuestionAsker {
public:
    virtual ~IQuestionAsker() = default;
    // A failed file operation: Retry, Ignore, Skip or Abort. A report closed without an
    // answer means Ignore. ignoreAll: the user asked to ignore every later failure.
    virtual TErrorHandlingDecision AskIOError(const ErrorReport& report, bool& ignoreAll) = 0;
    // A checksum mismatch: Retry, Ignore or Abort (never Skip). A report closed without an
    // answer means Abort.
    virtual TErrorHandlingDecision AskCRCError(const ErrorReport& report, bool& ignoreAll) = 0;
};
