// The main window without a volume to format: the command line, the start-up failure and
// the runs that end before anything is written (confirmation, not accessible, refused).
#include "ui/mainform.h"
#include "ui/FormFormat.h"
#include "ui/FormFormatFailed.h"
#include "ui/ShExDriveComboBox.h"
#include "ui/ShellFormatDialog.h"

#include "DialogDriver.h"
#include "TestEnvironment.h"

#include "platform/volume/ShellFormat.h"
#include "session/SessionTexts.h"
#include "settings/GlobalsAndOptions.h"
#include "wipers/Wipers.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>

#include <gtest/gtest.h>

#include <fstream>
#include <new>
#include <sys/stat.h>

namespace {

// Drive V: is a folder of its own (no volume: nothing can be formatted on it).
class MainForm : public ::testing::Test {
protected:
    void SetUp() override {
        volume = folders.Path() + "/vol";
        mkdir(volume.c_str(), 0755);
        config.MapDrive('V', volume);
        SetErrorMessagePresenter([this](const std::string&, const std::string& msg,
                                        TErrorMessageKind) { errorMessages.push_back(msg); });
    }
    void TearDown() override { SetErrorMessagePresenter(nullptr); }

    ScopedTempDir folders;
    ScopedConfigDir config;
    std::string volume;
    std::vector<std::string> errorMessages;
};

QString Kind(const QString& seen) {
    return seen.section('|', 0, 0);
}

// Each case builds a window from its parameters. It checks which single message box appears, the
// wipe method in force when the confirmation is up, and whether a posted close hides the window.
// It also checks the method index that the next start reads back from what the window saved.
TEST_F(MainForm, CommandLine) {
    // methodAtConfirmation is read from WipeMethodIndexOption while the box is open. methodAfter
    // is read after a fresh InitializeGlobals once the window is destroyed. Rows without a run use
    // -1, and their confirmation checks are skipped.
    struct Case {
        const char* name;
        std::vector<std::string> parameters;
        bool confirms;             // the confirmation of a run is shown (and cancelled)
        const char* notAccessible; // the not-accessible box names this drive, or nullptr
        int methodAtConfirmation;  // -1: no run
        int methodAfter;           // the setting when the window is gone
        bool closes;
    };
    // In these rows methodAfter equals methodAtConfirmation whenever a run is confirmed, and every
    // row without a run expects 3 afterwards. A first parameter that is no drive letter is still
    // named in the not-accessible text, so "Q" gives "Q:\\" and "/M" gives "/:\\".
    const Case cases[] = {
        {"lower-case letter", {"v"}, true, nullptr, 3, 3, false},
        {"letter without a drive", {"Q"}, false, "Q:\\", -1, 3, false},
        {"/q in any case closes after the run", {"V", "/q"}, true, nullptr, 3, 3, true},
        {"/M0 chooses index 1", {"V", "/M0"}, true, nullptr, 1, 1, false},
        {"/M9 is outside seven methods", {"V", "/m9"}, true, nullptr, 3, 3, false},
        {"/M2 with /Q: index 3 for the run only", {"V", "/M2", "/Q"}, true, nullptr, 3, 3, true},
        {"/M alone is ignored; '/' is no drive", {"/M"}, false, "/:\\", -1, 3, false},
        {"empty first parameter: nothing", {""}, false, nullptr, -1, 3, false},
        {"empty first parameter with /Q closes", {"", "/Q"}, false, nullptr, -1, 3, true},
    };
    // Each case maps V again inside its own ScopedConfigDir. Settings written at the end of one
    // case therefore sit in that case's folder rather than the fixture's.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedConfigDir own;
        own.MapDrive('V', volume);
        DialogDriver driver;
        int methodAtConfirmation = -1;
        std::string methodShown;
        QString text;
        TTheMainForm* form = nullptr;
        // A handler is queued only when a box is expected. In the other rows the checks below
        // expect Seen() to stay empty and Unexpected() to be empty.
        if (c.confirms || c.notAccessible) {
            // Both values are read while the box is still open, so they show what the run would
            // use, not what is saved later. form is assigned before show(), so the pointer is
            // valid here. Cancel on the confirmation stops the run before anything is written.
            driver.OnDialog([&](QWidget* dialog) {
                text = DialogDriver::MessageText(dialog);
                methodAtConfirmation = WipeMethodIndexOption->Value;
                methodShown = form->txtWipeMethod->text().toStdString();
                DialogDriver::ClickMessageBox(dialog,
                                              c.confirms ? QMessageBox::Cancel : QMessageBox::Ok);
            });
        }
        bool closed = false;
        {
            // The window lives in its own scope so it is destroyed before InitializeGlobals reads
            // the settings back. The read-back comment below treats that exit as the point where
            // settings are saved.
            TTheMainForm window(c.parameters);
            form = &window;
            window.show();
            ASSERT_TRUE(WaitUntil([&] { return driver.Done(); }));
            // The predicate is never true, so this only spins the event loop for 150 ms. A close
            // queued by /Q has time to hide the window before isVisible() is read.
            WaitUntil([] { return false; }, 150); // a posted close arrives
            closed = !window.isVisible();
            // No case leaves the start page, whether it confirms, cancels or does nothing.
            EXPECT_EQ(window.ThePages->currentIndex(), 0);
        }
        EXPECT_TRUE(driver.Unexpected().isEmpty()) << driver.Unexpected().join("\n").toStdString();
        // At most one dialog is shown in any row, because the confirmation is cancelled and the
        // not-accessible box is dismissed with OK.
        EXPECT_EQ(driver.Seen().size(), (c.confirms || c.notAccessible) ? 1 : 0);
        if (c.confirms) {
            EXPECT_TRUE(text.startsWith("WARNING:")) << text.toStdString();
            EXPECT_TRUE(text.contains("(V:)")) << text.toStdString();
            EXPECT_EQ(methodAtConfirmation, c.methodAtConfirmation);
            // The label on the form must name the same method as the index option, taken from
            // StandardMethodNames.
            EXPECT_EQ(methodShown, StandardMethodNames[c.methodAtConfirmation]);
        }
        if (c.notAccessible) {
            // The whole text is the drive root followed directly by Texts::NotAccessible, with
            // nothing before it.
            EXPECT_EQ(text.toStdString(), std::string(c.notAccessible) + Texts::NotAccessible);
        }
        EXPECT_EQ(closed, c.closes);
        // What was saved at exit is what the next start reads.
        ASSERT_TRUE(InitializeGlobals());
        EXPECT_EQ(WipeMethodIndexOption->Value, c.methodAfter);
        FinalizeGlobals(true);
    }
}

