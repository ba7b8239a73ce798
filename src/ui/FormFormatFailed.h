// The dialog that ends every secure format that did not succeed: the failure message and
// a pointer to help for formatting the drive that holds the running system.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

class TFormatFailedBox : public QDialog {
    Q_OBJECT
public:
    explicit TFormatFailedBox(QWidget* owner);

    QLabel* txtFailed;
    QLabel* Image1;
    QPushButton* cmdOK;
    QLabel* txtMoreInfo;

    void txtMoreInfoClick();
    // Sets the failure message; a message longer than the label's place (the step that
    // failed, why, the files left) makes the dialog taller, so none of it is cut off.
    void SetFailedText(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
