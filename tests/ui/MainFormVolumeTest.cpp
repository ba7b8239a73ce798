// Secure formats through the real window on loop-mounted ext4 volumes: every dialog is the
// real one, answered by timers; the format dialog really formats, the wipe really wipes.
#include "ui/ErrorBoxes.h"
#include "ui/FormFormat.h"
#include "ui/FormFormatFailed.h"
#include "ui/ShExDriveComboBox.h"
#include "ui/ShellFormatDialog.h"
#include "ui/mainform.h"

#include "DialogDriver.h"
#include "FaultSystemCalls.h"
#include "TestEnvironment.h"

#include "platform/volume/ShellFormat.h"
#include "session/SessionTexts.h"
#include "settings/GlobalsAndOptions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <optional>
#include <sys/mount.h>

namespace {

// Matches names exactly 12 characters long that end in ".TMP", so an 8-character stem plus the
// extension: "ABCDEFGH.TMP" counts, "A.TMP" does not. The tests call it after each run to require
// that the run left no such file on the volume.
bool HasTemporaryFile(const std::string& folder) {
    for (const auto& n : ListFolder(folder)) {
        if (n.size() == 12 && n.ends_with(".TMP")) {
            return true;
        }
    }
    return false;
}

// Keeps only the text before the first '|' of each entry the driver saw. For example,
// "QMessageBox|Are you sure..." becomes "QMessageBox". The cases then compare just the sequence of
// dialog kinds against their expected lists.
QStringList Kinds(const DialogDriver& driver) {
    QStringList kinds;
    for (const QString& seen : driver.Seen()) {
        kinds << seen.section('|', 0, 0);
    }
    return kinds;
}

// Presses the OK button of a message box; it has the handler signature, so it can be passed
// straight to OnDialog.
void Ok(QWidget* dialog) {
    DialogDriver::ClickMessageBox(dialog, QMessageBox::Ok);
}

// STEP 1 or STEP 3 through the format dialog: Start, the warning, "Format Complete.", Close.
bool FormatFinished(QWidget* dialog) {
    // The cast fails for any other widget, so the predicate is false there. OnDialogAgain
    // therefore waits until the format dialog itself reports that it is no longer formatting.
    auto* format = qobject_cast<TShellFormatDialog*>(dialog);
    return format && !format->Formatting();
}

// atStep runs when the step dialog opens.
void FormatThroughTheDialog(DialogDriver& driver, bool full,
                            std::function<void()> atStep = nullptr) {
    // Queues five answers in the order the dialogs open: the step box, the format dialog, its
    // warning, the completion message, and finally Close on the finished dialog. With full it
    // expects STEP 1 and an unchecked quick format; without it, STEP 3 and a quick format.
    driver
        .OnDialog([full, atStep](QWidget* d) {
            auto* box = qobject_cast<TFormatBox*>(d);
            ASSERT_NE(box, nullptr);
            // atStep runs before the step check and the click, so the caller samples the main
            // window while the step box is still open and the run is paused.
            if (atStep) {
                atStep();
            }
            EXPECT_EQ(box->txtStep->text(), full ? "STEP 1:" : "STEP 3:");
            DialogDriver::Click(box->cmdFormat);
        })
        .OnDialog([full](QWidget* d) {
            auto* dialog = qobject_cast<TShellFormatDialog*>(d);
            ASSERT_NE(dialog, nullptr);
            // Quick format is the inverse of full: STEP 1 formats fully, STEP 3 quickly.
            EXPECT_EQ(dialog->chkQuickFormat->isChecked(), !full);
            EXPECT_EQ(dialog->cbFileSystem->currentText(), "ext4");
            EXPECT_EQ(dialog->ediLabel->text(), "SECRETS");
            EXPECT_TRUE(dialog->windowTitle().startsWith("Format SECRETS (V:)"));
            DialogDriver::Click(dialog->cmdStart);
        })
        .OnDialog([](QWidget* d) {
            EXPECT_TRUE(DialogDriver::MessageText(d).startsWith("WARNING"));
            Ok(d);
        })
        .OnDialog([](QWidget* d) {
            // If the format dialog comes back here instead of the completion message, the format
            // ended in failure. Its status text is reported, and the MessageText check below then
            // fails as well.
            if (auto* dialog = qobject_cast<TShellFormatDialog*>(d)) {
                ADD_FAILURE() << "the format failed: " << dialog->txtStatus->text().toStdString();
            }
            EXPECT_EQ(DialogDriver::MessageText(d), "Format Complete.");
            Ok(d);
        })
        .OnDialogAgain(FormatFinished, [](QWidget* d) {
            auto* dialog = qobject_cast<TShellFormatDialog*>(d);
            // Enter now closes the dialog; it never starts a second format.
            EXPECT_TRUE(dialog->cmdClose->isDefault());
            EXPECT_FALSE(dialog->cmdStart->isDefault());
            DialogDriver::Click(dialog->cmdClose);
        });
}

class MainFormVolume : public ::testing::Test {
public:
    // A 48 MiB ext4 volume labelled SECRETS as drive V:, chosen in a new main window.
    bool Prepare() {
        LoopVolume::Options options;
        // 48ull << 20 is 48 × 1048576 = 50331648 bytes, which the confirmation later shows as
        // "48.0 MiB".
        options.sizeBytes = 48ull << 20;
        options.label = "SECRETS";
        // On failure the error text is kept in whyNot, and volume stays empty. PREPARE_OR_SKIP
        // hands that text on.
        if (auto created = LoopVolume::Create(options)) {
            volume = std::move(*created);
        } else {
            whyNot = created.error();
        }
        // The loops reset volume before calling Prepare again, so an empty pointer here always
        // means this Create failed rather than an earlier case.
        if (!volume) {
            return false;
        }
        // V: is mapped to the mount point before the window is built, so the new window's drive
        // box can select V: two lines below.
        config.MapDrive('V', volume->MountPoint());
        form.emplace(std::vector<std::string>{});
        form->show();
        form->TheDrivesBox->SetDrive('V');
        return true;
    }
    // Sets the global wipe method option. A run reads it only after cmdFormatClick, so every test
    // sets it before starting.
    void UseMethod(int index) { WipeMethodIndexOption->Value = index; }
    // The log text serves both for assertions and as the condition that When predicates poll while
    // a run is in progress.
    std::string Log() const { return form->TheLog->toPlainText().toStdString(); }
    // Queues the confirmation box, which must name SECRETS (V:), and then STEP 1 as a full format.
    // Callers add their wipe-time answers after this, because the answers are consumed in the
    // order the dialogs appear.
    void ConfirmAndFullFormat(DialogDriver& driver) {
        driver.OnDialog([](QWidget* d) {
            EXPECT_TRUE(DialogDriver::MessageText(d).contains("SECRETS (V:)"));
            Ok(d);
        });
        FormatThroughTheDialog(driver, true);
    }

