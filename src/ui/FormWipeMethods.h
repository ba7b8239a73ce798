// The dialog in which the user chooses the wipe method: every method of the catalogue with
// its picture, name and the drives it suits, and the selected one's description and security
// attributes. OK (or a double click) stores the method's catalogue position in
// WipeMethodIndexOption; nothing else is written.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <QString>
#include <QVector>

class QFrame;
class QLabel;
class QListWidget;
class QPainter;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QWidget;
class TWipeMethod;

class TWipeMethodsBox : public QDialog {
    Q_OBJECT

public:
    explicit TWipeMethodsBox(QWidget* owner = nullptr);

    // "Low", "Normal" or "High" by the method's pass count.
    static QString SecurityLevelText(const TWipeMethod& method);
    // The list picture of a method: 1 for seven passes or more, else 0.
    static int PictureIndex(const TWipeMethod& method);
    // The list's second line: "for normal drives" or "for normal & compressed drives".
    static QString DriveKindLine(const TWipeMethod& method);

    // The form's controls, named as the form declares them.
    QWidget* panTop = nullptr;
    QLabel* Label4 = nullptr;
    QListWidget* lbMethod = nullptr;
    QSplitter* Splitter1 = nullptr;
    QFrame* panRight = nullptr;
    QWidget* Shape1 = nullptr;
    QLabel* txtMethodType = nullptr;
    QWidget* Panel5 = nullptr;
    QPlainTextEdit* ediMethodDescription = nullptr;
    QWidget* panDetails = nullptr;
    QFrame* Bevel1 = nullptr;
    QLabel* txtSecurityLevel = nullptr;
    QLabel* txtStopSoftware = nullptr;
    QLabel* txtStopHardware = nullptr;
    QLabel* txtCompressed = nullptr;
    QWidget* panBottom = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;
    QPushButton* cmdHelp = nullptr;
    QLabel* Label1 = nullptr;
    QVector<QPixmap> BigImageList;

    void FormCreate();
    void lbMethodDrawItem(QPainter* painter, int index, const QRect& rect, bool selected);
    void panRightResize();
    void lbMethodClick();
    void cmdOKClick();
    void cmdHelpClick();
    void Label1Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildForm();
    void FillMethodList();
    void ShowMethodDetails();
};
