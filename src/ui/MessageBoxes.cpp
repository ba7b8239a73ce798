/*
 * Builds a modal QMessageBox from MB_ flags. The low nibble picks the button set, the next nibble
 * picks the icon, and the MB_DEFBUTTON bits pick the default button. Buttons are kept in the order
 * they were added, so the clicked one maps back to its ID by position in buttons.
 */
#include "MessageBoxes.h"

#include "session/SessionTexts.h"

#include <QMessageBox>
#include <QPushButton>

#include <vector>

namespace {

struct ButtonOf {
    QMessageBox::StandardButton button;
    int id;
};

std::vector<ButtonOf> ButtonsOf(UINT flags) {
    switch (flags & 0x0F) {
    case MB_OKCANCEL:
        return {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_YESNOCANCEL:
        return {
            {QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_YESNO:
        return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
    default:
        return {{QMessageBox::Ok, IDOK}};
    }
}

QMessageBox::Icon IconOf(UINT flags) {
    switch (flags & 0xF0) {
    case MB_ICONERROR:
        return QMessageBox::Critical;
    case MB_ICONQUESTION:
        return QMessageBox::Question;
    case MB_ICONWARNING:
        return QMessageBox::Warning;
    case MB_ICONINFORMATION:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

} // namespace

int ShowMessageBox(QWidget* owner, const std::string& text, const std::string& caption,
                   UINT flags) {
    QMessageBox box(owner);
    box.setWindowTitle(QString::fromUtf8(caption));
    box.setText(QString::fromUtf8(PlainLines(text)));
    box.setTextFormat(Qt::PlainText);
    box.setIcon(IconOf(flags));
    const std::vector<ButtonOf> buttons = ButtonsOf(flags);
    std::vector<QPushButton*> made;
    for (const ButtonOf& b : buttons) {
        made.push_back(box.addButton(b.button));
    }
    // MB_DEFBUTTON3 is tested first, so both bits set mean the third button. With MB_YESNO's two
    // buttons, index 2 falls back to 0 (Yes).
    std::size_t defaultIndex = (flags & MB_DEFBUTTON3) ? 2 : (flags & MB_DEFBUTTON2) ? 1 : 0;
    if (defaultIndex >= made.size()) {
        defaultIndex = 0;
    }
    box.setDefaultButton(made[defaultIndex]);
    // The last button answers Esc and the close box: Cancel where present, otherwise No or OK.
    box.setEscapeButton(made.back());
    box.exec();
    for (std::size_t i = 0; i < made.size(); ++i) {
        if (box.clickedButton() == made[i]) {
            return buttons[i].id;
        }
    }
    // Reached when no added button was clicked; gives the same ID Esc would.
    return buttons.back().id;
}
