// STEP 1 and STEP 3 of the secure format as a front end shows them: the step's advice
// and a button that opens the format dialog, then the format itself. The result is the
// shell's: the format's ID, or SHFMT_CANCEL, SHFMT_ERROR, SHFMT_NOFORMAT with why.
#pragma once

#include "platform/drives/VolumeIdentity.h"
#include "platform/win32/CodedError.h"
#include "platform/win32/Win32Types.h"

#include <tl/expected.hpp>

#include <functional>
#include <optional>
#include <string>

struct FormatStepRequest {
    VolumeIdentity volume; // the confirmed volume; another one there is refused
    bool full = false;     // STEP 1 full, STEP 3 quick
    std::string caption;   // "Drive %s" with the drive text
    std::string step;      // "STEP 1:" / "STEP 3:"
    std::string advice;    // the step's advice with the drive text
    std::string button;    // "&Full Format drive..." / "&Quick Format drive..."
};

// The format's ID; or the code (SHFMT_CANCEL, SHFMT_ERROR, SHFMT_NOFORMAT) with why the
// format was refused or failed, or how a stopped one left the volume. SHFMT_CANCEL with no
// text: the step was closed before any format ran.
using FormatStepResult = tl::expected<LONG, CodedError>;

// The result of a shell format call (ShellFormat.h) and the text it gave.
FormatStepResult FormatStepResultOf(LONG result, std::string text);

class IFormatStep {
public:
    virtual ~IFormatStep() = default;
    // Shows the step and runs the format; SHFMT_CANCEL when the step itself was cancelled.
    virtual FormatStepResult RunFormatStep(const FormatStepRequest& request) = 0;
    // Whether the last format the step ran was a full one (the user may change the kind in
    // the format dialog); nullopt when it does not know. For the record of the run.
    virtual std::optional<bool> LastFormatFull() const { return std::nullopt; }
};
