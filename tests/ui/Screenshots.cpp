// Renders every window and dialog of the desktop program to PNG files, with the offscreen
// platform: ui_screenshots OUTPUT_DIR. As root it makes a loop-mounted volume for the
// format dialog (also while it writes zeros); otherwise the drive is a folder.
#include "ui/ErrorBoxes.h"
#include "ui/FormFormat.h"
#include "ui/FormFormatFailed.h"
#include "ui/HelpViewer.h"
#include "ui/MessageBoxes.h"
#include "ui/ShExDriveComboBox.h"
#include "ui/ShellFormatDialog.h"
#include "ui/mainform.h"

#include "DialogDriver.h"
#include "TestEnvironment.h"

#include "platform/drives/DisplayName.h"
#include "platform/drives/VolumeIdentity.h"
#include "platform/volume/ShellFormat.h"
#include "session/SessionTexts.h"

#include <QApplication>
#include <QCheckBox>
#include <QFont>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString outputDir;
// Counts the pictures that could not be written and the steps that did not run as planned; main
// returns 1 if this is not zero.
int failures = 0;

// Grabs the widget as it is drawn now and writes it to OUTPUT_DIR/name.png. On success it prints
// the path on stdout, so stdout lists every file made. On failure it reports on stderr and counts
// the failure, and the run goes on to the next picture.
void Save(QWidget* widget, const char* name) {
    const QString path = outputDir + "/" + name + ".png";
    if (!widget->grab().save(path)) {
        std::fprintf(stderr, "ui_screenshots: cannot write %s\n", path.toLocal8Bit().constData());
        ++failures;
        return;
    }
    std::printf("%s\n", path.toLocal8Bit().constData());
}

// Builds the step box the way the program fills it and saves one picture. A step of 1 picks step
// 1's texts and the name "step1"; any other value picks step 3's texts, so Step(form, 3) gives
// "step3". The box is local and goes away on return.
void Step(TTheMainForm& form, int step) {
    TFormatBox box(&form);
    const std::string driveText = GetDriveDisplayName('V');
    box.setWindowTitle(QString::fromUtf8(FormatText(Texts::StepCaption, {driveText})));
    box.SetStep(step == 1 ? Texts::Step1 : Texts::Step3);
    box.txtFormatAdvice->setText(QString::fromUtf8(
        PlainLines(FormatText(step == 1 ? Texts::Step1Advice : Texts::Step3Advice, {driveText}))));
    box.cmdFormat->setText(step == 1 ? Texts::Step1Button : Texts::Step3Button);
    box.show();
    Save(&box, step == 1 ? "step1" : "step3");
}

// STEP 3 after a wipe that did not complete.
void Step3AfterFailure(TTheMainForm& form, const std::string& why) {
    // Like Step with step 3, but the advice text takes the failure reason as its second argument
    // after the drive name.
    TFormatBox box(&form);
    const std::string driveText = GetDriveDisplayName('V');
    box.setWindowTitle(QString::fromUtf8(FormatText(Texts::StepCaption, {driveText})));
    box.SetStep(Texts::Step3);
    box.txtFormatAdvice->setText(QString::fromUtf8(
        PlainLines(FormatText(Texts::Step3AdviceAfterFailure, {driveText, why}))));
    box.cmdFormat->setText(Texts::Step3Button);
    box.show();
    Save(&box, "step3_after_failed_wipe");
}

} // namespace

