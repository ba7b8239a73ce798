// The desktop program as voidmark runs it (DesktopProgram) with the dialogs of a secure
// format answered by timers: the confirmation, then STEP 1 through the format dialog. What
// ends the program during the wipe comes from outside: a stop signal, or the display
// going away. Arguments: the drive letter and the method's "/M" parameter.
#include "app/voidmark/DesktopProgram.h"
#include "ui/FormFormat.h"
#include "ui/ShellFormatDialog.h"
#include "ui/mainform.h"

#include "DialogDriver.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

namespace {

struct StatusAtClose : QObject {
    TTheMainForm* form = nullptr;
    QString text;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == form && event->type() == QEvent::Close) {
            text = form->txtStatusText->text();
        }
        return false;
    }
};

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: program_probe LETTER /M<c>\n");
        return 2;
    }
    auto ok = [](QWidget* d) { DialogDriver::ClickMessageBox(d, QMessageBox::Ok); };
    DialogDriver driver(600000);
    driver.OnDialog(ok)
        .OnDialog([](QWidget* d) {
            if (auto* box = qobject_cast<TFormatBox*>(d)) {
                DialogDriver::Click(box->cmdFormat);
            }
        })
        .OnDialog([](QWidget* d) {
            if (auto* dialog = qobject_cast<TShellFormatDialog*>(d)) {
                DialogDriver::Click(dialog->cmdStart);
            }
        })
        .OnDialog(ok) // the format dialog's warning
        .OnDialog(ok) // "Format Complete."
        .OnDialogAgain(
            [](QWidget* d) {
                auto* dialog = qobject_cast<TShellFormatDialog*>(d);
                return dialog && !dialog->Formatting();
            },
            [](QWidget* d) {
                DialogDriver::Click(qobject_cast<TShellFormatDialog*>(d)->cmdClose);
            });
    // The window's status line (the wipe's outcome) as the window closes.
    StatusAtClose status;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* form = qobject_cast<TTheMainForm*>(widget); form && !status.form) {
                status.form = form;
                form->installEventFilter(&status);
            }
        }
    });
    watch.start(10);
    const int result = DesktopProgram::Run({argv[1], argv[2], "/Q"});
    std::fprintf(stderr, "program_probe: the program ended with %d, status: %s\n", result,
                 status.text.toLocal8Bit().constData());
    return result;
}
