// STEP 1 and STEP 3 of the secure format on the terminal: the step's advice on standard
// output, then the format with its progress on standard error. A stop signal stops the
// format where the volume is left usable (VolumeFormatter::Format).
#pragma once

#include "session/FormatStep.h"

#include <optional>
#include <string>

class TerminalFormatStep : public IFormatStep {
public:
    // fileSystem and label apply to the full format (empty / nullopt: keep the current
    // ones); the quick format keeps what the full format made.
    TerminalFormatStep(std::string fileSystem, std::optional<std::string> label)
        : fileSystem_(std::move(fileSystem)), label_(std::move(label)) {}

    FormatStepResult RunFormatStep(const FormatStepRequest& request) override;
    // The terminal runs the kind asked for.
    std::optional<bool> LastFormatFull() const override { return lastFull_; }

    // One format of the drive with progress and log on the terminal; the shell's result.
    // volume: the one the user confirmed; another one at the letter is refused.
    static FormatStepResult RunFormat(char letter, bool full, const std::string& fileSystem,
                                      const std::optional<std::string>& label,
                                      const std::optional<VolumeIdentity>& volume);

private:
    std::string fileSystem_;
    std::optional<std::string> label_;
    std::optional<bool> lastFull_;
};
