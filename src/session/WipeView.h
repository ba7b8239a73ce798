// What a front end shows of a wipe: the log lines of the progress page, the progress, and
// the hooks that keep it responsive and let the user stop. The session calls these on the
// one thread that runs the wipe.
#pragma once

#include <cstdint>
#include <string>

class IWipeView {
public:
    virtual ~IWipeView() = default;
    // A line of the log ("Wipe pass 1 in progress").
    virtual void AddLogLine(const std::string& line) = 0;
    // The checking line of a verified pass, which the answer to a checksum error may
    // still extend (AppendToLastLogLine).
    virtual void AddCheckingLine(const std::string& line) { AddLogLine(line); }
    // Appends text, without a space, to the last line of the log (the answer to a
    // checksum error goes on the checking line).
    virtual void AppendToLastLogLine(const std::string& text) = 0;
    // done of total bytes of the drive wipe; called once per block. stage names what runs
    // ("pass 2 of 4 (check), part 1 of 3").
    virtual void ShowProgress(std::int64_t done, std::int64_t total, const std::string& stage) = 0;
    // A note for the user beside the log (free space, what cannot be reached).
    virtual void ShowNote(const std::string& text) = 0;
    // Lets the front end handle what is pending (repaint, Stop, F1); called after every
    // progress event and during long waits of a format.
    virtual void ProcessPendingEvents() = 0;
    // Whether the user asked to stop (and confirmed it).
    virtual bool StopWanted() = 0;
};
