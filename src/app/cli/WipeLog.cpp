/*
 * Keeps at most one open line, written by the next Add or Flush, and remembers the last written
 * line so that AppendToLast can repeat it with text added.
 */
#include "app/cli/WipeLog.h"

#include "app/cli/ProgressPrinter.h"

WipeLog::WipeLog(std::ostream& out, ProgressPrinter* progress) : out_(out), progress_(progress) {}

WipeLog::~WipeLog() {
    Flush();
}

void WipeLog::Write(const std::string& line) {
    if (progress_) {
        progress_->Clear();
    }
    out_ << line << '\n' << std::flush;
    last_ = line;
}

void WipeLog::Flush() {
    if (hasOpen_) {
        hasOpen_ = false;
        Write(open_);
    }
}

void WipeLog::Add(const std::string& line) {
    Flush();
    Write(line);
}

void WipeLog::AddOpen(const std::string& line) {
    Flush();
    open_ = line;
    hasOpen_ = true;
}

void WipeLog::AppendToLast(const std::string& text) {
    if (hasOpen_) {
        open_ += text;
        return;
    }
    Write(last_ + text);
}
