#include "app/cli/TerminalFormatStep.h"

#include "app/cli/Console.h"
#include "app/cli/ProgressPrinter.h"
#include "platform/volume/ShellFormat.h"
#include "session/FormatRecord.h"
#include "session/SessionTexts.h"

#include <iostream>

FormatStepResult TerminalFormatStep::RunFormat(char letter, bool full,
                                               const std::string& fileSystem,
                                               const std::optional<std::string>& label,
                                               const std::optional<VolumeIdentity>& volume) {
    bool terminal = IsTerminal(ConsoleStream::Error);
    ProgressPrinter progress(std::cerr, terminal, {}, terminal ? TerminalColumns() : 0);
    bool started = false;
    VolumeFormatter::Request request;
    request.fileSystem = fileSystem;
    request.label = label;
    request.volume = volume;
    request.onProgress = [&](std::uint64_t done, std::uint64_t total) {
        if (!started) {
            started = true;
            progress.Start(total);
            progress.SetStage("writing zeros");
        }
        progress.Update(done);
        return true;
    };
    // A stop signal ends the zeros at a block boundary; a running mkfs is let finish (it
    // runs in a process group of its own, out of reach of the terminal's Ctrl-C).
    request.stopRequested = [] { return StopSignalReceived() != 0; };
    request.onLog = [&](const std::string& line) {
        progress.Clear();
        std::cout << PrintableText(line) << '\n' << std::flush;
    };
    // A format that is killed is named at the next start.
    FormatRecord record;
    record.Attach(request);
    std::string errorText;
    LONG result = FormatDrive(letter, full ? SHFMT_OPT_FULL : 0, request, &errorText);
    if (started) {
        progress.Finish();
    }
    return FormatStepResultOf(result, std::move(errorText));
}

FormatStepResult TerminalFormatStep::RunFormatStep(const FormatStepRequest& request) {
    std::cout << request.step << ' ' << PrintableText(PlainLines(request.advice)) << '\n'
              << std::flush;
    FormatStepResult result =
        request.full
            ? RunFormat(request.volume.letter, true, fileSystem_, label_, request.volume)
            : RunFormat(request.volume.letter, false, std::string(), std::nullopt, request.volume);
    const char* kind = request.full ? "full" : "quick";
    lastFull_.reset();
    if (result) {
        lastFull_ = request.full;
        return result;
    }
    const std::string& text = result.error().text;
    if (result.error().code == SHFMT_CANCEL) {
        // The text says how the volume was left ("stopped while mkfs.ext4 was running; ...").
        std::cerr << "voidmark-cli: " << kind << " format "
                  << PrintableText(text.empty() ? std::string("stopped") : text) << '\n'
                  << std::flush;
    } else {
        std::cerr << "voidmark-cli: " << kind << " format failed: " << PrintableText(text) << '\n'
                  << std::flush;
    }
    return result;
}
