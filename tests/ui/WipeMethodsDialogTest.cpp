/*
 * Tests the wipe-methods dialog on the catalogue and setting that DialogsFixture prepares. Some
 * tests fill in the shown dialog through a WhenModal handler that runs while exec is running, with
 * the returned object held in a variable. They check the attributes shown for standard and
 * user-defined methods, and which of Cancel, Escape, Return, double-click and OK store the chosen
 * position. They also check what happens to positions outside the catalogue, how an item is drawn,
 * and the help topic opened from the button, the link and F1.
 */
#include "DialogsFixture.h"
#include "ModalDriver.h"
#include "ui/DialogCommands.h"
#include "ui/FormWipeMethods.h"

#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTest>

namespace {

using dialogs_test::ClickOrReject;
using dialogs_test::WhenModal;

class WipeMethodsDialog : public dialogs_test::DialogsFixture {
protected:
    struct Shown {
        // The five label texts the dialog shows for the selected method, read in the order of the
        // struct.
        std::string level, software, hardware, compressed, header;
    };
    static Shown Details(const TWipeMethodsBox& box) {
        return {box.txtSecurityLevel->text().toStdString(),
                box.txtStopSoftware->text().toStdString(),
                box.txtStopHardware->text().toStdString(), box.txtCompressed->text().toStdString(),
                box.txtMethodType->text().toStdString()};
    }
    // Only sets the current row; the tests then read the labels the dialog has filled for that
    // row.
    static void Select(TWipeMethodsBox& box, int row) { box.lbMethod->setCurrentRow(row); }
};

// The expected attributes of one standard method, indexed by its catalogue position.
struct StandardRow {
    const char* level;
    const char* software;
    const char* hardware;
    const char* compressed;
    int picture;
    const char* line;
};

TEST_F(WipeMethodsDialog, TheSevenStandardMethodsShowTheirAttributes) {
    // Only positions 4 to 6 stop hardware tools and use picture 1. Positions 0 and 1 are the only
    // ones that do not work with compressed drives.
    const StandardRow rows[] = {
        {"Low", "Yes", "No", "No", 0, "for normal drives"},
        {"Low", "Yes", "No", "No", 0, "for normal drives"},
        {"Low", "Yes", "No", "Yes", 0, "for normal & compressed drives"},
        {"Normal", "Yes", "No", "Yes", 0, "for normal & compressed drives"},
        {"High", "Yes", "Yes", "Yes", 1, "for normal & compressed drives"},
        {"High", "Yes", "Yes", "Yes", 1, "for normal & compressed drives"},
        {"High", "Yes", "Yes", "Yes", 1, "for normal & compressed drives"},
    };
    TWipeMethodsBox box;
    ASSERT_EQ(box.lbMethod->count(), 7);
    for (int position = 0; position < 7; ++position) {
        SCOPED_TRACE(position);
        const StandardRow& row = rows[position];
        const TWipeMethod& method = *WipeMethods->GetMethod(position);
        Select(box, position);
        EXPECT_EQ(box.lbMethod->item(position)->text().toStdString(), method.Name);
        const Shown shown = Details(box);
        EXPECT_EQ(shown.level, std::string("Security Level: ") + row.level);
        EXPECT_EQ(shown.software,
                  std::string("Stops software recovery (unerase) tools: ") + row.software);
        EXPECT_EQ(shown.hardware, std::string("Stops hardware recovery tools: ") + row.hardware);
        EXPECT_EQ(shown.compressed, std::string("Works with compressed drives: ") + row.compressed);
        EXPECT_EQ(shown.header, "Standard wipe method");
        EXPECT_EQ(box.ediMethodDescription->toPlainText().toStdString(), method.Description);
        // Both are static and work from the method alone, with no dialog state.
        EXPECT_EQ(TWipeMethodsBox::PictureIndex(method), row.picture);
        EXPECT_EQ(TWipeMethodsBox::DriveKindLine(method).toStdString(), row.line);
    }
}

TEST_F(WipeMethodsDialog, UserDefinedMethodsOfOneAndOfSevenConstantPasses) {
    const int one = AddUserMethod("One zero pass", 1);
    const int seven = AddUserMethod("Seven constants", 7);
    TWipeMethodsBox box;
    // Seven standard methods plus the two added make 9; AddUserMethod returns the new method's
    // position.
    ASSERT_EQ(box.lbMethod->count(), 9);

    Select(box, one);
    Shown shown = Details(box);
    EXPECT_EQ(shown.level, "Security Level: Low");
    EXPECT_EQ(shown.software, "Stops software recovery (unerase) tools: Yes");
    EXPECT_EQ(shown.hardware, "Stops hardware recovery tools: No");
    EXPECT_EQ(shown.compressed, "Works with compressed drives: No");
    EXPECT_EQ(shown.header, "User defined wipe method");

    Select(box, seven);
    shown = Details(box);
    EXPECT_EQ(shown.level, "Security Level: High");
    EXPECT_EQ(shown.hardware, "Stops hardware recovery tools: Yes");
    EXPECT_EQ(shown.compressed, "Works with compressed drives: No");
    EXPECT_EQ(shown.header, "User defined wipe method");
    // The seven-pass user method is rated High and uses picture 1, yet its line says only normal
    // drives, because it does not work with compressed drives.
    EXPECT_EQ(TWipeMethodsBox::PictureIndex(*WipeMethods->GetMethod(seven)), 1);
    EXPECT_EQ(TWipeMethodsBox::DriveKindLine(*WipeMethods->GetMethod(seven)).toStdString(),
              "for normal drives");
}

TEST_F(WipeMethodsDialog, OpensAtTheSettingAndCancelKeepsIt) {
    // The fixture starts with the setting at 3, so the dialog opens on row 3.
    ASSERT_EQ(WipeMethodIndexOption->Value, 3);
    TWipeMethodsBox box;
    EXPECT_EQ(box.lbMethod->currentRow(), 3);
    EXPECT_EQ(box.lbMethod->currentItem()->text(), "Stop Software Recovery Tools");
    EXPECT_EQ(box.txtSecurityLevel->text(), "Security Level: Normal");

    // Changing the row and then cancelling, by button or by Escape, leaves the setting at 3.
    auto modal = WhenModal<TWipeMethodsBox>([](TWipeMethodsBox* shown) {
        shown->lbMethod->setCurrentRow(6);
        ClickOrReject(shown, shown->cmdCancel);
    });
    EXPECT_EQ(box.exec(), QDialog::Rejected);
    EXPECT_EQ(WipeMethodIndexOption->Value, 3);

    modal = WhenModal<TWipeMethodsBox>([](TWipeMethodsBox* shown) {
        shown->lbMethod->setCurrentRow(6);
        QTest::keyClick(shown->lbMethod, Qt::Key_Escape);
    });
    EXPECT_EQ(box.exec(), QDialog::Rejected);
    EXPECT_EQ(WipeMethodIndexOption->Value, 3);
}

TEST_F(WipeMethodsDialog, EnterStoresTheSelectionAndItReachesTheRegistryAtExit) {
    TWipeMethodsBox box;
    const auto modal = WhenModal<TWipeMethodsBox>([](TWipeMethodsBox* shown) {
        // The list has the focus, so Return goes to it.
        shown->lbMethod->setFocus();
        shown->lbMethod->setCurrentRow(5);
        QTest::keyClick(shown->lbMethod, Qt::Key_Return);
    });
    EXPECT_EQ(box.exec(), QDialog::Accepted);
    EXPECT_EQ(WipeMethodIndexOption->Value, 5);
    Finish();
    // The setting is written to the registry text only by Finish, and it is written as the string
    // "5".
    EXPECT_NE(UserReg().find("\"WipeMethodIndex\"=\"5\""), std::string::npos) << UserReg();
}

TEST_F(WipeMethodsDialog, DoubleClickStoresTheItemClicked) {
    TWipeMethodsBox box;
    const auto modal = WhenModal<TWipeMethodsBox>([](TWipeMethodsBox* shown) {
        QListWidget* list = shown->lbMethod;
        const QPoint centre = list->visualItemRect(list->item(1)).center();
        // The first click selects row 1, and the double-click on the same point then accepts it.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, centre);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, centre);
    });
    EXPECT_EQ(box.exec(), QDialog::Accepted);
    EXPECT_EQ(WipeMethodIndexOption->Value, 1);
}

TEST_F(WipeMethodsDialog, ChangeCommandShowsTheChosenNameWhateverTheResult) {
    QStringList names;
    auto show = [&names](const QString& name) { names << name; };
    auto modal = WhenModal<TWipeMethodsBox>([](TWipeMethodsBox* shown) {
        shown->lbMethod->setCurrentRow(0);
        ClickOrReject(shown, shown->cmdOK);
    });
    // OK stores position 0, and the Cancel that follows keeps it. So both calls pass method 0's
    // name to the show callback.
    cmdChangeClick(nullptr, show, nullptr);
    modal = WhenModal<TWipeMethodsBox>(
        [](TWipeMethodsBox* shown) { ClickOrReject(shown, shown->cmdCancel); });
    cmdChangeClick(nullptr, show, nullptr);
    const QString first = QString::fromUtf8(WipeMethods->GetMethod(0)->Name.c_str());
    EXPECT_EQ(names, QStringList({first, first}));
}

// A stored position that names no method, or no catalogue at all, opens on the first item
// (or an empty list) and OK stores nothing that is not a method.
TEST_F(WipeMethodsDialog, PositionsOutsideTheCatalogueOpenOnTheFirstItem) {
    // 7 is one past the last standard method; 99 and -1 are also outside the catalogue.
    for (int stored : {7, 99, -1}) {
        SCOPED_TRACE(stored);
        WipeMethodIndexOption->Value = stored;
        TWipeMethodsBox box;
        EXPECT_EQ(box.lbMethod->currentRow(), 0);
        EXPECT_EQ(box.txtMethodType->text(), "Standard wipe method");
    }
    WipeMethods->FreeMethods();
    WipeMethodIndexOption->Value = 2;
    TWipeMethodsBox empty;
    EXPECT_EQ(empty.lbMethod->count(), 0);
    EXPECT_TRUE(empty.txtSecurityLevel->text().isEmpty());
    // With an empty catalogue, OK leaves the stored value at 2.
    empty.cmdOKClick();
    EXPECT_EQ(WipeMethodIndexOption->Value, 2);
}

// The drawn item: the first has no line along its top, every one has one along its bottom.
TEST_F(WipeMethodsDialog, ItemLinesAlongTopAndBottom) {
    TWipeMethodsBox box;
    const QRect rect(0, 0, 200, 38);
    auto draw = [&box, &rect](int index) {
        QImage image(rect.size(), QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.setBrush(Qt::white);
        painter.setPen(Qt::black);
        box.lbMethodDrawItem(&painter, index, rect, false);
        return image;
    };
    const QImage first = draw(0);
    const QImage second = draw(1);
    // x = 150 lies right of the item's texts, so only the lines can colour it.
    const int x = 150; // right of the texts
    EXPECT_EQ(first.pixelColor(x, rect.top()), QColor(Qt::white));
    EXPECT_EQ(second.pixelColor(x, rect.top()), QColor(Qt::black));
    EXPECT_EQ(first.pixelColor(x, rect.bottom()), QColor(Qt::black));
    EXPECT_EQ(second.pixelColor(x, rect.bottom()), QColor(Qt::black));
    // At x = 1 the bottom line has not started, so the first two pixels stay white.
    EXPECT_EQ(first.pixelColor(1, rect.bottom()), QColor(Qt::white)) << "two pixels left free";
}

TEST_F(WipeMethodsDialog, HelpButtonLinkAndF1OpenTheWipeMethodsTopic) {
    TWipeMethodsBox box;
    box.show();
    box.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&box));
    box.cmdHelp->click();
    EXPECT_EQ(THelpViewer::Instance()->PageTitle(), "Wipe Methods");
    // Going back to topic 0 between the checks makes each check need a fresh move to the Wipe
    // Methods page.
    THelpViewer::Instance()->OpenTopic(0);
    QTest::mouseClick(box.Label1, Qt::LeftButton);
    EXPECT_EQ(THelpViewer::Instance()->PageTitle(), "Wipe Methods");
    THelpViewer::Instance()->OpenTopic(0);
    // Hiding the viewer and making the box active again sends F1 to the box.
    THelpViewer::Instance()->hide();
    box.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&box));
    QTest::keyClick(&box, Qt::Key_F1);
    EXPECT_EQ(THelpViewer::Instance()->PageTitle(), "Wipe Methods");
}

} // namespace
