#include "ShellFormatDialog.h"

#include "HelperClient.h"
#include "MessageBoxes.h"
#include "UiFonts.h"

#include "platform/drives/DisplayName.h"
#include "platform/util/SizeText.h"
#include "platform/volume/MkfsRecipe.h"
#include "platform/volume/ShellFormat.h"
#include "platform/volume/VolumeFormatter.h"
#include "session/FormatRecord.h"
#include "session/ProgressFigures.h"
#include "session/SessionTexts.h"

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
#include <QScrollArea>

namespace {

const char* const FormatWarning =
    "WARNING: Formatting will erase ALL data on this disk.\nTo format the disk, click OK. To "
    "quit, click Cancel.";
const char* const FormatComplete = "Format Complete.";
const char* const ZerosText = "Writing zeros over the whole device...";
const char* const MkfsCannotStop =
    "Creating the file system... This cannot be stopped: a file system half made would leave "
    "the drive unusable.";

QLabel* Caption(const char* text, QWidget* parent, int top) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setTextFormat(Qt::PlainText); // names come from volumes
    label->setGeometry(12, top, 236, 16);
    return label;
}

} // namespace

TShellFormatDialog::TShellFormatDialog(QWidget* owner, char letter, UINT options,
                                       std::optional<VolumeIdentity> expected, HelperClient* remote)
    : QDialog(owner), letter_(letter), expected_(std::move(expected)), result_(SHFMT_CANCEL),
      remote_(remote) {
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

    // The status says how a format ended, with the volume's mount path: a long path takes
    // more lines than the dialog's fixed room, so the text scrolls rather than being cut.
    auto* statusArea = new QScrollArea(this);
    statusArea->setGeometry(12, 254, 236, 78);
    statusArea->setFrameShape(QFrame::NoFrame);
    statusArea->setWidgetResizable(true);
    statusArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    txtStatus = new QLabel(statusArea);
    txtStatus->setTextFormat(Qt::PlainText); // names come from volumes
    txtStatus->setWordWrap(true);
    txtStatus->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    statusArea->setWidget(txtStatus);

    cmdStart = new QPushButton(QStringLiteral("&Start"), this);
    cmdStart->setGeometry(12, 342, 112, 28);
    cmdClose = new QPushButton(QStringLiteral("&Close"), this);
    cmdClose->setGeometry(136, 342, 112, 28);
    cmdStart->setDefault(true);
    connect(cmdStart, &QPushButton::clicked, this, [this] { cmdStartClick(); });
    connect(cmdClose, &QPushButton::clicked, this, [this] { cmdCloseClick(); });

    if (remote_) {
        connect(remote_, &HelperClient::FormatProgress, this, [this](quint64 done, quint64 total) {
            const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
            if (formatting_ && percent != TheProgressBar->value()) {
                TheProgressBar->setValue(percent);
            }
        });
        connect(remote_, &HelperClient::FormatStage, this, [this](int stage) {
            if (formatting_) {
                ShowStage(static_cast<VolumeFormatter::Stage>(stage));
            }
        });
        connect(remote_, &HelperClient::FormatDone, this, [this] {
            if (!formatting_) {
                return;
            }
            const helper::FormatDone& done = remote_->LastFormat();
            FormatEnded(done.result, done.errorText, done.full.value_or(false));
        });
    }
    Inspect(true);
}

bool TShellFormatDialog::InspectRemote(bool fillFields) {
    // The helper looked at the volume as root (and looks again before it formats).
    const helper::FormatInspection& inspection = remote_->Inspection();
    if (!inspection.refused.empty()) {
        Refused(inspection.refused);
        return false;
    }
    if (!fillFields) {
        return true;
    }
    cbCapacity->clear();
    cbCapacity->addItem(QString::fromLatin1(SizeText(inspection.sizeBytes, SizeUnits::Shell)));
    cbFileSystem->clear();
    for (const std::string& name : inspection.fileSystems) {
        cbFileSystem->addItem(QString::fromStdString(name));
    }
    const int index = cbFileSystem->findText(QString::fromStdString(inspection.fileSystem));
    cbFileSystem->setCurrentIndex(index >= 0 ? index : 0);
    ediLabel->setText(QString::fromUtf8(inspection.label));
    return true;
}

