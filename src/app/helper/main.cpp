// voidmark-helper: the privileged half of the desktop program, started by the window
// through pkexec. It speaks the helper protocol (JSON lines) on its standard input and
// output and runs one request: a secure format, a wipe, or the clean-up of leftovers.
#include "platform/drives/PrivateDriveMap.h"
#include "platform/util/FdLineChannel.h"
#include "session/HelperSession.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t Terminated = 0;

extern "C" void OnTerminate(int) {
    Terminated = 1;
}

} // namespace

int main() {
    // The window decides when the run ends: a closed terminal or a Ctrl-C meant for the
    // window must not cut a wipe half way, and a window that went away is the end of the
    // input, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    // Told to end (a shutdown): Stop, so the wipe deletes its files before the process goes.
    struct sigaction terminate {};
    terminate.sa_handler = OnTerminate;
    sigemptyset(&terminate.sa_mask);
    ::sigaction(SIGTERM, &terminate, nullptr);
    // Only protocol lines go to the window: the channel keeps the real output, and anything
    // else that writes to standard output lands on standard error.
    const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        return 2;
    }
    // A helper killed before (SIGKILL, a crash) could not remove its drive map; its journal
    // is found by the session.
    PrivateDriveMap::RemoveLeftBehind();
    PrivateDriveMap map;
    FdLineChannel channel(STDIN_FILENO, out, helper::MaxLineToHelper);
    HelperSession session(
        channel,
        [&map](char letter, const std::string& mountPoint) { return map.Map(letter, mountPoint); },
        &Terminated);
    return session.Run();
}
