#include "ShellFormatDialog.h"

#include "MessageBoxes.h"
#include "UiFonts.h"

#include "platform/drives/DisplayName.h"
#include "platform/util/SizeText.h"
#include "platform/volume/MkfsRecipe.h"
#include "platform/volume/ShellFormat.h"
#include "platform/volume/VolumeFormatter.h"
#include "session/FormatRecord.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

namespace {

const char* const FormatWarning =
    "WARNING: Formatting will erase ALL data on this disk.\nTo format the disk, click OK. To "
    "quit, click Cancel.";
const char* const FormatComplete = "Format Complete.";

QLabel* Caption(const char* text, QWidget* parent, int top) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setTextFormat(Qt::PlainText); // names come from volumes
    label->setGeometry(12, top, 236, 16);
    return label;
}

} // namespace

TShellFormatDialog::TShellFormatDialog(QWidget* owner, char letter, UINT options,
                                       std::optional<VolumeIdentity> expected)
    : QDialog(owner), letter_(letter), expected_(std::move(expected)), result_(SHFMT_CANCEL) {
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setModal(true);
    setFont(SansSerifFont(-12));
    setFixedSize(260, 380);
    setWindowTitle(QStringLiteral("Format ") + QString::fromUtf8(GetDriveDisplayName(letter_)));

    Caption("Capacity:", this, 10);
    cbCapacity = new QComboBox(this);
    cbCapacity->setGeometry(12, 28, 236, 24);

    Caption("File system:", this, 62);
    cbFileSystem = new QComboBox(this);
    cbFileSystem->setGeometry(12, 80, 236, 24);

    Caption("Volume label:", this, 114);
    ediLabel = new QLineEdit(this);
    ediLabel->setGeometry(12, 132, 236, 24);

    auto* group = new QGroupBox(QStringLiteral("Format options"), this);
    group->setGeometry(12, 166, 236, 52);
    chkQuickFormat = new QCheckBox(QStringLiteral("&Quick Format"), group);
    chkQuickFormat->setGeometry(10, 22, 216, 20);
    chkQuickFormat->setChecked((options & SHFMT_OPT_FULL) == 0);

    TheProgressBar = new QProgressBar(this);
    TheProgressBar->setGeometry(12, 228, 236, 20);
    TheProgressBar->setRange(0, 100);
    TheProgressBar->setValue(0);

    txtStatus = new QLabel(this);
    txtStatus->setTextFormat(Qt::PlainText); // names come from volumes
    txtStatus->setGeometry(12, 254, 236, 78);
    txtStatus->setWordWrap(true);
    txtStatus->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    cmdStart = new QPushButton(QStringLiteral("&Start"), this);
    cmdStart->setGeometry(12, 342, 112, 28);
    cmdClose = new QPushButton(QStringLiteral("&Close"), this);
    cmdClose->setGeometry(136, 342, 112, 28);
    cmdStart->setDefault(true);
    connect(cmdStart, &QPushButton::clicked, this, [this] { cmdStartClick(); });
    connect(cmdClose, &QPushButton::clicked, this, [this] { cmdCloseClick(); });

    Inspect(true);
}

bool TShellFormatDialog::Inspect(bool fillFields) {
    VolumeFormatter formatter(letter_);
    if (formatter.Inspect() != 0) {
        Refused(formatter.ErrorText());
        return false;
    }
    const VolumeFormatter::Target& target = formatter.GetTarget();
    if (expected_ && !SameVolumeMounted(*expected_)) {
        Refused("drive " + std::string(1, expected_->letter) +
                ": no longer holds the volume you confirmed; nothing was changed");
        return false;
    }
    if (!fillFields) {
        return true; // the user's choices stand
    }
    cbCapacity->clear();
    cbCapacity->addItem(QString::fromLatin1(SizeText(target.size, SizeUnits::Shell)));
    // The file systems this machine can make; the current one chosen.
    const QString current = QString::fromStdString(target.fileSystem);
    cbFileSystem->clear();
    for (const MkfsRecipe& type : MkfsRecipe::All()) {
        std::string whyNot;
        if (!VolumeFormatter::CanCreate(type.Name(), whyNot)) {
            continue;
        }
        cbFileSystem->addItem(QString::fromStdString(type.Name()));
    }
    const int index = cbFileSystem->findText(current);
    cbFileSystem->setCurrentIndex(index >= 0 ? index : 0);
    ediLabel->setText(QString::fromStdString(target.label));
    return true;
}

void TShellFormatDialog::Refused(const std::string& why) {
    refused_ = true;
    result_ = SHFMT_NOFORMAT;
    error_ = why;
    txtStatus->setText(QStringLiteral("Refused: ") + QString::fromUtf8(why) + QStringLiteral("."));
    QPalette palette = txtStatus->palette();
    palette.setColor(QPalette::WindowText, QColor(160, 0, 0));
    txtStatus->setPalette(palette);
    cmdStart->setEnabled(false);
    cbFileSystem->setEnabled(false);
    ediLabel->setEnabled(false);
    chkQuickFormat->setEnabled(false);
    cmdClose->setDefault(true);
}