bool TShellFormatDialog::Inspect(bool fillFields) {
    if (remote_) {
        return InspectRemote(fillFields);
    }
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
    cbCapacity->addItem(QString::fromLatin1(SizeText(target.size, SizeUnits::Binary)));
    // The file systems this machine can make; the current one chosen.
    const QString current = QString::fromStdString(target.fileSystem);
    cbFileSystem->clear();
    for (const MkfsRecipe& type : MkfsRecipe::All()) {
        if (!VolumeFormatter::CanCreate(type.Name())) {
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
    if (remote_) {
        StartRemote(!chkQuickFormat->isChecked());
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
    ProgressFigures figures;
    double figuresShown = -1;
    request.onProgress = [this, &figures, &figuresShown](std::uint64_t done, std::uint64_t total) {
        const int percent = total == 0 ? 100 : ProgressFigures::Percent(done, total);
        if (percent != TheProgressBar->value()) {
            TheProgressBar->setValue(percent);
        }
        // The figures as the progress page shows them, a few times a second.
        figures.SetTotal(total);
        if (!stopRequested_ && (figures.Elapsed() - figuresShown >= 0.25 || done >= total)) {
            figuresShown = figures.Elapsed();
            txtStatus->setText(QString::fromUtf8(ZerosText) + QLatin1Char('\n') +
                               QString::fromUtf8(figures.Text(done)));
        }
        // The window stays painted and Stop reachable while the zeros are written.
        QApplication::processEvents();
        return !stopRequested_;
    };

    formatting_ = true;
    stopRequested_ = false;
    cmdStart->setEnabled(false);
    cmdStart->setDefault(false);
    cmdClose->setText(QStringLiteral("&Stop"));
    cmdClose->setEnabled(true);
    cmdClose->setToolTip(QString());
    txtStatus->setPalette(QPalette());
    txtStatus->setText(request.full ? QString::fromUtf8(ZerosText)
                                    : QStringLiteral("Creating the file system..."));
    TheProgressBar->setValue(0);
    QApplication::processEvents();
    // The dialog stays painted while mkfs runs, the device is freed or the volume mounted.
    request.onWait = [] { QApplication::processEvents(); };

    std::string why;
    const UINT options = request.full ? SHFMT_OPT_FULL : 0;
    LONG result = SHFMT_ERROR;
    {
        // A format that is killed is named at the next start.
        FormatRecord record;
        record.Attach(request);
        // mkfs always runs to its end: Stop is off while it runs, and says why.
        request.onStage = [this, recordStage = request.onStage](
                              VolumeFormatter::Stage stage, const VolumeFormatter::Target& target,
                              const std::string& fileSystem, bool full) {
            if (recordStage) {
                recordStage(stage, target, fileSystem, full);
            }
            ShowStage(stage);
            txtStatus->repaint();
        };
        result = SHFormatDrive(static_cast<UINT>(letter_ - 'A'), SHFMT_ID_DEFAULT, options, request,
                               &why);
    }
    if (expected_ && result != SHFMT_NOFORMAT) {
        // A file system made here has a new UUID; the volume is still the confirmed one.
        if (auto formatted = ReformattedVolume(*expected_)) {
            expected_ = std::move(formatted);
        }
    }
    // After a stop the formatter says how it left the volume.
    FormatEnded(result, result == SHFMT_CANCEL && why.empty() ? "the format was stopped" : why,
                request.full);
}

void TShellFormatDialog::StartRemote(bool full) {
    helper::FormatRun run;
    run.full = full;
    run.fileSystem = cbFileSystem->currentText().toStdString();
    run.label = ediLabel->text().toStdString();
    formatting_ = true;
    stopRequested_ = false;
    cmdStart->setEnabled(false);
    cmdStart->setDefault(false);
    cmdClose->setText(QStringLiteral("&Stop"));
    cmdClose->setEnabled(true);
    cmdClose->setToolTip(QString());
    txtStatus->setPalette(QPalette());
    txtStatus->setText(full ? QStringLiteral("Writing zeros over the whole device...")
                            : QStringLiteral("Creating the file system..."));
    TheProgressBar->setValue(0);
    // The helper answers with its progress and the end of the format (FormatEnded).
    remote_->Format(run);
}

void TShellFormatDialog::ShowStage(VolumeFormatter::Stage stage) {
    const bool mkfs = stage == VolumeFormatter::Stage::CreatingFileSystem;
    cmdClose->setEnabled(!mkfs);
    cmdClose->setToolTip(mkfs ? QString::fromUtf8(MkfsCannotStop) : QString());
    if (mkfs && !stopRequested_) {
        txtStatus->setText(QString::fromUtf8(MkfsCannotStop));
    }
}

void TShellFormatDialog::FormatEnded(LONG result, const std::string& why, bool full) {
    formatting_ = false;
    cmdClose->setEnabled(true);
    cmdClose->setToolTip(QString());
    cmdStart->setEnabled(true);
    cmdClose->setText(QStringLiteral("&Close"));
    // Enter after a format closes the dialog: it never starts a second format.
    cmdClose->setDefault(true);
    result_ = result;
    error_ = why;
    if (result != SHFMT_CANCEL && result != SHFMT_ERROR && result != SHFMT_NOFORMAT) {
        lastFull_ = full;
    }
    if (result == SHFMT_NOFORMAT) {
        Refused(why);
        return;
    }
    if (result == SHFMT_CANCEL) {
        // The formatter says how the stop left the volume: untouched (the old file system
        // mounted again), or with an empty file system over partly written zeros.
        if (why.rfind("stopped", 0) == 0) {
            txtStatus->setText(QStringLiteral("Format ") + QString::fromUtf8(why) +
                               QStringLiteral("."));
        } else {
            txtStatus->setText(QStringLiteral("The format was stopped."));
        }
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
    cmdClose->setFocus();
}

void TShellFormatDialog::RequestStop() {
    if (!cmdClose->isEnabled()) {
        return; // mkfs runs: nothing can stop it, and the status says so
    }
    stopRequested_ = true;
    if (remote_) {
        remote_->StopFormat();
    }
    txtStatus->setText(QString::fromUtf8(Texts::Stopping));
    // Drawn now: the format only looks at the request between its blocks and stages.
    txtStatus->repaint();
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
                         std::optional<bool>* formatFull, HelperClient* remote) {
    (void)formatId; // every file system is made with its tool's defaults
    if (drive > 25) {
        if (errorText) {
            *errorText = "there is no drive with index " + std::to_string(drive);
        }
        return SHFMT_NOFORMAT;
    }
    TShellFormatDialog dialog(owner, static_cast<char>('A' + drive), options, expected, remote);
    dialog.exec();
    if (errorText) {
        *errorText = dialog.ErrorText();
    }
    if (formatFull) {
        *formatFull = dialog.LastFormatFull();
    }
    return dialog.Result();
}
