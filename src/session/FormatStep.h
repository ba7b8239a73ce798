// STEP 1 and STEP 3 of the secure format as a front end shows them: the step's advice
// and a button that opens the format dialog, then the format itself. The result is the
// shell's: the format's ID, or SHFMT_CANCEL, SHFMT_ERROR, SHFMT_NOFORMAT.
#pragma once

#include "platform/drives/VolumeIdentity.h"
#include "platform/win32/Win32Types.h"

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

class IFormatStep {
public:
    virtual ~IFormatStep() = default;
    // Shows the step and runs the format; SHFMT_CANCEL when the step itself was cancelled.
    // errorText receives why a format was refused or failed, for the front end's message.
    virtual LONG RunFormatStep(const FormatStepRequest& request, std::string& errorText) = 0;
    // Whether the last format the step ran was a full one (the user may change the kind in
    // the format dialog); nullopt when it does not know. For the record of the run.
    virtual std::optional<bool> LastFormatFull() const { return std::nullopt; }
};
