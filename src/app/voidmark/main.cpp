// voidmark: the desktop program. Starts the application, shows the main window and runs
// until it closes. Without a display it says so on standard error and exits with 2.
#include "app/voidmark/DesktopProgram.h"
#include "ui/HelpViewer.h"
#include "ui/MessageBoxes.h"

#include "settings/GlobalsAndOptions.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int ExitNoDisplay = 2;

const char* const NoDisplayAdvice =
    "voidmark needs a graphical display. On a terminal or a server use voidmark-cli.\n";

// Qt ends the process when its platform cannot be opened; say why in plain words first.
void MessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "voidmark: cannot open a window: %s\n%s",
                     message.toLocal8Bit().constData(), NoDisplayAdvice);
        std::fflush(stderr);
        _exit(ExitNoDisplay);
    }
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

bool DisplayNamed() {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::printf("voidmark %s\n", VOIDMARK_VERSION);
        return 0;
    }
    if (!DisplayNamed()) {
        std::fprintf(stderr,
                     "voidmark: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)\n%s",
                     NoDisplayAdvice);
        return ExitNoDisplay;
    }
    qInstallMessageHandler(MessageHandler);
    QApplication application(argc, argv);
    qInstallMessageHandler(nullptr);
    QApplication::setApplicationName(QStringLiteral("voidmark"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("voidmark")));

    // Help pages open in the program's own viewer, with no browser needed.
    THelpViewer::Install();
    SetErrorMessagePresenter(
        [](const std::string& caption, const std::string& message, TErrorMessageKind) {
            ShowMessageBox(QApplication::activeWindow(), message, caption, MB_ICONERROR);
        });

    // Qt has taken its own options (-platform ...) out of the arguments.
    std::vector<std::string> parameters;
    const QStringList arguments = QApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        parameters.push_back(arguments[i].toStdString());
    }
    const int result = DesktopProgram::Run(std::move(parameters));
    SetErrorMessagePresenter(nullptr);
    return result;
}
