// A line channel over two descriptors (a process's standard input and output). Reads are
// buffered up to the line bound; writes go out whole, each line at once.
#pragma once

#include "platform/util/LineChannel.h"

#include <cstddef>
#include <string>

class FdLineChannel : public ILineChannel {
public:
    // The descriptors are borrowed. maxLine: the longest line read.
    FdLineChannel(int in, int out, std::size_t maxLine);

    Read ReadLine(std::string& line, int timeoutMs) override;
    bool WriteLine(const std::string& line) override;

private:
    // A complete line from the buffer, if one is there.
    bool TakeLine(std::string& line, bool& tooLong);

    int in_, out_;
    std::size_t maxLine_;
    std::string buffer_;
    bool discarding_ = false; // inside a line that was too long
    bool ended_ = false;
    bool broken_ = false;
};
