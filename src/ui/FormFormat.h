// The format step dialog: a step's name and explanation and a large button that opens
// the format dialog for the drive; it keeps the format dialog's answer for the caller. The
// button's caption decides between a full and a quick format.
#pragma once

#include "platform/drives/VolumeIdentity.h"
#include "platform/win32/Win32Types.h"

#include <QDialog>

#include <optional>
#include <string>

class HelperClient;
class QLabel;
class QPushButton;

// Opens the format dialog for the drive (either case), modal to window; options as the
// shell's (SHFMT_OPT_FULL). SHFMT_ERROR also when anything unexpected is thrown. remote:
// the helper that formats with administrator rights; null: this process does.
LONG FormatDrive(QWidget* window, char drive, BYTE options,
                 const std::optional<VolumeIdentity>& expected = std::nullopt,
                 std::string* errorText = nullptr, std::optional<bool>* formatFull = nullptr,
                 HelperClient* remote = nullptr);

class TFormatBox : public QDialog {
    Q_OBJECT
public:
    explicit TFormatBox(QWidget* owner);

    QPushButton* cmdFormat;
    QLabel* txtFormatAdvice;
    QPushButton* cmdCancel;
    QLabel* txtStep;

    char Drive = 0;
    // What FormatDrive returned; 0 until the format button has run.
    LONG FormatResult = 0;
    // The volume the user confirmed; the format dialog refuses another one.
    std::optional<VolumeIdentity> Volume;
    // Why the last format was refused or failed.
    std::string ErrorText;
    // Whether the last successful format was full, as the user ran it; nullopt: none.
    std::optional<bool> FormatFull;
    // The helper that formats when the window does not run as root; null: this process.
    HelperClient* Remote = nullptr;

    void cmdFormatClick();
    void cmdCancelClick();
    // Sets the texts; the step's name is sized to its text.
    void SetStep(const QString& step);
};
