// Our format dialog, in place of the one a desktop shell offers: capacity, file system,
// volume label and "Quick Format" for one drive, Start and Close, a warning before anything
// is written, a progress bar with Stop while zeros are written, and the shell's result
// codes when it closes.
#pragma once

#include "platform/drives/VolumeIdentity.h"
#include "platform/volume/VolumeFormatter.h"
#include "platform/win32/Win32Types.h"

#include <QDialog>

#include <optional>
#include <string>

class HelperClient;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

class TShellFormatDialog : public QDialog {
    Q_OBJECT
public:
    // options: SHFMT_OPT_FULL leaves "Quick Format" unticked. expected: the volume the
    // caller confirmed; a different one found at the drive is refused. remote: the helper
    // that inspects and formats the volume with administrator rights (the window does not
    // run as root); null: this process does.
    TShellFormatDialog(QWidget* owner, char letter, UINT options,
                       std::optional<VolumeIdentity> expected, HelperClient* remote = nullptr);

    // The ID of the last successful format, or SHFMT_CANCEL (nothing formatted, or the last
    // format stopped), SHFMT_ERROR (the last format failed), SHFMT_NOFORMAT (refused).
    LONG Result() const { return result_; }
    // Why the drive was refused or the last format failed; empty otherwise.
    const std::string& ErrorText() const { return error_; }
    // Whether the last successful format was a full one (the user may untick or tick
    // "Quick Format"); nullopt when none succeeded.
    std::optional<bool> LastFormatFull() const { return lastFull_; }
    bool Formatting() const { return formatting_; }

    QComboBox* cbCapacity;
    QComboBox* cbFileSystem;
    QLineEdit* ediLabel;
    QCheckBox* chkQuickFormat;
    QProgressBar* TheProgressBar;
    QLabel* txtStatus;
    QPushButton* cmdStart;
    QPushButton* cmdClose;

    void cmdStartClick();
    void cmdCloseClick();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Checks the drive may be formatted (else refuses it); fillFields: shows its capacity,
    // file system and label.
    bool Inspect(bool fillFields);
    void Refused(const std::string& why);
    void RequestStop();
    // The helper's side of Inspect and of a format.
    bool InspectRemote(bool fillFields);
    void StartRemote(bool full);
    // Stop is off while mkfs runs (a file system half made would leave the drive unusable),
    // and the status and Stop's tool tip say why.
    void ShowStage(VolumeFormatter::Stage stage);
    // Shows how a format ended (here or in the helper).
    void FormatEnded(LONG result, const std::string& why, bool full);

    char letter_;
    std::optional<VolumeIdentity> expected_;
    LONG result_;
    std::string error_;
    bool formatting_ = false;
    bool stopRequested_ = false;
    bool refused_ = false;
    std::optional<bool> lastFull_;
    HelperClient* remote_ = nullptr;
};

// The shell's format call with its dialog: drive is the letter's index (0 = A:), modal to
// owner. Returns when the user closes the dialog, after as many formats as were started.
LONG SHFormatDriveDialog(QWidget* owner, UINT drive, UINT formatId, UINT options,
                         const std::optional<VolumeIdentity>& expected = std::nullopt,
                         std::string* errorText = nullptr,
                         std::optional<bool>* formatFull = nullptr, HelperClient* remote = nullptr);
