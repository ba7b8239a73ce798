// The dialog in which the user changes three settings: unbuffered writes, the write-buffer
// size and whether errors bring up the error report. The options change in memory on OK
// only; the next wipe uses them and the registry gets them at exit.
#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QWidget;

class TOptionsBox : public QDialog {
    Q_OBJECT

public:
    explicit TOptionsBox(QWidget* owner = nullptr);

    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet1 = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QCheckBox* chkNoBuffering = nullptr;
    QLabel* Label1 = nullptr;
    QComboBox* cbDiskBuffer = nullptr;
    QCheckBox* chkShowErrors = nullptr;
    QCheckBox* chkStayMounted = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;
    QPushButton* cmdHelp = nullptr;

    void FormCreate();
    void cmdOKClick();
    void cmdCancelClick();
    void cmdHelpClick();

private:
    void BuildForm();
};
