/*
 * Tests the error box raised by ShowErrorBox, with DialogDriver acting on the real modal dialog
 * while exec() runs. The Show helper uses the I/O or checksum button captions from Texts and lets
 * each test choose the index returned when the box closes without a button. The tests cover the
 * layout and tab order of the made buttons, which buttons show before and after the advanced
 * options are ticked, how Esc, Enter and the close box map to return values, and how the
 * ignore-all flag is reported.
 */
#include "ui/ErrorBoxes.h"

#include "DialogDriver.h"

#include "session/SessionTexts.h"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <iterator>

namespace {

// The caption arrays are copied into vectors, the form ShowErrorBox takes and the tests compare
// against.
const std::vector<std::string> IOButtons(std::begin(Texts::IOErrorButtons),
                                         std::end(Texts::IOErrorButtons));
const std::vector<std::string> CRCButtons(std::begin(Texts::CRCErrorButtons),
                                          std::end(Texts::CRCErrorButtons));

// The true shows the ignore-all box (the last test passes false and finds it hidden). ignoreAll is
// both the box's starting state and the result it writes back.
int Show(const std::vector<std::string>& buttons, int cancel, bool& ignoreAll) {
    return ShowErrorBox(nullptr, "Error",
                        "The following error occured while wiping the x:", "Error writing to file",
                        "Input/output error", Texts::ErrorAdvice, true, buttons, 0, cancel,
                        ignoreAll);
}

TErrorBox* Box(QWidget* dialog) {
    return qobject_cast<TErrorBox*>(dialog);
}

// sendEvent delivers the key at once, so its effect can be checked as soon as this returns.
void PressKey(QWidget* widget, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
}

// Every button is centred in the 154-wide strip: (154 - 130) / 2 = 12 puts the first at 353 + 12 =
// 365, and (154 - 73) / 2 = 40 puts the rest at 393. Below the first, the others are 32 apart, and
// all are 25 high.
TEST(ErrorBox, ButtonsArePlacedRightOfThePanelAndOnlyTheFirstShowsUntilAdvanced) {
    struct Expect {
        int left, top, width;
        bool bold;
    };
    // The dialog is 507 wide and the panel ends at 353: the strip right of it is 154.
    const Expect expected[] = {
        {365, 16, 130, true}, {393, 92, 73, false}, {393, 124, 73, false}, {393, 156, 73, false}};
    DialogDriver driver;
    std::vector<std::string> visibleBefore, visibleAfter, visibleUnticked;
    driver.OnDialog([&](QWidget* dialog) {
        TErrorBox* box = Box(dialog);
        ASSERT_NE(box, nullptr);
        ASSERT_EQ(box->Buttons.size(), 4u);
        EXPECT_EQ(box->panMain->x() + box->panMain->width(), 353);
        for (std::size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            QPushButton* b = box->Buttons[i];
            EXPECT_EQ(b->geometry(),
                      QRect(expected[i].left, expected[i].top, expected[i].width, 25));
            EXPECT_EQ(b->font().bold(), expected[i].bold);
            EXPECT_EQ(b->property("tag").toInt(), static_cast<int>(i));
        }
        EXPECT_TRUE(box->Buttons[0]->isDefault());
        EXPECT_EQ(box->focusWidget(), static_cast<QWidget*>(box->Buttons[0]));
        // The made buttons come first in the tab order, then the panel's controls.
        std::vector<QWidget*> order;
        QWidget* w = box->Buttons[0];
        // Walks the focus chain from the first button and keeps the widgets Tab can reach. The
        // limit of 20 stops the loop if the chain never comes back round.
        do {
            if (w->focusPolicy() & Qt::TabFocus) {
                order.push_back(w);
            }
            w = w->nextInFocusChain();
        } while (w != box->Buttons[0] && order.size() < 20);
        const std::vector<QWidget*> expectedOrder = {
            box->Buttons[0],   box->Buttons[1],        box->Buttons[2],
            box->Buttons[3],   box->ediErrorMessage,   box->ediWin32ErrorMessage,
            box->chkIgnoreAll, box->chkAdvancedOptions};
        EXPECT_EQ(order, expectedOrder);
        auto visible = [&] {
            std::vector<std::string> names;
            for (QPushButton* b : box->Buttons) {
                if (b->isVisible()) {
                    names.push_back(b->text().toStdString());
                }
            }
            return names;
        };
        visibleBefore = visible();
        // Ticking advanced shows all the buttons; unticking hides every button but the first
        // again.
        box->chkAdvancedOptions->click();
        visibleAfter = visible();
        box->chkAdvancedOptions->click();
        visibleUnticked = visible();
        // Queued, so exec() returns index 0 after this action ends.
        DialogDriver::Click(box->Buttons[0]);
    });
    bool ignoreAll = true;
    EXPECT_EQ(Show(IOButtons, 1, ignoreAll), 0);
    EXPECT_FALSE(ignoreAll); // written in every case
    EXPECT_EQ(visibleBefore, std::vector<std::string>{"&Retry"});
    EXPECT_EQ(visibleAfter, IOButtons);
    EXPECT_EQ(visibleUnticked, std::vector<std::string>{"&Retry"});
    EXPECT_TRUE(driver.Unexpected().isEmpty());
}

// The cancel index is 1 for the I/O captions and 2 for the checksum ones. The close box, or Esc
// once advanced has revealed the buttons, gives that index. Enter on the first button gives 0,
// even after ignore all is ticked.
TEST(ErrorBox, ClosingWithoutAButtonGivesTheCancelIndex) {
    struct Case {
        const char* name;
        const std::vector<std::string>* buttons;
        int cancel;
        std::function<void(TErrorBox*)> close;
        int expected;
    };
    auto closeBox = [](TErrorBox* box) {
        QMetaObject::invokeMethod(box, "close", Qt::QueuedConnection);
    };
    auto escAdvanced = [](TErrorBox* box) {
        box->chkAdvancedOptions->click();
        PressKey(box, Qt::Key_Escape);
    };
    auto enter = [](TErrorBox* box) { PressKey(box->Buttons[0], Qt::Key_Return); };
    auto ignoreThenRetry = [](TErrorBox* box) {
        box->chkIgnoreAll->click();
        DialogDriver::Click(box->Buttons[0]);
    };
    const Case cases[] = {
        {"I/O error, close box: Ignore", &IOButtons, 1, closeBox, 1},
        {"I/O error, Esc after advanced: Ignore", &IOButtons, 1, escAdvanced, 1},
        {"checksum error, close box: Abort", &CRCButtons, 2, closeBox, 2},
        {"checksum error, Esc after advanced: Abort", &CRCButtons, 2, escAdvanced, 2},
        {"Enter: Retry", &IOButtons, 1, enter, 0},
        {"ignore all, then Retry", &IOButtons, 1, ignoreThenRetry, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DialogDriver driver;
        bool escIgnoredWhileHidden = false;
        driver.OnDialog([&](QWidget* dialog) {
            TErrorBox* box = Box(dialog);
            // Esc does nothing while the cancel button is hidden.
            PressKey(box, Qt::Key_Escape);
            // reject() would hide the box at once, so a box still visible shows that this Esc was
            // ignored.
            escIgnoredWhileHidden = box->isVisible();
            c.close(box);
        });
        bool ignoreAll = false;
        EXPECT_EQ(Show(*c.buttons, c.cancel, ignoreAll), c.expected);
        EXPECT_TRUE(escIgnoredWhileHidden);
        // Only the case whose name starts with "ignore all" ticks the box, so only it expects true
        // back.
        EXPECT_EQ(ignoreAll, std::string(c.name).find("ignore all") == 0);
    }
}

TEST(ErrorBox, WithoutIgnoreAllTheBoxIsHidden) {
    DialogDriver driver;
    bool shown = true;
    driver.OnDialog([&](QWidget* dialog) {
        // With the ignore-all flag passed as false, the checkbox is never shown.
        shown = Box(dialog)->chkIgnoreAll->isVisible();
        DialogDriver::Click(Box(dialog)->Buttons[0]);
    });
    bool ignoreAll = false;
    ShowErrorBox(nullptr, "Error", "a", "b", "c", "d", false, IOButtons, 0, 1, ignoreAll);
    EXPECT_FALSE(shown);
}

} // namespace