int main(int argc, char** argv) {
    // The last argument 0 keeps a platform the caller already set. This must run before
    // QApplication is built, because QApplication picks its platform then.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    // As on a desktop set to a larger font (VOIDMARK_SCREENSHOT_FONT_PT=14): the font every
    // widget inherits unless it sets its own.
    if (const int points = qEnvironmentVariableIntValue("VOIDMARK_SCREENSHOT_FONT_PT");
        points > 0) {
        // Only a positive value changes the font. qEnvironmentVariableIntValue gives 0 for a
        // variable that is unset or not a number.
        QFont font = QApplication::font();
        font.setPointSize(points);
        QApplication::setFont(font);
    }
    // As the program starts: help in its own viewer, so the Help button shows.
    THelpViewer::Install();
    // Checked after QApplication, which takes its own options out of argc and argv, so argv[1] is
    // the first argument that is not Qt's.
    if (argc < 2) {
        std::fprintf(stderr, "usage: ui_screenshots OUTPUT_DIR\n");
        return 2;
    }
    outputDir = QString::fromLocal8Bit(argv[1]);

    ScopedConfigDir config;
    ScopedTempDir folders;
    std::unique_ptr<LoopVolume> volume;
    std::string whyNot;
    LoopVolume::Options options;
    // 256ull << 20 = 268435456 bytes, which is 256 MiB.
    options.sizeBytes = 256ull << 20;
    options.label = "BACKUP";
    // A loop volume is tried only with an effective user id of 0. If Create fails, its error text
    // is kept for the message below. An empty whyNot means no attempt was made, and the message
    // then says "not root".
    if (geteuid() == 0) {
        if (auto created = LoopVolume::Create(options)) {
            volume = std::move(*created);
        } else {
            whyNot = created.error();
        }
    }
    if (volume) {
        config.MapDrive('V', volume->MountPoint());
    } else {
        std::fprintf(stderr, "ui_screenshots: no loop volume (%s); drive V: is a folder\n",
                     whyNot.empty() ? "not root" : whyNot.c_str());
        const std::string folder = folders.Path() + "/BACKUP";
        // The folder takes the volume's label as its name, so drive V: has the same name either
        // way.
        mkdir(folder.c_str(), 0755);
        config.MapDrive('V', folder);
    }
    // C: is the root file system; the refused confirmation and the refused format dialog use it.
    config.MapDrive('C', "/");
    const std::string driveText = GetDriveDisplayName('V');

    TTheMainForm form({});
    form.show();
    form.TheDrivesBox->SetDrive('V');
    // Lets the drive change settle before the grab, so main_start shows V: chosen.
    QApplication::processEvents();
    Save(&form, "main_start");

    {
        // The one Format shows: the volume read afresh, with its device line.
        DialogDriver driver;
        // Saves the confirmation that the click opens and answers Cancel, so cmdFormatClick
        // returns without formatting.
        driver.OnDialog([](QWidget* d) {
            Save(d, "confirmation");
            DialogDriver::ClickMessageBox(d, QMessageBox::Cancel);
        });
        form.cmdFormatClick();
    }
    {
        // The root file system: the confirmation says it will be refused.
        form.TheDrivesBox->SetDrive('C');
        DialogDriver driver;
        driver.OnDialog([](QWidget* d) {
            Save(d, "confirmation_refused");
            DialogDriver::ClickMessageBox(d, QMessageBox::Cancel);
        });
        form.cmdFormatClick();
        // Goes back to V: so the later pictures show the backup drive.
        form.TheDrivesBox->SetDrive('V');
    }

    // Fills the wipe page by hand, with no wipe running: pass 1 with a check that got an answer,
    // then pass 1 again and pass 2. ShowProgress is given 37 MiB done out of 100 MiB, which is
    // 38797312 of 104857600 bytes.
    form.ShowWipePage(FormatText(Texts::ProgressHeading, {driveText}), Texts::WipeNote);
    form.ShowNote("Free space of drive V: 231.4 MiB");
    form.AddLogLine(FormatText(Texts::PassLine, {1}));
    form.AddCheckingLine(FormatText(Texts::CheckLine, {1}));
    form.AppendToLastLogLine(Texts::CRCAnswerWords[0]);
    form.AddLogLine(FormatText(Texts::PassLine, {1}));
    form.AddCheckingLine(FormatText(Texts::CheckLine, {1}));
    form.AddLogLine(FormatText(Texts::PassLine, {2}));
    form.ShowProgress(37ll << 20, 100ll << 20, "pass 2 of 2 (check), part 1 of 3");
    QApplication::processEvents();
    Save(&form, "main_progress");
    {
        DialogDriver driver;
        driver.OnDialog([](QWidget* d) {
            Save(d, "stop_confirmation");
            // Saves the stop question and answers No. The interrupted outcome is then set directly
            // with ShowWipeOutcome.
            DialogDriver::ClickMessageBox(d, QMessageBox::No);
        });
        form.cmdStopClick();
    }
    form.ShowWipeOutcome(Texts::WipeInterrupted, true, std::string());
    Save(&form, "main_interrupted");

    Step(form, 1);
    Step(form, 3);

    {
        // The no-value argument gives the dialog no confirmed volume to compare with. V: is opened
        // with SHFMT_OPT_FULL and C: with 0.
        TShellFormatDialog dialog(&form, 'V', SHFMT_OPT_FULL, std::nullopt);
        dialog.show();
        Save(&dialog, "format_dialog");
    }
    {
        TShellFormatDialog dialog(&form, 'C', 0, std::nullopt);
        dialog.show();
        Save(&dialog, "format_dialog_refused");
    }
    // Runs only with a real loop volume and a resolved identity. Adding 1 to the device makes the
    // identity differ from the volume now at V:.
    if (auto confirmed = ResolveDriveVolume('V'); confirmed && volume) {
        // Another volume than the one confirmed is at the drive now.
        confirmed->device += 1;
        TShellFormatDialog dialog(&form, 'V', SHFMT_OPT_FULL, confirmed);
        dialog.show();
        Save(&dialog, "format_dialog_volume_changed");
    }
    // The handlers run in the order they are chained. First, click Start. Second, answer Ok to the
    // message box that follows. Then wait until formatting has brought the bar to at least 20,
    // save, and stop with cmdClose. Last, once formatting has ended, save again and close. If exec
    // returns before all of these have run, Done is false and the run counts a failure.
    if (volume) {
        TShellFormatDialog dialog(&form, 'V', SHFMT_OPT_FULL, std::nullopt);
        DialogDriver driver;
        driver
            .OnDialog([](QWidget* d) {
                DialogDriver::Click(qobject_cast<TShellFormatDialog*>(d)->cmdStart);
            })
            .OnDialog([](QWidget* d) { DialogDriver::ClickMessageBox(d, QMessageBox::Ok); })
            .When([&] { return dialog.Formatting() && dialog.TheProgressBar->value() >= 20; },
                  [&] {
                      Save(&dialog, "format_dialog_zeros");
                      dialog.cmdClose->click(); // Stop
                  })
            .OnDialogAgain([&](QWidget*) { return !dialog.Formatting(); },
                           [&](QWidget*) {
                               Save(&dialog, "format_dialog_stopped");
                               DialogDriver::Click(dialog.cmdClose);
                           });
        dialog.exec();
        if (!driver.Done()) {
            std::fprintf(stderr, "ui_screenshots: the format dialog did not run as planned\n");
            ++failures;
        }
    }

    {
        DialogDriver driver;
        driver.OnDialog([](QWidget* d) {
            auto* box = qobject_cast<TErrorBox*>(d);
            Save(box, "error_box");
            // Ticking the check box opens the advanced part, which the second picture shows. The
            // first button then closes the box.
            box->chkAdvancedOptions->click();
            Save(box, "error_box_advanced");
            DialogDriver::Click(box->Buttons[0]);
        });
        bool ignoreAll = false;
        // The file name and error texts are sample values. ignoreAll is passed in for the box to
        // set.
        ShowErrorBox(&form, Texts::ErrorCaption,
                     std::string(Texts::ErrorActionStart) + "free space on drive V: (file V:\\" +
                         "3FA2C9B1.TMP):",
                     "Error writing to file", "Input/output error", Texts::ErrorAdvice, true,
                     std::vector<std::string>(std::begin(Texts::IOErrorButtons),
                                              std::end(Texts::IOErrorButtons)),
                     0, 1, ignoreAll);
    }
    {
        TFormatFailedBox failed(&form);
        failed.txtFailed->setText(QString::fromUtf8(FormatText(Texts::FormatFailed, {driveText})));
        failed.show();
        Save(&failed, "format_failed");
    }
    {
        const std::string why = "Error writing to file: Input/output error";
        Step3AfterFailure(form, why);
        TFormatFailedBox failed(&form);
        // Joins the failure text, the failed step with its reason, and the list of files left,
        // with "\r" between the parts. PlainLines is applied to the whole before it is shown.
        failed.SetFailedText(QString::fromUtf8(PlainLines(
            FormatText(Texts::FormatFailed, {driveText}) + "\r\r" +
            FormatText(Texts::StepFailed, {"STEP 2 (wiping)", why}) + ".\r\r" + Texts::FilesLeft +
            "\r/media/backup/3FA2C9B1.TMP (V:\\3FA2C9B1.TMP)\r\r" + Texts::NextRestart)));
        failed.show();
        Save(&failed, "format_failed_after_wipe");
    }
    {
        DialogDriver driver;
        driver.OnDialog([](QWidget* d) {
            Save(d, "success");
            DialogDriver::ClickMessageBox(d, QMessageBox::Ok);
        });
        // ShowClosing(true, ...) opens the success message box. The handler saves it and answers
        // Ok.
        form.ShowClosing(true, FormatText(Texts::Success, {driveText}));
    }
    // The exit status is 0 only if every picture was written and the format dialog ran its whole
    // plan.
    return failures == 0 ? 0 : 1;
}
