/*
 * Builds an error report dialog whose answer buttons are added at run time down the strip right of
 * the panel, and returns the index of the one clicked. ShowErrorBox fills the texts and sets the
 * chosen index to the cancel index before any click. It then adds the buttons and hides every one
 * but the first until "Show advanced options" is ticked. A click stores the button's tag in
 * ChosenButton and accepts; Esc clicks the cancel button only when it is visible.
 */
#include "ErrorBoxes.h"

#include "HelpRequests.h"
#include "UiFonts.h"

#include "session/SessionTexts.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

namespace {

constexpr int HelpTopicErrorBox = 4020;

// A read-only edit painted with the button colour, so the detail reads like a label yet its text
// can still be selected and copied.
QLineEdit* DetailLine(QWidget* parent, int top) {
    auto* edit = new QLineEdit(parent);
    edit->setGeometry(8, top, 289, 21);
    edit->setReadOnly(true);
    QPalette palette = edit->palette();
    palette.setColor(QPalette::Base, palette.color(QPalette::Button));
    edit->setPalette(palette);
    return edit;
}

} // namespace

TErrorBox::TErrorBox(QWidget* owner) : QDialog(owner) {
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(507, 226);
    setFont(SansSerifFont(-11));
    setModal(true);

    Image1 = new QLabel(this);
    Image1->setGeometry(8, 16, 32, 32);
    Image1->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(32, 32));

    panMain = new QFrame(this);
    panMain->setGeometry(48, 16, 305, 201);
    panMain->setFrameStyle(QFrame::Panel | QFrame::Sunken);

    txtAdvice = new QLabel(panMain);
    txtAdvice->setTextFormat(Qt::PlainText); // names come from volumes
    txtAdvice->setGeometry(8, 96, 289, 73);
    txtAdvice->setWordWrap(true);
    txtAdvice->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    ediWin32ErrorMessage = DetailLine(panMain, 66);

    chkIgnoreAll = new QCheckBox(QString::fromUtf8(Texts::IgnoreAllErrorsBox), panMain);
    chkIgnoreAll->setGeometry(8, 178, 285, 17);

    txtAction = new QLabel(panMain);
    txtAction->setTextFormat(Qt::PlainText); // names come from volumes
    txtAction->setGeometry(8, 4, 289, 37);
    txtAction->setWordWrap(true);
    txtAction->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    ediErrorMessage = DetailLine(panMain, 43);

    chkAdvancedOptions = new QCheckBox(QString::fromUtf8(Texts::ShowAdvancedOptions), this);
    chkAdvancedOptions->setGeometry(364, 58, 137, 17);
    connect(chkAdvancedOptions, &QCheckBox::clicked, this, [this] { chkAdvancedOptionsClick(); });

    // This is the order before any button exists; AddButton rebuilds the whole chain each time a
    // button is made.
    setTabOrder(ediErrorMessage, ediWin32ErrorMessage);
    setTabOrder(ediWin32ErrorMessage, chkIgnoreAll);
    setTabOrder(chkIgnoreAll, chkAdvancedOptions);
}

QPushButton* TErrorBox::AddButton(const QString& caption) {
    // The tag is the button's index in Buttons, so ShowErrorBox's defaultButton and cancelButton
    // index the same list.
    const int tag = static_cast<int>(Buttons.size());
    auto* button = new QPushButton(caption, this);
    const int buttonWidth = tag == 0 ? 130 : 73;
    if (tag == 0) {
        QFont bold = button->font();
        bold.setBold(true);
        button->setFont(bold);
    }
    // Centred in the strip right of the panel; the gap under the first button holds
    // "Show advanced options".
    const int panelRight = panMain->x() + panMain->width();
    // For this size the panel ends at 353 in a 507-wide dialog, so the first button (130 wide)
    // sits at x 365 and later ones (73 wide) at x 393.
    button->setGeometry(panelRight + (width() - panelRight - buttonWidth) / 2, nextTop_,
                        buttonWidth, 25);
    // Tops run 16, 92, 124, and so on: the first step adds 44, so the check box at y 58 fits under
    // the first button.
    nextTop_ += 32 + (tag == 0 ? 44 : 0);
    button->setProperty("tag", tag);
    connect(button, &QPushButton::clicked, this, [this, tag] { ButtonClick(tag); });
    Buttons.push_back(button);
    // Made buttons come first in the tab order, then the panel's controls.
    std::vector<QWidget*> chain(Buttons.begin(), Buttons.end());
    chain.insert(chain.end(),
                 {ediErrorMessage, ediWin32ErrorMessage, chkIgnoreAll, chkAdvancedOptions});
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        setTabOrder(chain[i], chain[i + 1]);
    }
    return button;
}

void TErrorBox::chkAdvancedOptionsClick() {
    ShowAdvancedButtons(chkAdvancedOptions->isChecked());
}

void TErrorBox::ShowAdvancedButtons(bool value) {
    for (QPushButton* button : Buttons) {
        // The first button stays visible whatever the check box says.
        if (button->property("tag").toInt() != 0) {
            button->setVisible(value);
        }
    }
}

void TErrorBox::ButtonClick(int tag) {
    ChosenButton = tag;
    accept();
}

void TErrorBox::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        // Esc answers the cancel button, and only while it can be seen.
        if (CancelButton >= 0 && CancelButton < static_cast<int>(Buttons.size()) &&
            Buttons[CancelButton]->isVisible()) {
            Buttons[CancelButton]->click();
        }
        // Esc is consumed either way, so QDialog never rejects on it; while the cancel button is
        // hidden, Esc leaves the dialog open.
        return;
    }
    if (event->key() == Qt::Key_F1) {
        ShowHelp(this, HelpTopicErrorBox);
        return;
    }
    QDialog::keyPressEvent(event);
}

int ShowErrorBox(QWidget* owner, const std::string& caption, const std::string& action,
                 const std::string& errorMessage, const std::string& win32ErrorMessage,
                 const std::string& advice, bool showIgnoreAll,
                 const std::vector<std::string>& buttons, int defaultButton, int cancelButton,
                 bool& ignoreAll) {
    TErrorBox box(owner);
    box.setWindowTitle(QString::fromUtf8(caption));
    box.txtAction->setText(QString::fromUtf8(action));
    box.ediErrorMessage->setText(QString::fromUtf8(errorMessage));
    box.ediWin32ErrorMessage->setText(QString::fromUtf8(win32ErrorMessage));
    box.txtAdvice->setText(QString::fromUtf8(advice));
    box.chkIgnoreAll->setVisible(showIgnoreAll);
    // Closing by the close box leaves this value in place, so such a close answers as cancel.
    box.ChosenButton = cancelButton;
    box.CancelButton = cancelButton;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        QPushButton* button = box.AddButton(QString::fromUtf8(buttons[i]));
        const bool isDefault = static_cast<int>(i) == defaultButton;
        // Every button takes Enter while it has focus; only the button at defaultButton answers
        // Enter elsewhere, and an index outside the list marks none.
        button->setAutoDefault(true);
        button->setDefault(isDefault);
    }
    // The check box starts unticked, so this hides every button after the first.
    box.chkAdvancedOptionsClick();
    if (!box.Buttons.empty()) {
        box.Buttons.front()->setFocus();
    }
    box.exec();
    // Read after exec, so the check box counts however the dialog was closed.
    ignoreAll = box.chkIgnoreAll->isChecked();
    return box.ChosenButton;
}
