// The error report dialog: what failed, the failed operation and the system's text, the
// advice, and buttons made at run time of which only the first shows until "Show advanced
// options" is ticked; and ShowErrorBox, which builds, shows and frees it.
#pragma once

#include <QDialog>

#include <string>
#include <vector>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

class TErrorBox : public QDialog {
    Q_OBJECT
public:
    explicit TErrorBox(QWidget* owner);

    QLabel* Image1;
    QFrame* panMain;
    QLabel* txtAdvice;
    QLineEdit* ediWin32ErrorMessage;
    QCheckBox* chkIgnoreAll;
    QLabel* txtAction;
    QLineEdit* ediErrorMessage;
    QCheckBox* chkAdvancedOptions;

    // Index of the button that closed the dialog; the cancel index until one is clicked.
    int ChosenButton = 0;
    int CancelButton = -1;
    std::vector<QPushButton*> Buttons; // made by AddButton, tag = index

    // Adds the next button on the dialog, right of the panel (see the placement rules in
    // the source); it becomes the next in the tab order.
    QPushButton* AddButton(const QString& caption);
    void chkAdvancedOptionsClick();
    void ShowAdvancedButtons(bool value);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void ButtonClick(int tag);
    int nextTop_ = 16;
};

// Shows the dialog modally over owner and returns the index (from 0) of the chosen button,
// or cancelButton when it was closed otherwise. ignoreAll receives the state of the
// ignore-all check box, in every case.
int ShowErrorBox(QWidget* owner, const std::string& caption, const std::string& action,
                 const std::string& errorMessage, const std::string& win32ErrorMessage,
                 const std::string& advice, bool showIgnoreAll,
                 const std::vector<std::string>& buttons, int defaultButton, int cancelButton,
                 bool& ignoreAll);