void TShellFormatDialog::cmdStartClick() {
    if (formatting_ || refused_) {
        return;
    }
    if (ShowMessageBox(this, FormatWarning, windowTitle().toStdString(),
                       MB_OKCANCEL | MB_ICONWARNING) != IDOK) {
        return;
    }
    // Checked again: the volume may have changed while the dialog was open.
    if (!Inspect(false)) {
        return;
    }
    VolumeFormatter::Request request;
    request.full = !chkQuickFormat->isChecked();
    request.fileSystem = cbFileSystem->currentText().toStdString();
    request.label = ediLabel->text().toStdString();
    // The formatter checks it once more right before it unmounts.
    request.volume = expected_;
    request.onProgress = [this](std::uint64_t done, std::uint64_t total) {
        const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
        if (percent != TheProgressBar->value()) {
            TheProgressBar->setValue(percent);
        }
        // The window stays painted and Stop reachable while the zeros are written.
        QApplication::processEvents();
        return !stopRequested_;
    };

    formatting_ = true;
    stopRequested_ = false;
    cmdStart->setEnabled(false);
    cmdClose->setText(QStringLiteral("&Stop"));
    txtStatus->setPalette(QPalette());
    txtStatus->setText(request.full ? QStringLiteral("Writing zeros over the whole device...")
                                    : QStringLiteral("Creating the file system..."));
    TheProgressBar->setValue(0);
    QApplication::processEvents();

    std::string why;
    const UINT options = request.full ? SHFMT_OPT_FULL : 0;
    LONG result = SHFMT_ERROR;
    {
        // A format that is killed is named at the next start.
        FormatRecord record;
        record.Attach(request);
        result = SHFormatDrive(static_cast<UINT>(letter_ - 'A'), SHFMT_ID_DEFAULT, options, request,
                               &why);
    }
    formatting_ = false;
    if (expected_ && result != SHFMT_NOFORMAT) {
        // A file system made here has a new UUID; the volume is still the confirmed one.
        if (auto formatted = ReformattedVolume(*expected_)) {
            expected_ = std::move(formatted);
        }
    }
    cmdStart->setEnabled(true);
    cmdClose->setText(QStringLiteral("&Close"));
    result_ = result;
    error_ = result == SHFMT_CANCEL ? "the format was stopped" : why;
    if (result != SHFMT_CANCEL && result != SHFMT_ERROR && result != SHFMT_NOFORMAT) {
        lastFull_ = request.full;
    }
    if (result == SHFMT_NOFORMAT) {
        Refused(why);
        return;
    }
    if (result == SHFMT_CANCEL) {
        // The zeros had begun: the old file system is gone and an empty one took its place.
        txtStatus->setText(QStringLiteral("The format was stopped. The drive now holds an empty "
                                          "file system; its former contents were only partly "
                                          "overwritten."));
        return;
    }
    if (result == SHFMT_ERROR) {
        txtStatus->setText(QStringLiteral("The format did not complete: ") +
                           QString::fromUtf8(error_) + QStringLiteral("."));
        return;
    }
    error_.clear();
    TheProgressBar->setValue(100);
    txtStatus->setText(QString());
    ShowMessageBox(this, FormatComplete, windowTitle().toStdString(), MB_ICONINFORMATION);
    TheProgressBar->setValue(0);
}

void TShellFormatDialog::RequestStop() {
    stopRequested_ = true;
    txtStatus->setText(QStringLiteral("Stopping..."));
}

void TShellFormatDialog::cmdCloseClick() {
    if (formatting_) {
        RequestStop();
        return;
    }
    accept();
}

void TShellFormatDialog::closeEvent(QCloseEvent* event) {
    // The device is half written while zeros go on: closing stops them first.
    if (formatting_) {
        RequestStop();
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void TShellFormatDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        cmdCloseClick();
        return;
    }
    QDialog::keyPressEvent(event);
}

LONG SHFormatDriveDialog(QWidget* owner, UINT drive, UINT formatId, UINT options,
                         const std::optional<VolumeIdentity>& expected, std::string* errorText,
                         std::optional<bool>* formatFull) {
    (void)formatId; // every file system is made with its tool's defaults
    if (drive > 25) {
        if (errorText) {
            *errorText = "there is no drive with index " + std::to_string(drive);
        }
        return SHFMT_NOFORMAT;
    }
    TShellFormatDialog dialog(owner, static_cast<char>('A' + drive), options, expected);
    dialog.exec();
    if (errorText) {
        *errorText = dialog.ErrorText();
    }
    if (formatFull) {
        *formatFull = dialog.LastFormatFull();
    }
    return dialog.Result();
}
