#include "app/voidmark/DesktopProgram.h"

#include "ui/mainform.h"

#include "platform/drives/FileSystemFacts.h"
#include "platform/util/ScopeExit.h"
#include "platform/volume/MkfsRecipe.h"
#include "session/LeftoverRecovery.h"

#include <QApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <unistd.h>

namespace {

// A signal handler may only write: the byte wakes the event loop, which asks the window
// to end (the self-pipe pattern).
int StopPipe[2] = {-1, -1};

extern "C" void OnStopSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(StopPipe[1], &byte, 1);
    errno = saved;
}

// The window of this run of the program, for the exit handler.
TTheMainForm* RunningForm = nullptr;

// The toolkit calls exit() when its display connection breaks: nothing unwinds, so the
// running wipe's journal is ended here and its files deleted by the leftover recovery.
extern "C" void CleanUpAtExit() {
    if (RunningForm) {
        RunningForm->EndJournalForExit();
        RunningForm = nullptr;
        LeftoverRecovery::Run(LeftoverRecovery::Mode::AtStart);
    }
}

constexpr int StopSignals[] = {SIGTERM, SIGHUP, SIGINT};

// Routes the stop signals to the window for the length of a run of the program, and puts
// the previous handlers back after it.
class StopSignalRoute {
public:
    explicit StopSignalRoute(TTheMainForm& form) {
        if (StopPipe[0] < 0 && ::pipe2(StopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            return;
        }
        notifier_ = std::make_unique<QSocketNotifier>(StopPipe[0], QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, &form, [&form] {
            char bytes[16];
            while (::read(StopPipe[0], bytes, sizeof bytes) > 0) {
            }
            form.RequestEnd();
        });
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (std::size_t i = 0; i < std::size(StopSignals); ++i) {
            ::sigaction(StopSignals[i], &action, &previous_[i]);
        }
        // A closed terminal or reader must not kill a wipe half way.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, nullptr);
        installed_ = true;
    }
    ~StopSignalRoute() {
        if (installed_) {
            for (std::size_t i = 0; i < std::size(StopSignals); ++i) {
                ::sigaction(StopSignals[i], &previous_[i], nullptr);
            }
        }
    }
    StopSignalRoute(const StopSignalRoute&) = delete;
    StopSignalRoute& operator=(const StopSignalRoute&) = delete;

private:
    std::unique_ptr<QSocketNotifier> notifier_;
    struct sigaction previous_[std::size(StopSignals)]{};
    bool installed_ = false;
};

} // namespace

int DesktopProgram::Run(std::vector<std::string> parameters) {
    TTheMainForm form(std::move(parameters));
    RunningForm = &form;
    const ScopeExit formGone([] { RunningForm = nullptr; });
    // After the window has made the settings: an exit handler runs before the destructors
    // of every static made before it was registered, and the clean-up needs them. The
    // tables of file systems the clean-up reads (to tell a volume's file system by its
    // mark) are made here for that reason, not first at the exit.
    FileSystemFacts::All();
    MkfsRecipe::All();
    static const bool cleanUpRegistered = std::atexit(CleanUpAtExit) == 0;
    (void)cleanUpRegistered;
    StopSignalRoute route(form);
    // What a wipe that was killed left behind is cleaned before anything else is done; the
    // window says so when it first comes up, before it runs the command line.
    std::string notice;
    for (const std::string& line : LeftoverRecovery::Run(LeftoverRecovery::Mode::AtStart)) {
        notice += (notice.empty() ? "" : "\r\r") + line;
    }
    form.StartupNotice = notice;
    form.show();
    return QApplication::exec();
}
