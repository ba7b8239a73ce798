// The desktop program as a plain user runs it, with the privileged helper started through
// the launcher the environment names, and the dialogs of a secure format answered by
// timers. Arguments: the drive letter, the method's "/M" parameter, what to do, and the
// report's path. What to do: "whole" runs the secure format, answers the success message
// and saves the erasure report; "close" closes the window once the wipe has begun and
// confirms the Stop; "wait" answers up to the wipe and lets it run (the test kills it);
// "mkfs-stop" tries to stop STEP 1 while its mkfs runs (the test holds mkfs until the probe
// says it tried), then stops STEP 3's quick format as soon as it starts (the test holds its
// first mkfs until the probe says it clicked Stop).
// Prints what the test checks on standard error.
#include "app/voidmark/DesktopProgram.h"
#include "ui/FormFormat.h"
#include "ui/FormFormatFailed.h"
#include "ui/ShellFormatDialog.h"
#include "ui/mainform.h"

#include "DialogDriver.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <set>

namespace {

TTheMainForm* FindForm() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* form = qobject_cast<TTheMainForm*>(widget)) {
            return form;
        }
    }
    return nullptr;
}

void Ok(QWidget* d) {
    DialogDriver::ClickMessageBox(d, QMessageBox::Ok);
}

// A format's end: its message is logged and answered, then the format dialog is closed.
void FormatEnded(DialogDriver& driver) {
    driver
        .OnDialog([](QWidget* d) {
            std::fprintf(stderr, "probe: format ended: %s\n",
                         DialogDriver::MessageText(d).toLocal8Bit().constData());
            Ok(d);
        })
        .OnDialogAgain(
            [](QWidget* d) {
                auto* dialog = qobject_cast<TShellFormatDialog*>(d);
                return dialog && !dialog->Formatting();
            },
            [](QWidget* d) {
                DialogDriver::Click(qobject_cast<TShellFormatDialog*>(d)->cmdClose);
            });
}

// STEP 1 or STEP 3: the step dialog, the format dialog's Start, its warning, "Format
// Complete." and Close.
void Format(DialogDriver& driver) {
    driver
        .OnDialog([](QWidget* d) {
            if (auto* box = qobject_cast<TFormatBox*>(d)) {
                DialogDriver::Click(box->cmdFormat);
            } else {
                std::fprintf(stderr, "probe: expected a step dialog, not: %s\n",
                             DialogDriver::MessageText(d).toLocal8Bit().constData());
                static_cast<QDialog*>(d)->reject();
            }
        })
        .OnDialog([](QWidget* d) {
            if (auto* dialog = qobject_cast<TShellFormatDialog*>(d)) {
                DialogDriver::Click(dialog->cmdStart);
            }
        })
        .OnDialog(Ok); // the warning
    FormatEnded(driver);
}

// STEP 1 with a try to stop it while mkfs runs: Stop is off and says why, closing the dialog
// does not stop it either, and the format completes.
void FormatTryingToStopMkfs(DialogDriver& driver) {
    driver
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
        .OnDialog(Ok) // the warning
        .OnDialogAgain(
            [](QWidget* d) {
                auto* dialog = qobject_cast<TShellFormatDialog*>(d);
                return dialog && dialog->Formatting() && !dialog->cmdClose->isEnabled();
            },
            [](QWidget* d) {
                auto* dialog = qobject_cast<TShellFormatDialog*>(d);
                std::fprintf(stderr, "probe: during mkfs: Stop enabled %d, tool tip \"%s\"\n",
                             dialog->cmdClose->isEnabled() ? 1 : 0,
                             dialog->cmdClose->toolTip().toLocal8Bit().constData());
                dialog->cmdClose->click();
                dialog->close();
                std::fprintf(stderr,
                             "probe: after Stop and close during mkfs: formatting %d, open %d, "
                             "status \"%s\"\n",
                             dialog->Formatting() ? 1 : 0, dialog->isVisible() ? 1 : 0,
                             dialog->txtStatus->text().toLocal8Bit().constData());
                std::fprintf(stderr, "probe: mkfs tried\n");
            });
    FormatEnded(driver);
}