    // Maps drive letters to folders for the window. MapDrive is called again when a case points V:
    // elsewhere.
    ScopedConfigDir config;
    std::unique_ptr<LoopVolume> volume;
    std::string whyNot;
    // Kept optional so each loop case can destroy the window and build a fresh one over a new
    // volume.
    std::optional<TTheMainForm> form;
};

// Used as a statement at the top of each test. whyNot is filled by the fixture's Prepare.
#define PREPARE_OR_SKIP()                                                                          \
    if (!Prepare()) {                                                                              \
        VOIDMARK_SKIP_OR_FAIL(whyNot);                                                             \
    }

TEST_F(MainFormVolume, AWholeRunLeavesNoSecretAndAnEmptyHealthyVolume) {
    PREPARE_OR_SKIP();
    UseMethod(1); // one pass of zeros, checked
    // One 4096-byte marker is written 256 times per file: 1 MiB per file, 4 MiB over four files on
    // the 48 MiB volume.
    const std::string marker = RandomMarker(4096);
    for (int i = 0; i < 4; ++i) {
        std::ofstream out(volume->MountPoint() + "/secret" + std::to_string(i) + ".bin");
        for (int k = 0; k < 256; ++k) {
            out.write(marker.data(), static_cast<std::streamsize>(marker.size()));
        }
    }
    // The data is synced before deletion and again after it, so the image file really holds the
    // deleted blocks. The ASSERT then proves the marker is findable before the run; without it,
    // the zero count at the end would prove nothing.
    volume->Sync();
    for (int i = 0; i < 4; ++i) {
        std::remove((volume->MountPoint() + "/secret" + std::to_string(i) + ".bin").c_str());
    }
    volume->Sync();
    ASSERT_GT(CountMarkerWindows(volume->ImagePath(), marker), 0u);

    // Queue: confirmation, STEP 1 full format, STEP 3 quick format with state sampled by atStep,
    // then the success message.
    DialogDriver driver;
    ConfirmAndFullFormat(driver);
    std::string logAtStep3, statusAtStep3, successText;
    int gaugeAtStep3 = -1;
    bool boldAtStep3 = false;
    // The STEP 3 box opens after the wipe and before the quick format. The progress page (index 1)
    // must show the finished wipe at 100, with Stop relabelled "&Done".
    FormatThroughTheDialog(driver, false, [&] {
        logAtStep3 = Log();
        statusAtStep3 = form->txtStatusText->text().toStdString();
        boldAtStep3 = form->txtStatusText->font().bold();
        gaugeAtStep3 = form->TheProgressBar->value();
        EXPECT_EQ(form->ThePages->currentIndex(), 1);
        EXPECT_EQ(form->cmdStop->text(), "&Done");
        EXPECT_EQ(form->txtCurWipedDrive->text(), "Destroying data on drive SECRETS (V:)...");
    });
    driver.OnDialog([&](QWidget* d) {
        successText = DialogDriver::MessageText(d).toStdString();
        Ok(d);
    });
    // Runs the whole secure format. The driver answers each dialog as it opens, and every check
    // below sees the state after the run has ended.
    form->cmdFormatClick();

    EXPECT_TRUE(driver.Unexpected().isEmpty()) << driver.Unexpected().join("\n").toStdString();
    // The checking line must directly follow the pass line, so the one pass of method 1 was read
    // back.
    EXPECT_NE(logAtStep3.find("Wipe pass 1 in progress\nChecking pass 1 ..."), std::string::npos)
        << logAtStep3;
    EXPECT_EQ(statusAtStep3, "Wiping completed.");
    EXPECT_TRUE(boldAtStep3);
    EXPECT_EQ(gaugeAtStep3, 100);
    EXPECT_EQ(successText,
              "Drive SECRETS (V:) has been formatted and its data was destroyed beyond recovery.");
    // After success the window is back on the start page (index 0).
    EXPECT_EQ(form->ThePages->currentIndex(), 0);
    // The start page now offers the run's erasure report; it is saved where the user says.
    EXPECT_TRUE(form->cmdSaveReport->isVisible());
    // The report is saved through the real file dialog. QFileDialog declares done() protected, so
    // it is called through QDialog, which still dispatches to the file dialog's override.
    ScopedTempDir reports;
    const QString reportPath = QString::fromStdString(reports.Path() + "/run.json");
    DialogDriver saveDriver;
    saveDriver.OnDialog([&](QWidget* d) {
        auto* dialog = qobject_cast<QFileDialog*>(d);
        ASSERT_NE(dialog, nullptr);
        dialog->selectFile(reportPath);
        static_cast<QDialog*>(dialog)->done(QDialog::Accepted);
    });
    form->cmdSaveReport->click();
    EXPECT_TRUE(saveDriver.Done()) << saveDriver.Seen().join("\n").toStdString();
    EXPECT_TRUE(saveDriver.Unexpected().isEmpty())
        << saveDriver.Unexpected().join("\n").toStdString();
    std::ifstream saved(reportPath.toStdString());
    // Reads the whole saved file into one string for the substring checks.
    std::string json((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_NE(json.find("\"outcome\": \"completed\""), std::string::npos) << json;
    // Both entries must exist, and the full format must be recorded before the quick format. The
    // NE checks come first because npos, being the largest value, would otherwise make the order
    // check meaningless.
    const auto fullFormat = json.find("\"full format: done\"");
    const auto quickFormat = json.find("\"quick format: done\"");
    EXPECT_NE(fullFormat, std::string::npos) << json;
    EXPECT_NE(quickFormat, std::string::npos) << json;
    EXPECT_LT(fullFormat, quickFormat) << json;

    // Only lost+found survives. After a sync, no 4096-byte marker window may remain anywhere in
    // the image.
    EXPECT_EQ(ListFolder(volume->MountPoint()), std::vector<std::string>{"lost+found"});
    volume->Sync();
    EXPECT_EQ(CountMarkerWindows(volume->ImagePath(), marker), 0u);
    // The volume is unmounted first so e2fsck checks a quiet file system. -f forces the check and
    // -n answers no to every repair, so a zero status means the check found nothing to fix.
    ASSERT_TRUE(volume->Unmount());
    EXPECT_EQ(std::system(("e2fsck -f -n " + volume->Device() + " >/dev/null 2>&1").c_str()), 0);
}

TEST_F(MainFormVolume, CancelAndStopPaths) {
    // One run per case: the wipe method, the answers in the middle, the expected dialog kinds and
    // closing text, and what must hold on the page, the window and the volume afterwards.
    struct Case {
        const char* name;
        int method;
        // Adds the steps after the confirmation and STEP 1; the failed dialog ends each run.
        std::function<void(MainFormVolume&, DialogDriver&)> middle;
        QStringList kinds;
        const char* status; // on the progress page at the end, or nullptr
        bool gaugeBelow100;
        bool windowCloses;
        const char* next; // the closing message's last paragraph
        bool untouched;   // the volume still holds its files
    };
    // Builds a predicate that becomes true once the log shows the first wipe pass started. It
    // captures the fixture by reference, which outlives every run.
    auto whileWiping = [](MainFormVolume& t) {
        return [&t] { return t.Log().find("Wipe pass 1 in progress") != std::string::npos; };
    };
    auto clickStop = [](MainFormVolume& t) { return [&t] { t.form->cmdStop->click(); }; };
    // Builds a handler that checks the stop question names the drive and then answers with the
    // given button.
    auto answer = [](int button) {
        return [button](QWidget* d) {
            EXPECT_TRUE(DialogDriver::MessageText(d).contains(
                "Are you sure you want to stop wiping the surface of drive SECRETS (V:)?"));
            DialogDriver::ClickMessageBox(d, button);
        };
    };
    // The five dialogs of the confirmation plus STEP 1: confirmation, step box, format dialog,
    // warning, and "Format Complete.".
    const QStringList formatted = {"QMessageBox", "TFormatBox", "TShellFormatDialog", "QMessageBox",
                                   "QMessageBox"};
    // The cases run one after another on the same fixture, each over a freshly created volume.
    const Case cases[] = {
        {"the format dialog closed without formatting",
         1,
         [](MainFormVolume&, DialogDriver& d) {
             // The confirmation and the step box are answered, then the format dialog is closed
             // without Start. Nothing is formatted, so keep.txt must still be there, and the end
             // gives the not-started advice.
             d.OnDialog([](QWidget* w) { Ok(w); })
                 .OnDialog([](QWidget* w) {
                     DialogDriver::Click(qobject_cast<TFormatBox*>(w)->cmdFormat);
                 })
                 .OnDialog([](QWidget* w) {
                     DialogDriver::Click(qobject_cast<TShellFormatDialog*>(w)->cmdClose);
                 });
         },
         {"QMessageBox", "TFormatBox", "TShellFormatDialog", "TFormatFailedBox"},
         nullptr,
         false,
         false,
         Texts::NextNotStarted,
         true},
        {"Stop while STEP 1 writes zeros: Stopping at once",
         1,
         [](MainFormVolume&, DialogDriver& d) {
             // Start is pressed, and once the format runs with progress of at least 1 the dialog's
             // Close is pressed mid-format.
             d.OnDialog([](QWidget* w) { Ok(w); })
                 .OnDialog([](QWidget* w) {
                     DialogDriver::Click(qobject_cast<TFormatBox*>(w)->cmdFormat);
                 })
                 .OnDialog([](QWidget* w) {
                     DialogDriver::Click(qobject_cast<TShellFormatDialog*>(w)->cmdStart);
                 })
                 .OnDialog([](QWidget* w) { Ok(w); }) // the format dialog's warning
                 .OnDialogAgain(
                     [](QWidget* w) {
                         auto* f = qobject_cast<TShellFormatDialog*>(w);
                         // Requiring progress of at least 1 makes the Close land during the
                         // format, not before its first update.
                         return f && f->Formatting() && f->TheProgressBar->value() >= 1;
                     },
                     [](QWidget* w) {
                         auto* f = qobject_cast<TShellFormatDialog*>(w);
                         f->cmdClose->click();
                         // The status is checked right after click() returns, so the dialog must
                         // show Stopping at once, while it is still busy.
                         EXPECT_EQ(f->txtStatus->text(), QString::fromUtf8(Texts::Stopping));
                     })
                 .OnDialogAgain(FormatFinished, [](QWidget* w) {
                     DialogDriver::Click(qobject_cast<TShellFormatDialog*>(w)->cmdClose);
                 });
         },
         {"QMessageBox", "TFormatBox", "TShellFormatDialog", "QMessageBox", "TFormatFailedBox"},
         nullptr,
         false,
         false,
         Texts::NextRestart,
         false},
        {"Stop answered Yes: no STEP 3", 6,
         [&](MainFormVolume& t, DialogDriver& d) {
             t.ConfirmAndFullFormat(d);
             // When fires during pass 1 and presses Stop; the stop question is answered Yes.
             // Method 6 runs long enough for the stop to land mid-wipe, leaving the gauge under
             // 100.
             d.When(whileWiping(t), clickStop(t)).OnDialog(answer(QMessageBox::Yes));
         },
         formatted + QStringList{"QMessageBox", "TFormatFailedBox"}, "Wiping interrupted by user.",
         true, false, Texts::NextRestart, false},
        {"Stop answered No: the wipe goes on to STEP 3", 1,
         [&](MainFormVolume& t, DialogDriver& d) {
             t.ConfirmAndFullFormat(d);
             // Answering No lets the wipe finish to 100. The STEP 3 box that follows is cancelled,
             // so the end advises the quick format.
             d.When(whileWiping(t), clickStop(t))
                 .OnDialog(answer(QMessageBox::No))
                 .OnDialog([](QWidget* w) {
                     DialogDriver::Click(qobject_cast<TFormatBox*>(w)->cmdCancel);
                 });
         },
         formatted + QStringList{"QMessageBox", "TFormatBox", "TFormatFailedBox"},
         "Wiping completed.", false, false, Texts::NextQuickFormat, false},
        {"closing the window asks like Stop, then closes", 6,
         [&](MainFormVolume& t, DialogDriver& d) {
             t.ConfirmAndFullFormat(d);
             // Closing the window asks the same stop question. Yes ends the run and then lets the
             // window close, which the posted-close wait below gives time to happen.
             d.When(whileWiping(t), [&t] { t.form->close(); }).OnDialog(answer(QMessageBox::Yes));
         },
         formatted + QStringList{"QMessageBox", "TFormatFailedBox"}, "Wiping interrupted by user.",
         true, true, Texts::NextRestart, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The window is destroyed before its volume, so each case starts with a new window over a
        // new volume rebuilt by PREPARE_OR_SKIP.
        form.reset();
        volume.reset();
        PREPARE_OR_SKIP();
        UseMethod(c.method);
        // keep.txt is the file the untouched cases look for afterwards.
        std::ofstream(volume->MountPoint() + "/keep.txt") << "kept";
        DialogDriver driver;
        c.middle(*this, driver);
        std::string status;
        bool bold = false;
        int gauge = -1;
        // Queued last, so every case ends on the failed box. The text must start with the fixed
        // message (rfind at 0 tests a prefix) and end with the case's advice. The progress page is
        // sampled while the box is still open.
        driver.OnDialog([&](QWidget* d) {
            auto* failed = qobject_cast<TFormatFailedBox*>(d);
            ASSERT_NE(failed, nullptr);
            // The message, then the step that ended the run and why.
            const std::string text = failed->txtFailed->text().toStdString();
            EXPECT_EQ(text.rfind("Quorvane Voidmark was unable to format drive SECRETS (V:) and "
                                 "destroy its data beyond recovery.\n\nSTEP ",
                                 0),
                      0u)
                << text;
            EXPECT_TRUE(text.ends_with(c.next)) << text;
            status = form->txtStatusText->text().toStdString();
            bold = form->txtStatusText->font().bold();
            gauge = form->TheProgressBar->value();
            DialogDriver::Click(failed->cmdOK);
        });
        form->cmdFormatClick();
        // The predicate never holds, so this only runs events for the whole timeout.
        WaitUntil([] { return false; }, 100); // a posted close arrives
        EXPECT_EQ(Kinds(driver), c.kinds) << driver.Seen().join("\n").toStdString();
        EXPECT_TRUE(driver.Unexpected().isEmpty());
        if (c.status) {
            EXPECT_EQ(status, c.status);
            EXPECT_TRUE(bold);
            // A Yes stop leaves the gauge short of 100. A No, or a finished wipe, reaches 100.
            EXPECT_EQ(gauge < 100, c.gaugeBelow100) << gauge;
        }
        if (c.untouched) {
            // Nothing was formatted: the file is still there.
            EXPECT_EQ(ListFolder(volume->MountPoint()),
                      (std::vector<std::string>{"keep.txt", "lost+found"}));
        }
        EXPECT_FALSE(HasTemporaryFile(volume->MountPoint()));
        // A visible window means it stayed open; only the window-closing case expects it gone.
        EXPECT_EQ(!form->isVisible(), c.windowCloses);
    }
}

TEST_F(MainFormVolume, ErrorsDuringTheWipeAreAskedInTheErrorBox) {
    PREPARE_OR_SKIP();
    UseMethod(1); // one verified pass
    // Returning std::nullopt from a hook lets the real call through; returning a value replaces
    // the call's result.
    FaultSystemCalls calls;
    std::optional<ScopedSystemCalls> faults;
    int corrupted = 0;
    int failedWrites = 0;
    bool failWrites = false;
    // The first read of the first two read-backs comes back changed; later, after "ignore
    // all", three writes fail.
    int checkedLines = 0;
    // Corrupts one read per new "Checking pass" line, at most twice. For example, with one such
    // line and checkedLines at 0, the read is altered and checkedLines becomes 1, so later reads
    // in that check pass through. Retry adds a second line, making the count 2, and that read is
    // altered too; after that, corrupted is 2 and nothing more changes.
    calls.onRead = [&](int, int fd, void* buf, size_t count) -> std::optional<ssize_t> {
        const int checking = static_cast<int>(form->TheLog->toPlainText().count("Checking pass"));
        if (corrupted >= 2 || checking == checkedLines) {
            return std::nullopt;
        }
        checkedLines = checking;
        ++corrupted;
        ssize_t got = calls.RealRead(fd, buf, count);
        // Any nonzero mask changes the first byte, so the read-back differs from what was written
        // and the check fails.
        static_cast<unsigned char*>(buf)[0] ^= 0x5A;
        return got;
    };
    // Writes fail with EIO only after the "ignore all" answer sets failWrites, and at most three
    // times; the rest go through.
    calls.onWrite = [&](int, int, const void*, size_t) -> std::optional<ssize_t> {
        if (!failWrites || failedWrites >= 3) {
            return std::nullopt;
        }
        ++failedWrites;
        return FailWith(EIO);
    };

    DialogDriver driver;
    ConfirmAndFullFormat(driver);
    std::vector<std::string> actions, details;
    // The first error box is answered Retry. The second ticks ignore all and the advanced options,
    // arms the write failures, and answers Ignore. Both record the action line and the two error
    // texts.
    auto crcBox = [&](bool ignoreAll) {
        return [&, ignoreAll](QWidget* d) {
            auto* box = qobject_cast<TErrorBox*>(d);
            ASSERT_NE(box, nullptr);
            actions.push_back(box->txtAction->text().toStdString());
            details.push_back(box->ediErrorMessage->text().toStdString() + "|" +
                              box->ediWin32ErrorMessage->text().toStdString());
            if (!ignoreAll) {
                DialogDriver::Click(box->Buttons[0]); // Retry
                return;
            }
            box->chkIgnoreAll->click();
            box->chkAdvancedOptions->click();
            failWrites = true;
            DialogDriver::Click(box->Buttons[1]); // Ignore
        };
    };
    // The faults start with the wipe: the formats before it write for real.
    driver.When([&] { return form->ThePages->currentIndex() == 1; }, [&] { faults.emplace(calls); })
        .OnDialog(crcBox(false))
        .OnDialog(crcBox(true));
    std::string log;
    // The STEP 3 box appears after the wipe. The log is captured and the faults are removed, then
    // STEP 3 is cancelled, which leads to the failed box.
    driver.OnDialog([&](QWidget* d) {
        log = Log();
        faults.reset();
        DialogDriver::Click(qobject_cast<TFormatBox*>(d)->cmdCancel);
    });
    driver.OnDialog(
        [](QWidget* d) { DialogDriver::Click(qobject_cast<TFormatFailedBox*>(d)->cmdOK); });
    form->cmdFormatClick();
    // Removes the hooks again in case the run ended before the STEP 3 handler did so.
    faults.reset();

    EXPECT_TRUE(driver.Unexpected().isEmpty()) << driver.Unexpected().join("\n").toStdString();
    // Exactly two boxes: the failed writes after ignore all must not raise a third one.
    ASSERT_EQ(actions.size(), 2u) << driver.Seen().join("\n").toStdString();
    EXPECT_EQ(actions[0].rfind("The following error occured while wiping the ", 0), 0u)
        << actions[0];
    EXPECT_TRUE(actions[0].ends_with(":")) << actions[0];
    EXPECT_EQ(details[0],
              "CRC check failed|The free space may not have been wiped beyond recovery");
    // Each answer stands on its own checking line.
    EXPECT_NE(log.find("Wipe pass 1 in progress\nChecking pass 1 ...Rewriting pass\n"
                       "Wipe pass 1 in progress\nChecking pass 1 ...Ignoring"),
              std::string::npos)
        << log;
    // After "ignore all" the failed writes were ignored without a box.
    EXPECT_GE(failedWrites, 1);
    EXPECT_FALSE(HasTemporaryFile(volume->MountPoint()));
}

TEST_F(MainFormVolume, AbortInTheErrorBoxStillOffersStep3AndEndsFailed) {
    PREPARE_OR_SKIP();
    UseMethod(0);
    FaultSystemCalls calls;
    std::optional<ScopedSystemCalls> faults;
    // Once installed, every write fails with EIO, so the wipe's first write raises the error box.
    calls.onWrite = [&](int, int, const void*, size_t) -> std::optional<ssize_t> {
        return FailWith(EIO);
    };
    DialogDriver driver;
    ConfirmAndFullFormat(driver);
    std::string error;
    // The hooks go in when the progress page shows, so the STEP 1 format writes for real. The box
    // is answered Abort (Buttons[3]) after showing the advanced options.
    driver.When([&] { return form->ThePages->currentIndex() == 1; }, [&] { faults.emplace(calls); })
        .OnDialog([&](QWidget* d) {
            auto* box = qobject_cast<TErrorBox*>(d);
            ASSERT_NE(box, nullptr);
            error = box->ediErrorMessage->text().toStdString() + "|" +
                    box->ediWin32ErrorMessage->text().toStdString();
            box->chkAdvancedOptions->click();
            DialogDriver::Click(box->Buttons[3]); // Abort
        });
    std::string status, advice, closing;
    int gauge = -1;
    // STEP 3 is still offered after the abort. The hooks are removed first so the quick format can
    // write; the page status, the gauge and the step box's advice are sampled.
    driver.OnDialog([&](QWidget* d) {
        faults.reset();
        status = form->txtStatusText->text().toStdString();
        gauge = form->TheProgressBar->value();
        advice = qobject_cast<TFormatBox*>(d)->txtFormatAdvice->text().toStdString();
        DialogDriver::Click(qobject_cast<TFormatBox*>(d)->cmdFormat);
    });
    // The quick format runs: Start, the warning, the completion message, Close. The run still ends
    // on the failed box.
    driver
        .OnDialog(
            [](QWidget* d) { DialogDriver::Click(qobject_cast<TShellFormatDialog*>(d)->cmdStart); })
        .OnDialog(Ok)
        .OnDialog(Ok)
        .OnDialogAgain(
            FormatFinished,
            [](QWidget* d) { DialogDriver::Click(qobject_cast<TShellFormatDialog*>(d)->cmdClose); })
        .OnDialog([&](QWidget* d) {
            // Failed although the quick format was done.
            auto* failed = qobject_cast<TFormatFailedBox*>(d);
            ASSERT_NE(failed, nullptr);
            closing = failed->txtFailed->text().toStdString();
            // The whole message fits: the dialog grew to show it.
            EXPECT_GE(failed->txtFailed->height(),
                      failed->txtFailed->heightForWidth(failed->txtFailed->width()));
            DialogDriver::Click(failed->cmdOK);
        });
    form->cmdFormatClick();
    faults.reset();
    // STEP 3 after a failed wipe does not say the data is destroyed; the closing message
    // names the step that failed and why.
    EXPECT_EQ(advice.find("destroyed beyond recovery"), std::string::npos) << advice;
    // The advice opens with the reason the wipe ended, taken from the EIO error.
    EXPECT_EQ(advice.rfind("Wiping drive SECRETS (V:) did not complete: Error writing to file: "
                           "Input/output error",
                           0),
              0u)
        << advice;
    EXPECT_NE(closing.find("unable to format drive SECRETS (V:)"), std::string::npos) << closing;
    EXPECT_NE(closing.find("STEP 2 (wiping) failed: Error writing to file: Input/output error."),
              std::string::npos)
        << closing;
    EXPECT_TRUE(driver.Done()) << driver.Seen().join("\n").toStdString();
    EXPECT_TRUE(driver.Unexpected().isEmpty()) << driver.Unexpected().join("\n").toStdString();
    EXPECT_EQ(error, "Error writing to file|Input/output error");
    EXPECT_EQ(status, "Wiping failed.");
    EXPECT_EQ(gauge, 100);
    EXPECT_FALSE(HasTemporaryFile(volume->MountPoint()));
}

} // namespace

namespace {

TEST_F(MainFormVolume, AVolumeThatLeavesDuringTheWipeEndsTheRunWithoutStep3) {
    PREPARE_OR_SKIP();
    // Method 6 is chosen so the wipe is still running when the unmount below lands.
    UseMethod(6); // long enough to be caught part way
    DialogDriver driver;
    ConfirmAndFullFormat(driver);
    // The mount point now shows the folder underneath, on the file system of /tmp.
    driver.When([&] { return Log().find("Wipe pass 1 in progress") != std::string::npos; },
                [&] { umount2(volume->MountPoint().c_str(), MNT_DETACH); });
    std::string status, log, closing;
    driver.OnDialog([&](QWidget* d) {
        status = form->txtStatusText->text().toStdString();
        log = Log();
        closing = qobject_cast<TFormatFailedBox*>(d)->txtFailed->text().toStdString();
        DialogDriver::Click(qobject_cast<TFormatFailedBox*>(d)->cmdOK);
    });
    form->cmdFormatClick();
    EXPECT_TRUE(driver.Done()) << driver.Seen().join("\n").toStdString();
    EXPECT_TRUE(driver.Unexpected().isEmpty()) << driver.Unexpected().join("\n").toStdString();
    EXPECT_EQ(status, "Wiping failed.");
    // Nothing was written underneath; the log says what is left on the volume.
    EXPECT_TRUE(ListFolder(volume->MountPoint()).empty());
    EXPECT_NE(log.find("left its mount point"), std::string::npos) << log;
    EXPECT_NE(closing.find("STEP 2 (wiping) failed: the volume of drive V: left its mount point"),
              std::string::npos)
        << closing;
    EXPECT_TRUE(closing.ends_with(Texts::NextLost)) << closing;
    // The loop volume is remounted to see what the wipe left on it. Any leftover ".TMP" file must
    // be named in both the log and the closing text as "<mount point>/NAME.TMP (V:\NAME.TMP)".
    ASSERT_TRUE(volume->Unmount()) << volume->LastError();
    ASSERT_TRUE(volume->Mount()) << volume->LastError();
    for (const std::string& name : ListFolder(volume->MountPoint())) {
        if (name.ends_with(".TMP")) {
            // Named where the user finds it, and when it will be deleted.
            const std::string named = volume->MountPoint() + "/" + name + " (V:\\" + name + ")";
            EXPECT_NE(log.find(named), std::string::npos) << name << "\n" << log;
            EXPECT_NE(closing.find(named), std::string::npos) << closing;
        }
    }
}

TEST_F(MainFormVolume, TheFormatDialogMakesTheFileSystemAndLabelChosen) {
    PREPARE_OR_SKIP();
    // The format dialog is shown on its own for V:, with the main window as parent, outside any
    // secure format run.
    TShellFormatDialog dialog(&*form, 'V', 0, std::nullopt);
    // The vfat choice appears only when it is offered; the message points to the missing
    // mkfs.vfat.
    ASSERT_GE(dialog.cbFileSystem->findText("vfat"), 0) << "no mkfs.vfat";
    DialogDriver driver;
    driver
        .OnDialog([&](QWidget*) {
            dialog.cbFileSystem->setCurrentIndex(dialog.cbFileSystem->findText("vfat"));
            dialog.ediLabel->setText("FRESH");
            DialogDriver::Click(dialog.cmdStart);
        })
        .OnDialog(Ok)
        .OnDialog([](QWidget* d) {
            EXPECT_EQ(DialogDriver::MessageText(d), "Format Complete.");
            Ok(d);
        })
        .OnDialogAgain(FormatFinished, [](QWidget* d) {
            DialogDriver::Click(qobject_cast<TShellFormatDialog*>(d)->cmdClose);
        });
    // exec() runs the dialog modally while the queued answers pick vfat, set the label, start the
    // format, and close the dialog at the end.
    dialog.exec();
    EXPECT_TRUE(driver.Done()) << driver.Seen().join("\n").toStdString();
    EXPECT_NE(dialog.Result(), SHFMT_ERROR);
    EXPECT_NE(dialog.Result(), SHFMT_CANCEL);
    EXPECT_NE(dialog.Result(), SHFMT_NOFORMAT);
    // blkid must read back the chosen type and label from the device itself.
    EXPECT_EQ(BlkidValue("TYPE", volume->Device()), "vfat");
    EXPECT_EQ(BlkidValue("LABEL", volume->Device()), "FRESH");
}

} // namespace

namespace {

// The format dialog once it refused the drive (Start is off for good).
bool Refused(QWidget* dialog) {
    // Refused is true only once the dialog has stopped formatting and Start is disabled, which is
    // how the refusal shows.
    auto* format = qobject_cast<TShellFormatDialog*>(dialog);
    return format && !format->Formatting() && !format->cmdStart->isEnabled();
}

// Another volume takes the drive's place: its device mounted at the drive's mount point
// (the picked volume unmounted), or the drive's link pointed at it.
enum class Swap { Mount, Link };

// Adds a second loop volume, OTHERVOL, that can take V:'s place either by a mount swap or by a
// remapped link.
class VolumeReplaced : public MainFormVolume {
public:
    // OTHERVOL is created and given other.txt before Prepare, so the window is built with V: still
    // mapped to SECRETS and its picker shows SECRETS (V:).
    bool PrepareBoth() {
        LoopVolume::Options options;
        options.sizeBytes = 48ull << 20;
        options.label = "OTHERVOL";
        if (auto created = LoopVolume::Create(options)) {
            other = std::move(*created);
        } else {
            whyNot = created.error();
        }
        if (!other) {
            return false;
        }
        std::ofstream(other->MountPoint() + "/other.txt") << "the other volume's file";
        if (!Prepare()) {
            return false;
        }
        std::ofstream(volume->MountPoint() + "/keep.txt") << "kept";
        return true;
    }
    // Where the other volume's files are to be found once it took the drive's place.
    void Replace(Swap swap) {
        // For the link swap, V: is remapped to OTHERVOL's own mount point, and both volumes stay
        // mounted where they are.
        if (swap == Swap::Link) {
            config.MapDrive('V', other->MountPoint());
            otherAt = other->MountPoint();
            return;
        }
        // For the mount swap, both volumes are unmounted, and the mkdir must succeed because
        // SECRETS' mount point is gone after Unmount. OTHERVOL's device is then mounted there as
        // ext4, and swapped records this for Restore and Unswap.
        ASSERT_TRUE(volume->Unmount()) << volume->LastError();
        ASSERT_TRUE(other->Unmount()) << other->LastError();
        ASSERT_EQ(::mkdir(volume->MountPoint().c_str(), 0755), 0);
        ASSERT_EQ(
            ::mount(other->Device().c_str(), volume->MountPoint().c_str(), "ext4", 0, nullptr), 0);
        otherAt = volume->MountPoint();
        swapped = true;
    }
    // Both volumes at their own places again, to look at what each holds.
    void Restore() {
        // The other device is unmounted from SECRETS' mount point and the folder removed, then
        // each volume is mounted again at its own place.
        if (swapped) {
            ASSERT_EQ(::umount(volume->MountPoint().c_str()), 0);
            ::rmdir(volume->MountPoint().c_str());
            swapped = false;
            ASSERT_TRUE(volume->Mount()) << volume->LastError();
            ASSERT_TRUE(other->Mount()) << other->LastError();
        }
    }
    // The other device off the drive's mount point, whatever a failed case left.
    void Unswap() {
        // A lazy detach that does not check its result. It runs at the start of each case and in
        // TearDown, so a case that failed part way cannot leave OTHERVOL on SECRETS' mount point.
        if (swapped) {
            ::umount2(volume->MountPoint().c_str(), MNT_DETACH);
            ::rmdir(volume->MountPoint().c_str());
            swapped = false;
        }
    }
    void TearDown() override { Unswap(); }

    std::unique_ptr<LoopVolume> other;
    std::string otherAt;
    bool swapped = false;
};

TEST_F(VolumeReplaced, TheConfirmationNamesTheVolumeReadAtFormatAndStartRefusesAnother) {
    struct Case {
        const char* name;
        Swap swap;
        bool beforeFormat; // else between the confirmation and Start
    };
    const Case cases[] = {
        {"mount swap between pick and Format", Swap::Mount, true},
        {"link re-pointed between pick and Format", Swap::Link, true},
        {"mount swap between confirmation and Start", Swap::Mount, false},
        {"link re-pointed between confirmation and Start", Swap::Link, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The swap is undone first, then the window and both volumes are released before
        // PrepareBoth makes fresh ones.
        Unswap();
        form.reset();
        volume.reset();
        other.reset();
        if (!PrepareBoth()) {
            VOIDMARK_SKIP_OR_FAIL(whyNot);
        }
        UseMethod(0);
        // The picker holds SECRETS (V:) from before.
        EXPECT_EQ(form->TheDrivesBox->GetDisplayText(), "SECRETS (V:)");
        if (c.beforeFormat) {
            Replace(c.swap);
        }
        DialogDriver driver;
        QString confirmation, refusal, closing;
        // Swapped before Format: the confirmation already reads OTHERVOL and is cancelled, so no
        // other dialog follows.
        if (c.beforeFormat) {
            driver.OnDialog([&](QWidget* d) {
                confirmation = DialogDriver::MessageText(d);
                DialogDriver::ClickMessageBox(d, QMessageBox::Cancel);
            });
        } else {
            // Swapped after the confirmation: the format dialog opens on SECRETS with Start
            // enabled, the swap happens, and then Start is pressed. The dialog must refuse, and
            // the run ends on the failed box.
            driver
                .OnDialog([&](QWidget* d) {
                    confirmation = DialogDriver::MessageText(d);
                    Ok(d);
                })
                .OnDialog([](QWidget* d) {
                    DialogDriver::Click(qobject_cast<TFormatBox*>(d)->cmdFormat);
                })
                .OnDialog([&](QWidget* d) {
                    // The format dialog opened on the confirmed volume; then it is replaced.
                    auto* dialog = qobject_cast<TShellFormatDialog*>(d);
                    ASSERT_NE(dialog, nullptr);
                    EXPECT_TRUE(dialog->cmdStart->isEnabled())
                        << dialog->txtStatus->text().toStdString();
                    Replace(c.swap);
                    DialogDriver::Click(dialog->cmdStart);
                })
                .OnDialog(Ok) // the format dialog's warning
                .OnDialogAgain(Refused,
                               [&](QWidget* d) {
                                   auto* dialog = qobject_cast<TShellFormatDialog*>(d);
                                   refusal = dialog->txtStatus->text();
                                   DialogDriver::Click(dialog->cmdClose);
                               })
                .OnDialog([&](QWidget* d) {
                    closing = qobject_cast<TFormatFailedBox*>(d)->txtFailed->text();
                    DialogDriver::Click(qobject_cast<TFormatFailedBox*>(d)->cmdOK);
                });
        }
        form->cmdFormatClick();
        EXPECT_TRUE(driver.Done()) << driver.Seen().join("\n").toStdString();
        EXPECT_TRUE(driver.Unexpected().isEmpty()) << driver.Unexpected().join("\n").toStdString();

        // Named as read when Format was pressed: label and letter, then device, size and
        // mount point.
        const LoopVolume& named = c.beforeFormat ? *other : *volume;
        const std::string label = c.beforeFormat ? "OTHERVOL" : "SECRETS";
        const std::string at = c.beforeFormat ? otherAt : volume->MountPoint();
        EXPECT_TRUE(confirmation.contains(QString::fromStdString(
            "You are about to securely format drive " + label + " (V:)\nDevice " + named.Device() +
            ", 48.0 MiB, ext4, mounted at " + at + "\n\n")))
            << confirmation.toStdString();
        if (!c.beforeFormat) {
            EXPECT_EQ(refusal.toStdString(), "Refused: drive V: no longer holds the volume you "
                                             "confirmed; nothing was changed.");
            // The end says what to do: pick again, and the confirmation names what is there.
            EXPECT_TRUE(closing.endsWith(QString::fromUtf8(Texts::NextPickAgain)))
                << closing.toStdString();
        }
        // Neither volume was touched.
        Restore();
        EXPECT_EQ(ListFolder(other->MountPoint()),
                  (std::vector<std::string>{"lost+found", "other.txt"}));
        EXPECT_EQ(ListFolder(volume->MountPoint()),
                  (std::vector<std::string>{"keep.txt", "lost+found"}));
    }
}

} // namespace
