#include "app/cli/TerminalFormatStep.h"

#include "app/cli/Console.h"
#include "app/cli/ProgressPrinter.h"
#include "platform/volume/ShellFormat.h"
#include "session/SessionTexts.h"

#include <iostream>

LONG TerminalFormatStep::RunFormat(char letter, bool full, const std::string& fileSystem,
                                   const std::optional<std::string>& label,
                                   const std::optional<VolumeIdentity>& volume,
                                   std::string& errorText) {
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
        return StopSignalReceived() == 0;
    };
    request.onLog = [&](const std::string& line) {
        progress.Clear();
        std::cout << PrintableText(line) << '\n' << std::flush;
    };
    LONG result = FormatDrive(letter, full ? SHFMT_OPT_FULL : 0, request, &errorText);
    if (started) {
        progress.Finish();
    }
    if (result == SHFMT_CANCEL) {
        // Only a stop during the zeros ends a format this way; an empty file system was made.
        errorText = "stopped; the drive now holds an empty file system, and its former "
                    "contents were only partly overwritten";
    }
    return result;
}

LONG TerminalFormatStep::RunFormatStep(const FormatStepRequest& request, std::string& errorText) {
    std::cout << request.step << ' ' << PrintableText(PlainLines(request.advice)) << '\n'
              << std::flush;
    LONG result = request.full ? RunFormat(request.volume.letter, true, fileSystem_, label_,
                                           request.volume, errorText)
                               : RunFormat(request.volume.letter, false, std::string(),
                                           std::nullopt, request.volume, errorText);
    if (result == SHFMT_ERROR || result == SHFMT_CANCEL || result == SHFMT_NOFORMAT) {
        std::cerr << "voidmark-cli: " << (request.full ? "full" : "quick") << " format "
                  << (result == SHFMT_CANCEL ? "" : "failed: ") << PrintableText(errorText) << '\n'
                  << std::flush;
    }
    return result;
}
