// Lines in and out of a process, one message a line: how voidmark-helper and the window
// talk. The reader bounds the length of a line, so a peer cannot make it hold more.
#pragma once

#include <string>

class ILineChannel {
public:
    enum class Read {
        Line,    // line holds the next line, without its newline
        Nothing, // no complete line arrived within the time (or a signal cut the wait short)
        TooLong, // a line longer than the bound arrived; it is dropped up to its newline
        End,     // the input is closed (an unfinished last line is dropped)
    };
    virtual ~ILineChannel() = default;
    // Waits up to timeoutMs (0: only what is there now; negative: until a line or the end).
    virtual Read ReadLine(std::string& line, int timeoutMs) = 0;
    // Writes one line (a newline is added); false when the reader is gone.
    virtual bool WriteLine(const std::string& line) = 0;
};
