// The failure of one of the project's own functions whose caller needs a result code as
// well as the text: a Win32 error (ERROR_INVALID_DATA, ...) or a shell format code
// (SHFMT_CANCEL, ...), and what a person is told. The one error type of
// tl::expected<T, CodedError>; functions whose callers only show the text use std::string.
#pragma once

#include "platform/win32/Win32Types.h"

#include <string>

struct CodedError {
    LONG code = 0;
    std::string text; // may be empty where the code says it all
};