// Each run is started with cmdFormatClick on a drive that cannot be written: N maps to a path that
// does not exist, C maps to "/", and V is a plain folder. The test compares the class of every
// dialog in order and checks the form is idle afterwards.
TEST_F(MainForm, RunsThatEndBeforeAnythingIsWritten) {
    ScopedTempDir gone;
    config.MapDrive('N', gone.Path() + "/not-there");
    config.MapDrive('C', "/");
    struct Case {
        const char* name;
        char drive;
        // script queues one handler per expected dialog, in order. kinds holds the class name that
        // Kind() extracts from each Seen() entry.
        std::function<void(DialogDriver&)> script;
        QStringList kinds; // the dialogs, in order
    };
    auto ok = [](QWidget* d) { DialogDriver::ClickMessageBox(d, QMessageBox::Ok); };
    auto cancelStep = [](QWidget* d) {
        DialogDriver::Click(qobject_cast<TFormatBox*>(d)->cmdCancel);
    };
    // This checks that the run's step dialog comes up as STEP 1 with the full-format button, then
    // presses it.
    auto formatStep = [](QWidget* d) {
        auto* box = qobject_cast<TFormatBox*>(d);
        EXPECT_EQ(box->txtStep->text(), "STEP 1:");
        EXPECT_EQ(box->cmdFormat->text(), "&Full Format drive...");
        DialogDriver::Click(box->cmdFormat);
    };
    // Every ending here goes through the format-failed box, whose text must open with the
    // unable-to-format sentence.
    auto failed = [](QWidget* d) {
        auto* box = qobject_cast<TFormatFailedBox*>(d);
        EXPECT_TRUE(
            box->txtFailed->text().startsWith("Quorvane Voidmark was unable to format drive"));
        DialogDriver::Click(box->cmdOK);
    };
    // The runs differ in where they stop. Cancel at confirmation stops after one box. Cancelling
    // STEP 1 still reports failure. N adds a not-accessible box. V and C reach the format dialog,
    // which refuses with Start disabled.
    const Case cases[] = {
        {"confirmation cancelled: nothing more",
         'V',
         [](DialogDriver& d) {
             d.OnDialog([](QWidget* w) { DialogDriver::ClickMessageBox(w, QMessageBox::Cancel); });
         },
         {"QMessageBox"}},
        {"STEP 1 cancelled: the format-failed dialog",
         'V',
         [&](DialogDriver& d) { d.OnDialog(ok).OnDialog(cancelStep).OnDialog(failed); },
         {"QMessageBox", "TFormatBox", "TFormatFailedBox"}},
        {"drive not accessible",
         'N',
         [&](DialogDriver& d) {
             d.OnDialog(ok)
                 .OnDialog([](QWidget* w) {
                     // Both ends are compared trimmed, so whitespace around Texts::NotAccessible
                     // does not change the result.
                     EXPECT_TRUE(DialogDriver::MessageText(w).endsWith(
                         QString::fromUtf8(Texts::NotAccessible).trimmed()));
                     DialogDriver::ClickMessageBox(w, QMessageBox::Ok);
                 })
                 .OnDialog(failed);
         },
         {"QMessageBox", "QMessageBox", "TFormatFailedBox"}},
        {"a folder is no volume: the format dialog refuses",
         'V',
         [&](DialogDriver& d) {
             d.OnDialog(ok)
                 .OnDialog(formatStep)
                 .OnDialog([](QWidget* w) {
                     auto* dialog = qobject_cast<TShellFormatDialog*>(w);
                     EXPECT_FALSE(dialog->cmdStart->isEnabled());
                     EXPECT_TRUE(dialog->txtStatus->text().startsWith("Refused: "));
                     DialogDriver::Click(dialog->cmdClose);
                 })
                 .OnDialog(failed);
         },
         {"QMessageBox", "TFormatBox", "TShellFormatDialog", "TFormatFailedBox"}},
        {"the root file system is refused",
         'C',
         [&](DialogDriver& d) {
             d.OnDialog(ok)
                 .OnDialog(formatStep)
                 .OnDialog([](QWidget* w) {
                     auto* dialog = qobject_cast<TShellFormatDialog*>(w);
                     EXPECT_FALSE(dialog->cmdStart->isEnabled());
                     EXPECT_TRUE(dialog->txtStatus->text().contains("root file system"))
                         << dialog->txtStatus->text().toStdString();
                     DialogDriver::Click(dialog->cmdClose);
                 })
                 .OnDialog(failed);
         },
         {"QMessageBox", "TFormatBox", "TShellFormatDialog", "TFormatFailedBox"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A window with no parameters starts no run of its own. The drive is chosen through the
        // combo box as a user would. driver.Done() is checked straight after cmdFormatClick with
        // no wait, so every dialog of the run must be answered inside that call.
        TTheMainForm form({});
        form.show();
        form.TheDrivesBox->SetDrive(c.drive);
        DialogDriver driver;
        c.script(driver);
        form.cmdFormatClick();
        EXPECT_TRUE(driver.Done());
        QStringList kinds;
        for (const QString& seen : driver.Seen()) {
            kinds << Kind(seen);
        }
        EXPECT_EQ(kinds, c.kinds) << driver.Seen().join("\n").toStdString();
        EXPECT_TRUE(driver.Unexpected().isEmpty());
        // Whatever way the run stopped, the form is back on the start page and reports no run in
        // progress.
        EXPECT_EQ(form.ThePages->currentIndex(), 0);
        EXPECT_FALSE(form.Running());
    }
}

// Answers a dialog of a run the way that moves it on: OK, the format step's button, the
// format dialog's Close; the closing dialog's text is kept.
void MoveOn(QWidget* dialog, QString& closing) {
    if (auto* step = qobject_cast<TFormatBox*>(dialog)) {
        DialogDriver::Click(step->cmdFormat);
    } else if (auto* format = qobject_cast<TShellFormatDialog*>(dialog)) {
        DialogDriver::Click(format->cmdClose);
    } else if (auto* failed = qobject_cast<TFormatFailedBox*>(dialog)) {
        closing = failed->txtFailed->text();
        DialogDriver::Click(failed->cmdOK);
    } else {
        DialogDriver::ClickMessageBox(dialog, QMessageBox::Ok);
    }
}

// For two drives that cannot be formatted, the reason must already appear in the confirmation
// before its question. The closing text must give the STEP 1 reason and end with the matching
// next-step text.
TEST_F(MainForm, TheConfirmationNamesWhatWillStopTheRunAndTheEndSaysWhyAndWhatNext) {
    ScopedTempDir gone;
    config.MapDrive('N', gone.Path() + "/not-there");
    config.MapDrive('C', "/");
    struct Case {
        const char* name;
        char drive;
        // The counts match the earlier test's kinds. N shows a not-accessible box and the failed
        // box, which is 2. C shows the step box, the format dialog and the failed box, which is 3.
        int dialogsAfterConfirmation;
        std::string confirmationSays, endSays, next;
    };
    const Case cases[] = {
        {"nothing mounted at the letter", 'N', 2,
         "\nNothing is mounted at " + gone.Path() +
             "/not-there: the run will stop before "
             "anything is written.\n",
         "STEP 1 (full format) failed: the drive is not accessible.", Texts::NextMount},
        {"the root file system at Format", 'C', 3,
         "\nThis volume will be refused and nothing written: drive C: (/) is the root file "
         "system; it cannot be formatted.\n",
         "STEP 1 (full format) failed: drive C: (/) is the root file system; it cannot be "
         "formatted.",
         Texts::NextProtected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTheMainForm form({});
        form.show();
        form.TheDrivesBox->SetDrive(c.drive);
        DialogDriver driver;
        QString confirmation, closing;
        driver.OnDialog([&](QWidget* d) {
            confirmation = DialogDriver::MessageText(d);
            DialogDriver::ClickMessageBox(d, QMessageBox::Ok);
        });
        // Every dialog after the confirmation is answered by MoveOn, so one handler per expected
        // dialog is queued.
        for (int i = 0; i < c.dialogsAfterConfirmation; ++i) {
            driver.OnDialog([&](QWidget* d) { MoveOn(d, closing); });
        }
        form.cmdFormatClick();
        EXPECT_TRUE(driver.Done()) << driver.Seen().join("\n").toStdString();
        EXPECT_TRUE(driver.Unexpected().isEmpty()) << driver.Unexpected().join("\n").toStdString();
        // Told before the user confirms destroying anything.
        EXPECT_TRUE(confirmation.contains(QString::fromStdString(c.confirmationSays)))
            << confirmation.toStdString();
        // If confirmationSays were absent, indexOf would give -1 and pass this check. The contains
        // check above is what catches its absence, while a missing "Are you sure" makes this one
        // fail.
        EXPECT_TRUE(confirmation.indexOf(QString::fromStdString(c.confirmationSays)) <
                    confirmation.indexOf("Are you sure"));
        EXPECT_TRUE(closing.contains(QString::fromStdString(c.endSays))) << closing.toStdString();
        EXPECT_TRUE(closing.endsWith(QString::fromStdString(c.next))) << closing.toStdString();
    }
}

// The wipe page is driven directly without a run. It covers the progress figures, the stop
// confirmation, the outcome, the desktop notifications and saving the log.
TEST_F(MainForm, TheProgressPageShowsTheFiguresStopSaysStoppingAtOnceAndTheEndIsNotified) {
    TTheMainForm form({});
    std::vector<std::string> notified;
    form.Notify = [&](const std::string& summary, const std::string& body) {
        notified.push_back(summary + "|" + body);
    };
    form.show();
    form.ShowWipePage("Destroying data on drive vol (V:)...", Texts::WipeNote);
    // 1 MiB done of 3 MiB gives 33 percent, whether 33.3 is truncated or rounded. The pass text
    // follows the percentage after two spaces.
    form.ShowProgress(1 << 20, 3 << 20, "pass 2 of 3 (check)");
    EXPECT_EQ(form.TheProgressBar->value(), 33);
    EXPECT_EQ(form.TheProgressBar->text(), "33%  pass 2 of 3 (check)");
    EXPECT_TRUE(form.txtFigures->text().startsWith("1.0 MiB of 3.0 MiB  "))
        << form.txtFigures->text().toStdString();
    EXPECT_TRUE(form.txtFigures->text().contains(" ETA ")) << form.txtFigures->text().toStdString();

    // Yes in the stop confirmation: said at once, and Stop cannot be pressed twice.
    form.AddLogLine("Wipe pass 2 in progress");
    {
        DialogDriver driver;
        driver.OnDialog([](QWidget* d) { DialogDriver::ClickMessageBox(d, QMessageBox::Yes); });
        form.cmdStopClick();
        EXPECT_TRUE(driver.Done());
    }
    // Answering Yes shows the stopping text, disables Stop and sets StopWanted at once, before any
    // wipe outcome is reported.
    EXPECT_EQ(form.txtStatusText->text(), QString::fromUtf8("Stopping\u2026"));
    EXPECT_FALSE(form.cmdStop->isEnabled());
    EXPECT_TRUE(form.StopWanted());
    // Only the outcome turns the disabled Stop button back on, now labelled Done.
    form.ShowWipeOutcome(Texts::WipeInterrupted, true, std::string());
    EXPECT_TRUE(form.cmdStop->isEnabled());
    EXPECT_EQ(form.cmdStop->text(), "&Done");

    // The window is not the active one: the end is told to the desktop, first paragraph only.
    QWidget other;
    // Another window is activated so the form is not the active one. The wait's result is not
    // checked; the expected notifications below are what depend on it.
    other.show();
    other.activateWindow();
    WaitUntil([&] { return other.isActiveWindow(); }, 2000);
    {
        DialogDriver driver;
        driver.OnDialog(
            [](QWidget* d) { DialogDriver::Click(qobject_cast<TFormatFailedBox*>(d)->cmdOK); });
        // The message has two paragraphs separated by "\r\r". The notification body expected below
        // holds only the first, under the summary "Secure format failed".
        form.ShowClosing(false, "Quorvane Voidmark was unable to format drive vol (V:).\r\rWhy.");
    }
    // STEP 3 waiting for the user is told too.
    {
        DialogDriver driver;
        driver.OnDialog(
            [](QWidget* d) { DialogDriver::Click(qobject_cast<TFormatBox*>(d)->cmdCancel); });
        FormatStepRequest step;
        step.caption = "Drive vol (V:)";
        // A cancelled step may come back either as a value or as an error code. The ternary
        // accepts SHFMT_CANCEL in either form.
        const FormatStepResult result = form.RunFormatStep(step);
        EXPECT_EQ(result ? *result : result.error().code, SHFMT_CANCEL);
    }
    // Exactly two notifications are collected. The stop confirmation and ShowWipeOutcome sent
    // none, and the failed box and STEP 3 each sent one.
    EXPECT_EQ(notified,
              (std::vector<std::string>{
                  "Secure format failed|Quorvane Voidmark was unable to format drive vol (V:).",
                  "STEP 3 waits|Drive vol (V:): the wipe has ended; the quick format waits for "
                  "you."}));

    // The log of the run is saved where the user says.
    ScopedTempDir logs;
    const QString path = QString::fromStdString(logs.Path() + "/run.txt");
    DialogDriver saveDriver;
    // The file dialog is answered in code by selecting the path and accepting. done() is called
    // through QDialog, and because it is virtual the file dialog's own handling still runs.
    saveDriver.OnDialog([&](QWidget* d) {
        auto* dialog = qobject_cast<QFileDialog*>(d);
        ASSERT_NE(dialog, nullptr);
        dialog->selectFile(path);
        static_cast<QDialog*>(dialog)->done(QDialog::Accepted);
    });
    form.cmdSaveLog->show();
    form.cmdSaveLog->click();
    EXPECT_TRUE(saveDriver.Done()) << saveDriver.Seen().join("\n").toStdString();
    EXPECT_TRUE(saveDriver.Unexpected().isEmpty())
        << saveDriver.Unexpected().join("\n").toStdString();
    // The folder chosen holds the log (under the name the dialog kept).
    const std::vector<std::string> files = ListFolder(logs.Path());
    ASSERT_EQ(files.size(), 1u);
    std::ifstream saved(logs.Path() + "/" + files[0]);
    std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "Wipe pass 2 in progress\n");
}

TEST_F(MainForm, FailedStartUpOffersNoFormatAndSavesNothing) {
    // The hook throws bad_alloc when the object "WipeMethods" is created, so global set-up fails
    // while the window is being built.
    SetGlobalsCreationHook([](const std::string& object) {
        if (object == "WipeMethods") {
            throw std::bad_alloc();
        }
    });
    // No handlers are queued, so any dialog, such as a run started by the "V" parameter, would
    // show up in Seen().
    DialogDriver driver; // the command line must not start anything
    {
        TTheMainForm form({"V"});
        form.show();
        // The predicate is never true, so this only lets 200 ms of events pass for a run that must
        // not start.
        WaitUntil([] { return false; }, 200);
        EXPECT_TRUE(form.StartupFailed);
        EXPECT_FALSE(form.cmdFormat->isEnabled());
        EXPECT_FALSE(form.cmdChange->isVisible());
        EXPECT_FALSE(form.cmdOptions->isVisible());
    }
    // The hook is cleared before the checks, so a failing assertion cannot leave it set for later
    // tests.
    SetGlobalsCreationHook(nullptr);
    EXPECT_TRUE(driver.Seen().isEmpty());
    ASSERT_EQ(errorMessages.size(), 1u);
    // The failure is reported exactly once, as Texts::FatalStartup. The stat check confirms that
    // no user.reg was written at exit.
    EXPECT_EQ(errorMessages[0], Texts::FatalStartup);
    struct stat st {};
    EXPECT_NE(stat((config.Path() + "/user.reg").c_str(), &st), 0);
}

TEST_F(MainForm, StartPageButtonsOpenTheirDialogsAndHideWithoutThem) {
    TTheMainForm form({});
    form.show();
    // Change, Options and About open their dialogs from the start.
    EXPECT_TRUE(form.cmdChange->isVisible());
    EXPECT_TRUE(form.cmdOptions->isVisible());
    EXPECT_TRUE(form.cmdAbout->isVisible());
    int opened = 0;
    // The About button calls whatever AboutDialog holds. After it is cleared, UpdateCommandButtons
    // hides the button.
    form.AboutDialog = [&](TTheMainForm&) { ++opened; };
    form.cmdAbout->click();
    EXPECT_EQ(opened, 1);
    form.AboutDialog = nullptr;
    form.UpdateCommandButtons();
    EXPECT_FALSE(form.cmdAbout->isVisible());
}

} // namespace

namespace {

// The step box is run modally on its own. Its button text decides the mode: the quick-format text
// ticks Quick Format in the format dialog, and any other text, even empty, does not. The drive
// letter is matched without regard to case.
TEST_F(MainForm, FormatStepDialog) {
    struct Case {
        const char* name;
        char drive;
        const char* button;
        bool clickFormat;   // else Cancel
        bool quickExpected; // the format dialog opens with Quick Format ticked
    };
    const Case cases[] = {
        {"STEP 1 caption: full format", 'V', "&Full Format drive...", true, false},
        {"STEP 3 caption: quick format", 'V', "&Quick Format drive...", true, true},
        {"any other caption, even empty: full format", 'V', "", true, false},
        {"a lower-case drive is the same drive", 'v', "&Quick Format drive...", true, true},
        {"Cancel: the format dialog never opens", 'V', "&Full Format drive...", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFormatBox box(nullptr);
        box.Drive = c.drive;
        box.cmdFormat->setText(c.button);
        DialogDriver driver;
        bool quick = false;
        QString title;
        driver.OnDialog(
            [&](QWidget*) { DialogDriver::Click(c.clickFormat ? box.cmdFormat : box.cmdCancel); });
        if (c.clickFormat) {
            driver.OnDialog([&](QWidget* d) {
                auto* dialog = qobject_cast<TShellFormatDialog*>(d);
                ASSERT_NE(dialog, nullptr);
                quick = dialog->chkQuickFormat->isChecked();
                title = dialog->windowTitle();
                DialogDriver::Click(dialog->cmdClose);
            });
        }
        const int modal = box.exec();
        EXPECT_TRUE(driver.Done());
        EXPECT_TRUE(driver.Unexpected().isEmpty());
        if (c.clickFormat) {
            EXPECT_EQ(modal, QDialog::Accepted);
            EXPECT_EQ(quick, c.quickExpected);
            // The title names the folder "vol" and the upper-case letter, including for the 'v'
            // case.
            EXPECT_EQ(title, "Format vol (V:)");
            // A folder is no volume: refused, and the step dialog still closes with OK.
            EXPECT_EQ(box.FormatResult, SHFMT_NOFORMAT);
            EXPECT_FALSE(box.ErrorText.empty());
        } else {
            // When cancelled, the box returns Rejected, FormatResult stays 0 and no format dialog
            // was seen.
            EXPECT_EQ(modal, QDialog::Rejected);
            EXPECT_EQ(box.FormatResult, 0);
            EXPECT_EQ(driver.Seen().size(), 1);
        }
    }
}

} // namespace

namespace {

TEST_F(MainForm, SettingsThatFailToLoadAreReportedOnceAndTheWindowStillWorks) {
    // The file has a valid header and key line followed by one line that fits no .reg syntax.
    // Loading fails after start-up has begun.
    std::ofstream(config.Path() + "/user.reg") << "Windows Registry Editor Version 5.00\r\n\r\n"
                                                  "[HKEY_CURRENT_USER\\Software\\Quorvane]\r\n"
                                                  "this is no line of a .reg file\r\n";
    TTheMainForm form({});
    // Bad settings are not a start-up failure: Format stays enabled, a method is shown, and one
    // error message names user.reg.
    EXPECT_FALSE(form.StartupFailed);
    EXPECT_TRUE(form.cmdFormat->isEnabled());
    EXPECT_FALSE(form.txtWipeMethod->text().isEmpty());
    ASSERT_EQ(errorMessages.size(), 1u);
    EXPECT_NE(errorMessages[0].find("user.reg"), std::string::npos) << errorMessages[0];
}

} // namespace