// STEP 3 stopped as soon as its format has started.
void StopTheQuickFormat(DialogDriver& driver) {
    driver
        .OnDialog([](QWidget* d) {
            if (auto* box = qobject_cast<TFormatBox*>(d)) {
                DialogDriver::Click(box->cmdFormat);
            }
        })
        .OnDialog([](QWidget* d) {
            if (auto* dialog = qobject_cast<TShellFormatDialog*>(d)) {
                std::fprintf(stderr, "probe: STEP 3 starts\n");
                DialogDriver::Click(dialog->cmdStart);
            }
        })
        .OnDialog(Ok) // the warning
        .OnDialogAgain(
            [](QWidget* d) {
                auto* dialog = qobject_cast<TShellFormatDialog*>(d);
                return dialog && dialog->Formatting();
            },
            [](QWidget* d) {
                auto* dialog = qobject_cast<TShellFormatDialog*>(d);
                dialog->cmdClose->click(); // Stop
                std::fprintf(stderr, "probe: Stop clicked in STEP 3, status \"%s\"\n",
                             dialog->txtStatus->text().toLocal8Bit().constData());
            })
        .OnDialogAgain(
            [](QWidget* d) {
                auto* dialog = qobject_cast<TShellFormatDialog*>(d);
                return dialog && !dialog->Formatting();
            },
            [](QWidget* d) {
                auto* dialog = qobject_cast<TShellFormatDialog*>(d);
                std::fprintf(stderr, "probe: STEP 3 ended: \"%s\"\n",
                             dialog->txtStatus->text().toLocal8Bit().constData());
                DialogDriver::Click(dialog->cmdClose);
            });
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr,
                     "usage: helper_window_probe LETTER /M<c> whole|close|wait|mkfs-stop REPORT\n");
        return 2;
    }
    const std::string mode = argv[3];
    const QString reportPath = QString::fromLocal8Bit(argv[4]);

    // The window's own timer: it keeps firing while the helper wipes, at several points of
    // the wipe (the gauge values it sees).
    int ticks = 0;
    std::set<int> gaugeSeen;
    QTimer heartbeat;
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        TTheMainForm* form = FindForm();
        if (form && form->ThePages->currentIndex() == 1) {
            ++ticks;
            gaugeSeen.insert(form->TheProgressBar->value());
        }
    });
    heartbeat.start(20);

    DialogDriver driver(900000);
    driver.OnDialog([](QWidget* d) {
        std::fprintf(stderr, "probe: confirmation: %s\n",
                     DialogDriver::MessageText(d).toLocal8Bit().constData());
        Ok(d);
    });
    if (mode == "mkfs-stop") {
        FormatTryingToStopMkfs(driver);
        StopTheQuickFormat(driver);
        driver
            .OnDialog([](QWidget* d) {
                auto* failed = qobject_cast<TFormatFailedBox*>(d);
                std::fprintf(stderr, "probe: closing: %s\n",
                             failed ? failed->txtFailed->text().toLocal8Bit().constData()
                                    : "not the failed dialog");
                static_cast<QDialog*>(d)->accept();
            })
            .When([] { return QApplication::activeModalWidget() == nullptr; },
                  [] { FindForm()->close(); });
    } else {
        Format(driver);
    }
    if (mode == "whole") {
        Format(driver);
        driver
            .OnDialog([](QWidget* d) {
                std::fprintf(stderr, "probe: closing: %s\n",
                             DialogDriver::MessageText(d).toLocal8Bit().constData());
                Ok(d);
            })
            .When(
                [] {
                    TTheMainForm* form = FindForm();
                    return form && !form->Running() && form->cmdSaveReport->isVisible();
                },
                [] {
                    std::fprintf(stderr, "probe: Save Report\n");
                    FindForm()->cmdSaveReport->click();
                })
            .OnDialog([reportPath](QWidget* d) {
                auto* dialog = qobject_cast<QFileDialog*>(d);
                if (!dialog) {
                    static_cast<QDialog*>(d)->reject();
                    return;
                }
                dialog->selectFile(reportPath);
                std::fprintf(stderr, "probe: saving the report as %s\n",
                             dialog->selectedFiles().join(",").toLocal8Bit().constData());
                static_cast<QDialog*>(dialog)->done(QDialog::Accepted);
            })
            .When([] { return QApplication::activeModalWidget() == nullptr; },
                  [] { FindForm()->close(); });
    } else if (mode == "close") {
        driver
            .When(
                [] {
                    TTheMainForm* form = FindForm();
                    return form && form->ThePages->currentIndex() == 1 &&
                           form->TheProgressBar->value() > 0;
                },
                [] {
                    std::fprintf(stderr, "probe: closing the window\n");
                    FindForm()->close();
                })
            .OnDialog([](QWidget* d) { DialogDriver::ClickMessageBox(d, QMessageBox::Yes); })
            .OnDialog([](QWidget* d) {
                std::fprintf(stderr, "probe: closing: %s\n",
                             qobject_cast<TFormatFailedBox*>(d) ? "format failed" : "other");
                static_cast<QDialog*>(d)->accept();
            });
    }
    const int result = DesktopProgram::Run({argv[1], argv[2]});
    std::fprintf(stderr,
                 "probe: ended %d, ticks during the wipe %d, gauge values seen %zu, "
                 "steps left %d, unexpected: %s\n",
                 result, ticks, gaugeSeen.size(), driver.Done() ? 0 : 1,
                 driver.Unexpected().join(" / ").toLocal8Bit().constData());
    return result;
}
