/*
 * Terminal helpers for the CLI: terminal checks and width, and a stop flag set by signal handlers
 * that ReadConsoleLine and long loops poll through StopSignalReceived, which returns 0 when no
 * signal has arrived.
 */
#include "app/cli/Console.h"

#include <cerrno>
#include <csignal>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Volatile sig_atomic_t, so the handler may write it and the main flow sees the change.
volatile std::sig_atomic_t LastStopSignal = 0;

extern "C" void OnStopSignal(int signal) {
    LastStopSignal = signal;
}

} // namespace

bool IsTerminal(ConsoleStream stream) {
    // The ConsoleStream value is passed as the file descriptor.
    return isatty(static_cast<int>(stream)) == 1;
}

// Width of standard error, 80 when it is not a terminal or reports 0 columns.
int TerminalColumns() {
    struct winsize ws {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return ws.ws_col;
    }
    return 80;
}

void InstallStopSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a prompt waiting for input returns, so a stop is never stuck behind it.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // The terminal closed: nobody can answer any more, but the temporary files must go.
    sigaction(SIGHUP, &action, nullptr);
    IgnoreBrokenPipes();
}

void IgnoreBrokenPipes() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

int StopSignalReceived() {
    return LastStopSignal;
}

void ResetStopSignal() {
    LastStopSignal = 0;
}

// Reads a byte at a time, consuming nothing past the newline. A partial line at end of input still
// counts as read, and "yes\r\n" gives "yes".
bool ReadConsoleLine(std::string& line) {
    line.clear();
    for (;;) {
        if (LastStopSignal != 0) {
            return false;
        }
        char c = 0;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return !line.empty();
        }
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return true;
        }
        line += c;
    }
}
