/*
 * Tests the options dialog as the program opens it through cmdOptionsClick. Each test queues a
 * WhenModal action that edits the boxes and presses OK, Cancel or Enter, then checks three things:
 * the option globals, what they set up for the next wipe, and the registry text written by Finish.
 * The handle returned by WhenModal must outlive cmdOptionsClick, since its timer drives the exec()
 * that call starts. IgnoreAllErrors is a process global that follows the dialog's settings once
 * WipeSettings::ApplyTo runs, so the fixture clears it after every test.
 */
#include "DialogsFixture.h"
#include "FaultSystemCalls.h"
#include "ModalDriver.h"
#include "TestEraser.h"
#include "engine/SpaceEraser.h"
#include "session/ErrorReporter.h"
#include "session/WipeSettings.h"
#include "session/WipeView.h"
#include "ui/DialogCommands.h"
#include "ui/FormOptions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QTest>

#include <cerrno>

namespace {

using dialogs_test::ClickOrReject;
using dialogs_test::WhenModal;

class OptionsDialog : public dialogs_test::DialogsFixture {
protected:
    // Reset before the base teardown so that an IgnoreAllErrors left true by one test cannot
    // silence error reports in a later test.
    void TearDown() override {
        IgnoreAllErrors = false;
        DialogsFixture::TearDown();
    }
};

// A view that drops every log line, progress update and note and never asks to stop, so
// ErrorReporter can run with no window.
class SilentView : public IWipeView {
public:
    void AddLogLine(const std::string&) override {}
    void AppendToLastLogLine(const std::string&) override {}
    void ShowProgress(std::int64_t, std::int64_t, const std::string&) override {}
    void ShowNote(const std::string&) override {}
    void ProcessPendingEvents() override {}
    bool StopWanted() override { return false; }
};

// Stands in for the error report dialog: counts the reports and answers Ignore.
class CountingAsker : public IQuestionAsker {
public:
    // Counts reports of both kinds together; the wipe test expects 1 with the box ticked and 0
    // with it unticked.
    int asked = 0;
    TErrorHandlingDecision AskIOError(const ErrorReport&, bool&) override {
        ++asked;
        return ehIgnore;
    }
    TErrorHandlingDecision AskCRCError(const ErrorReport&, bool&) override {
        ++asked;
        return ehIgnore;
    }
};

TEST_F(OptionsDialog, DefaultsAreShown) {
    TOptionsBox box;
    EXPECT_TRUE(box.chkNoBuffering->isChecked());
    EXPECT_TRUE(box.chkShowErrors->isChecked());
    EXPECT_FALSE(box.chkStayMounted->isChecked());
    EXPECT_EQ(box.cbDiskBuffer->currentText(), "256 KB");
    // Eleven sizes from 1 KB to 1024 KB; the default 256 KB sits at index 8, the value
    // CancelKeepsEverything expects.
    ASSERT_EQ(box.cbDiskBuffer->count(), 11);
    EXPECT_EQ(box.cbDiskBuffer->itemText(0), "1 KB");
    EXPECT_EQ(box.cbDiskBuffer->itemText(10), "1024 KB");
    EXPECT_FALSE(box.cbDiskBuffer->isEditable());
}

// The size chosen reaches the setting and, through the table, the eraser of the next wipe.
TEST_F(OptionsDialog, ChosenBufferSizeIsWhatTheNextWipeUses) {
    struct Case {
        const char* item;
        int value;
        int bytes;
    };
    // Each case gives the item text, the index it stores and the resulting bytes; for example
    // "1024 KB" stores index 10, and the table entry 1024 times 1024 gives 1048576.
    for (const Case& c : {Case{"1024 KB", 10, 1048576}, Case{"1 KB", 0, 1024}}) {
        SCOPED_TRACE(c.item);
        const QString item = c.item;
        // Held in modal until the end of the iteration, so the timer is still polling while
        // cmdOptionsClick runs exec().
        const auto modal = WhenModal<TOptionsBox>([item](TOptionsBox* shown) {
            shown->cbDiskBuffer->setCurrentText(item);
            ClickOrReject(shown, shown->cmdOK);
        });
        cmdOptionsClick(nullptr);
        EXPECT_EQ(WriteBufferSizeOption->Value, c.value);

        // What a wipe start hands the eraser (buffer size from the table, no caching).
        TestEraser eraser;
        // The table holds sizes in KB, hence the factor 1024.
        eraser.UserBufferSize = WriteBufferSizes[WriteBufferSizeOption->Value] * 1024;
        eraser.DirectWrites = NoCachingBufferingOption->Value;
        ASSERT_TRUE(eraser.BindMethod(WipeMethods->GetMethod(0)));
        EXPECT_EQ(eraser.BufferSize(), c.bytes);
    }
}

// The settings of the dialog set up the next wipe as the session does: a failed write is
// answered Ignore without a report once "display report window" is unticked, and reported
// while it is ticked. The wipe writes 1 MiB blocks, the size chosen.
TEST_F(OptionsDialog, TheNextWipeReportsFailuresOnlyWhileTheBoxIsTicked) {
    ScopedTempDir drive;
    config.MapDrive('T', drive.Path());
    // The unticked case runs first; the OK of each pass stores settings that the next pass starts
    // from.
    for (bool report : {false, true}) {
        SCOPED_TRACE(report);
        const auto modal = WhenModal<TOptionsBox>([report](TOptionsBox* shown) {
            shown->chkShowErrors->setChecked(report);
            shown->cbDiskBuffer->setCurrentText("1024 KB");
            ClickOrReject(shown, shown->cmdOK);
        });
        cmdOptionsClick(nullptr);

        const WipeSettings settings = WipeSettings::FromOptions(0);
        TSpaceEraser space;
        settings.ApplyTo(space);
        // After ApplyTo the global follows the box: unticked means every error is ignored.
        EXPECT_EQ(IgnoreAllErrors, !report);

        TestEraser eraser;
        eraser.UserBufferSize = space.UserBufferSize;
        eraser.DirectWrites = false;
        ASSERT_TRUE(eraser.BindMethod(settings.method));
        EXPECT_EQ(eraser.BufferSize(), 1048576);
        SilentView view;
        CountingAsker asker;
        ErrorReporter reporter(asker, view);
        // I/O errors go through the reporter, which is expected to consult the CountingAsker only
        // while reporting is on.
        eraser.OnIOError = [&reporter](TObject* sender, TEraseIOErrors ioError,
                                       const std::string& text, int code,
                                       TErrorHandlingDecision& decision) {
            reporter.IOError(sender, ioError, text, code, decision);
        };
        ASSERT_TRUE(eraser.BeginJob());
        eraser.SetTargetFile("T:\\REGION.BIN");
        ASSERT_NE(eraser.OpenTargetFile(CREATE_ALWAYS), INVALID_HANDLE_VALUE);

        FaultSystemCalls calls;
        std::vector<size_t> writes;
        // Records each requested size; the write numbered 2 fails with EIO and returning nullopt
        // lets every other write through unchanged.
        calls.onWrite = [&writes](int n, int, const void*, size_t count) -> std::optional<ssize_t> {
            writes.push_back(count);
            if (n == 2) {
                return FailWith(EIO);
            }
            return std::nullopt;
        };
        bool completed = false;
        {
            ScopedSystemCalls scoped(calls);
            // 3 << 20 is 3 MiB, three 1 MiB blocks, so the failing write falls inside the region;
            // the inner scope removes the fault hooks before CloseTarget.
            completed = eraser.WipeRegion(true, 3 << 20, 0);
        }
        eraser.CloseTarget();
        // The wipe still completes because the failure is answered Ignore, by the global or by the
        // asker.
        EXPECT_TRUE(completed);
        EXPECT_EQ(asker.asked, report ? 1 : 0);
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.front(), 1048576u);
    }
}

