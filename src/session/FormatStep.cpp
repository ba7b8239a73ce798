/*
 * The shell's cancel, error and no-format codes become errors carrying the code and text; any
 * other value is the format's ID.
 */
#include "session/FormatStep.h"

#include "platform/volume/ShellFormat.h"

FormatStepResult FormatStepResultOf(LONG result, std::string text) {
    if (result == SHFMT_CANCEL || result == SHFMT_ERROR || result == SHFMT_NOFORMAT) {
        return tl::unexpected(CodedError{result, std::move(text)});
    }
    return result;
}
