// One wipe of a drive's free space for the terminal: sets up the free-space eraser from
// the run's options, writes the log lines on standard output and the progress on standard
// error, answers error questions, turns a stop signal into a stop request, and ends with
// the outcome line of the desktop program.
#pragma once

#include "app/cli/CliArguments.h"

#include <string>

class TWipeMethod;

struct WipeSettings {
    TWipeMethod* method = nullptr;
    int bufferBytes = 256 * 1024;
    bool directWrites = true;
    OnErrorPolicy onError = OnErrorPolicy::Ask;
};

class WipeRunner {
public:
    enum class Outcome { Completed, Failed, Interrupted };

    // Wipes the free space of drive; the temporary files are gone when it returns.
    Outcome Run(char drive, const WipeSettings& settings);
    // The first failed operation ("Error writing to file"), empty if none.
    const std::string& FirstFailure() const { return firstFailure_; }

    static const char* OutcomeText(Outcome outcome);

private:
    std::string firstFailure_;
};
