// The log of a wipe on standard output, the lines of the desktop program's log memo: one
// per part, pass and check. A checking line stays open until the next line, so that the
// answer to a checksum error can be appended to it as in the memo.
#pragma once

#include <ostream>
#include <string>

class ProgressPrinter;

class WipeLog {
public:
    // progress (optional) is cleared from the terminal before a line is written.
    WipeLog(std::ostream& out, ProgressPrinter* progress);
    ~WipeLog();
    WipeLog(const WipeLog&) = delete;
    WipeLog& operator=(const WipeLog&) = delete;

    void Add(const std::string& line);
    // A line that AppendToLast may still extend; it is written with the next Add or Flush.
    void AddOpen(const std::string& line);
    // Appends text (no space) to the open line; with none open, to a repeat of the last.
    void AppendToLast(const std::string& text);
    void Flush();

private:
    void Write(const std::string& line);

    std::ostream& out_;
    ProgressPrinter* progress_;
    std::string open_;
    bool hasOpen_ = false;
    std::string last_;
};
