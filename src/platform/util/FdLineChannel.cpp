/*
 * Turns two raw descriptors into a line channel. ReadLine polls and reads chunks into buffer_, and
 * TakeLine cuts complete lines from its front; WriteLine loops until a whole line and its newline
 * have gone out. discarding_ carries an overlong line across reads, ended_ marks end of input once
 * buffered lines are drained, and broken_ makes every write after a failed one fail at once.
 */
#include "platform/util/FdLineChannel.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>

FdLineChannel::FdLineChannel(int in, int out, std::size_t maxLine)
    : in_(in), out_(out), maxLine_(maxLine) {}

// A line longer than maxLine_ gives one TooLong and is skipped. With maxLine_ 10, 12 bytes without
// a newline report tooLong and start discarding; when "xyz\nok\n" then arrives, "xyz\n" is dropped
// and the recursion returns "ok". A line of exactly maxLine_ bytes is still accepted.
bool FdLineChannel::TakeLine(std::string& line, bool& tooLong) {
    tooLong = false;
    const std::size_t newline = buffer_.find('\n');
    if (newline == std::string::npos) {
        if (!discarding_ && buffer_.size() > maxLine_) {
            // Reported once; the rest of it is dropped as it arrives.
            discarding_ = true;
            buffer_.clear();
            tooLong = true;
            return true;
        }
        if (discarding_) {
            buffer_.clear();
        }
        return false;
    }
    if (discarding_) {
        discarding_ = false;
        buffer_.erase(0, newline + 1);
        return TakeLine(line, tooLong);
    }
    if (newline > maxLine_) {
        buffer_.erase(0, newline + 1);
        tooLong = true;
        return true;
    }
    line.assign(buffer_, 0, newline);
    buffer_.erase(0, newline + 1);
    return true;
}

ILineChannel::Read FdLineChannel::ReadLine(std::string& line, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so reads that bring only part of a line still end within
    // timeoutMs overall; a negative timeout waits without limit.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        bool tooLong = false;
        if (TakeLine(line, tooLong)) {
            return tooLong ? Read::TooLong : Read::Line;
        }
        // Checked after TakeLine, so lines already buffered are still handed out before End.
        if (ended_) {
            return Read::End;
        }
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd p{in_, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready < 0) {
            if (errno == EINTR) {
                return Read::Nothing; // the caller looks at what the signal asked first
            }
            // Any other poll error ends the input; the loop then drains what is buffered.
            ended_ = true;
            continue;
        }
        if (ready == 0) {
            return Read::Nothing;
        }
        char chunk[64 * 1024];
        const ssize_t n = ::read(in_, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            ended_ = true; // an unfinished last line is no message
            continue;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

bool FdLineChannel::WriteLine(const std::string& line) {
    if (broken_) {
        return false;
    }
    // The newline is added here, so each call writes exactly one line.
    const std::string out = line + '\n';
    std::size_t written = 0;
    while (written < out.size()) {
        const ssize_t n = ::write(out_, out.data() + written, out.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            broken_ = true; // the reader is gone (EPIPE with SIGPIPE ignored)
            return false;
        }
        // A partial write is resumed from where it stopped.
        written += static_cast<std::size_t>(n);
    }
    return true;
}