TEST_F(OptionsDialog, CancelKeepsEverything) {
    const auto modal = WhenModal<TOptionsBox>([](TOptionsBox* shown) {
        shown->chkNoBuffering->setChecked(false);
        shown->chkShowErrors->setChecked(false);
        shown->chkStayMounted->setChecked(true);
        // Index 0 is "1 KB"; after Cancel the stored index must still be the default 8.
        shown->cbDiskBuffer->setCurrentIndex(0);
        ClickOrReject(shown, shown->cmdCancel);
    });
    cmdOptionsClick(nullptr);
    EXPECT_FALSE(StayMountedOption->Value);
    EXPECT_TRUE(NoCachingBufferingOption->Value);
    EXPECT_TRUE(ShowErrorsOption->Value);
    EXPECT_EQ(WriteBufferSizeOption->Value, 8);
    TOptionsBox again;
    EXPECT_TRUE(again.chkNoBuffering->isChecked());
    EXPECT_TRUE(again.chkShowErrors->isChecked());
    EXPECT_EQ(again.cbDiskBuffer->currentIndex(), 8);
}

TEST_F(OptionsDialog, EnterStoresTheBoxesAndTheyReachTheRegistryAtExit) {
    const auto modal = WhenModal<TOptionsBox>([](TOptionsBox* shown) {
        shown->chkShowErrors->setChecked(false);
        shown->chkNoBuffering->setChecked(false);
        shown->chkStayMounted->setChecked(true);
        // Return in the combo box accepts the dialog as OK would; the size is left at index 8,
        // which is why the registry later holds "8".
        QTest::keyClick(shown->cbDiskBuffer, Qt::Key_Return);
    });
    cmdOptionsClick(nullptr);
    EXPECT_FALSE(ShowErrorsOption->Value);
    EXPECT_FALSE(NoCachingBufferingOption->Value);
    // The next wipe keeps its volume mounted.
    EXPECT_TRUE(WipeSettings::FromOptions().stayMounted);
    // Finish writes the options to the user registry file that UserReg then reads back as text.
    Finish();
    const std::string reg = UserReg();
    EXPECT_NE(reg.find("\"ShowErrors\"=\"0\""), std::string::npos) << reg;
    EXPECT_NE(reg.find("\"NoCachingBuffering\"=\"0\""), std::string::npos) << reg;
    EXPECT_NE(reg.find("\"WriteBufferSize\"=\"8\""), std::string::npos) << reg;
    EXPECT_NE(reg.find("\"StayMounted\"=\"1\""), std::string::npos) << reg;
}

// A size outside the table (settings not validated) selects nothing, and OK then keeps it
// rather than storing a size the user did not pick.
TEST_F(OptionsDialog, SizeOutsideTheTableIsNeitherShownNorReplaced) {
    // One past the last index (10), so no combo entry matches.
    WriteBufferSizeOption->Value = 11;
    TOptionsBox box;
    EXPECT_EQ(box.cbDiskBuffer->currentIndex(), -1);
    // Called directly with no exec(): with nothing selected, OK must leave the stored size as it
    // was.
    box.cmdOKClick();
    EXPECT_EQ(WriteBufferSizeOption->Value, 11);
}

TEST_F(OptionsDialog, HelpOpensTheOptionsTopic) {
    TOptionsBox box;
    box.cmdHelp->click();
    EXPECT_EQ(THelpViewer::Instance()->PageTitle(), "Options");
}

} // namespace
