#include "mainform.h"

#include "platform/util/ScopeExit.h"

#include "DesktopNotifier.h"
#include "DialogCommands.h"
#include "ErrorBoxes.h"
#include "FormFormat.h"
#include "FormFormatFailed.h"
#include "FormPlacement.h"
#include "GraphicTextTools.h"
#include "HelpRequests.h"
#include "HelperClient.h"
#include "MessageBoxes.h"
#include "ShExDriveComboBox.h"
#include "UiFonts.h"

#include "platform/drives/DisplayName.h"
#include "platform/drives/DriveList.h"
#include "platform/drives/VolumeIdentity.h"
#include "platform/util/OutputFile.h"
#include "platform/volume/ShellFormat.h"
#include "platform/win32/VolumeApi.h"
#include "session/FormatReadiness.h"
#include "session/SessionTexts.h"
#include "session/WipeSettings.h"
#include "settings/GlobalsAndOptions.h"
#include "wipers/Wipers.h"

#include <ctime>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextCursor>
#include <QTimer>

#include <exception>
#include <iterator>
#include <utility>

namespace {

const char* const BannerText = "VOIDMARK";

QLabel* FixedLabel(const char* text, QWidget* parent, int left, int top) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setTextFormat(Qt::PlainText); // names come from volumes
    label->setFont(ArialFont(-12));
    label->move(left, top);
    label->adjustSize();
    return label;
}

QPushButton* Button(const char* caption, QWidget* parent, int left, int top, int width) {
    auto* button = new QPushButton(QString::fromUtf8(caption), parent);
    button->setGeometry(left, top, width, 23);
    return button;
}

char Upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string UpperAscii(std::string s) {
    for (char& c : s) {
        c = Upper(c);
    }
    return s;
}

// The letter of the drive that holds the running program: the one whose mount point is
// the longest that contains the program's folder; 0 when none does.
char ProgramDrive() {
    char best = 0;
    std::size_t bestLength = 0;
    for (const DriveInfo& drive : ListDrives()) {
        std::string mount = drive.mountPoint;
        if (mount.empty() || mount.back() != '/') {
            mount += '/';
        }
        if (ProgramPath.rfind(mount, 0) == 0 && mount.size() > bestLength) {
            best = drive.letter;
            bestLength = mount.size();
        }
    }
    return best;
}

} // namespace

TTheMainForm::TTheMainForm(std::vector<std::string> parameters, QWidget* parent)
    : QWidget(parent), parameters_(std::move(parameters)) {
    // Dialogs find the window they are centred over by this name.
    setObjectName(QLatin1String(MainFormObjectName));
    setWindowTitle(QString::fromUtf8(Texts::AppTitle));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(435, 248);
    setFont(SansSerifFont(-11));

    VerticalText = new QWidget(this);
    VerticalText->setGeometry(0, 0, 25, 248);
    VerticalText->setFont(ArialFont(-19, true));
    VerticalText->installEventFilter(this);

    ThePages = new QStackedWidget(this);
    ThePages->setGeometry(25, 0, 410, 248);
    pageStart = new QWidget;
    pageProgress = new QWidget;
    ThePages->addWidget(pageStart);
    ThePages->addWidget(pageProgress);

    txtDescription = new QLabel(pageStart);
    txtDescription->setTextFormat(Qt::PlainText); // names come from volumes
    txtDescription->setGeometry(12, 12, 289, 117);
    txtDescription->setFont(ArialFont(-12));
    txtDescription->setWordWrap(true);
    txtDescription->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label1 = FixedLabel("Select the drive you want to format:", pageStart, 12, 133);
    TheDrivesBox = new TShExDriveComboBox(pageStart);
    TheDrivesBox->setGeometry(12, 155, 289, 22);
    Label3 = FixedLabel("Select the wipe method you want to use:", pageStart, 12, 193);
    txtWipeMethod = new QLineEdit(pageStart);
    txtWipeMethod->setGeometry(12, 213, 217, 21);
    txtWipeMethod->setReadOnly(true);
    txtWipeMethod->setFocusPolicy(Qt::NoFocus);
    txtWipeMethod->setFont(SansSerifFont(-11, true));
    cmdChange = Button("Change...", pageStart, 230, 212, 71);
    cmdExit = Button("E&xit", pageStart, 328, 148, 75);
    // Below Exit, inside the page (403 is the right edge of the column of buttons).
    cmdSaveReport = Button("Save &Report...", pageStart, 313, 178, 90);
    cmdSaveReport->setToolTip(QStringLiteral("Save the erasure report of the last run"));
    cmdSaveReport->hide();
    cmdSaveLog = Button("Save &Log...", pageStart, 313, 208, 90);
    cmdSaveLog->setToolTip(QStringLiteral("Save the log of the last run"));
    cmdSaveLog->hide();
    cmdAbout = Button("&About", pageStart, 328, 118, 75);
    cmdHelp = Button("Help", pageStart, 328, 88, 75);
    cmdOptions = Button("&Options...", pageStart, 326, 44, 77);
    cmdFormat = Button("&Format", pageStart, 326, 14, 77);
    cmdFormat->setDefault(true);

    cmdStop = Button("", pageProgress, 323, 14, 77);
    Panel1 = new QFrame(pageProgress);
    Panel1->setGeometry(12, 158, 386, 25);
    Panel1->setFrameStyle(QFrame::Box | QFrame::Plain);
    Panel1->setLineWidth(1);
    TheProgressBar = new QProgressBar(Panel1);
    TheProgressBar->setGeometry(1, 1, 384, 23);
    TheProgressBar->setRange(0, 100);
    TheProgressBar->setValue(0);
    TheProgressBar->setAlignment(Qt::AlignCenter);
    TheProgressBar->setTextVisible(true);
    txtFigures = new QLabel(pageProgress);
    txtFigures->setTextFormat(Qt::PlainText);
    txtFigures->setGeometry(12, 184, 386, 16);
    txtFigures->setFont(ArialFont(-11));
    txtStatusText = new QLabel(pageProgress);
    txtStatusText->setTextFormat(Qt::PlainText); // names come from volumes
    txtStatusText->setGeometry(12, 200, 387, 33);
    txtStatusText->setFont(ArialFont(-12));
    txtStatusText->setWordWrap(true);
    txtStatusText->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    txtCurWipedDrive = FixedLabel("", pageProgress, 12, 33);
    TheLog = new QPlainTextEdit(pageProgress);
    TheLog->setGeometry(12, 56, 386, 97);
    TheLog->setReadOnly(true);
    TheLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    TheLog->setFont(SansSerifFont(-11));
    {
        QPalette palette = TheLog->palette();
        palette.setColor(QPalette::Base, palette.color(QPalette::Button));
        TheLog->setPalette(palette);
    }
    Label2 = new QLabel(QStringLiteral("STEP 2:"), pageProgress);
    Label2->setFont(ArialFont(-16, true));
    Label2->move(12, 10);
    Label2->adjustSize();

    Action1 = new QAction(this);
    Action1->setShortcut(QKeySequence(Qt::Key_F1));
    Action1->setShortcutContext(Qt::WindowShortcut);
    addAction(Action1);
    connect(Action1, &QAction::triggered, this, [this] { Action1Execute(); });

    connect(cmdFormat, &QPushButton::clicked, this, [this] { cmdFormatClick(); });
    connect(cmdStop, &QPushButton::clicked, this, [this] { cmdStopClick(); });
    connect(cmdHelp, &QPushButton::clicked, this, [this] { cmdHelpClick(); });
    connect(cmdExit, &QPushButton::clicked, this, [this] { cmdExitClick(); });
    connect(cmdSaveReport, &QPushButton::clicked, this, [this] { cmdSaveReportClick(); });
    connect(cmdSaveLog, &QPushButton::clicked, this, [this] { cmdSaveLogClick(); });
    Notify = [](const std::string& summary, const std::string& body) {
        DesktopNotifier::Notify(summary, body);
    };
    connect(cmdChange, &QPushButton::clicked, this, [this] { cmdChangeClick(); });
    connect(cmdOptions, &QPushButton::clicked, this, [this] { cmdOptionsClick(); });
    connect(cmdAbout, &QPushButton::clicked, this, [this] { cmdAboutClick(); });

    FormCreate();
}

void TTheMainForm::FormCreate() {
    QString description = QString::fromUtf8(Texts::Description);
    if (HelperClient::Needed()) {
        // Said before anything else: the window is the user's, formatting is not.
        description += QStringLiteral("\n\n") + QString::fromUtf8(Texts::ReadinessAuthentication);
    }
    txtDescription->setText(description);
    BannerBitmap = CreateGradientBitmap(VerticalText->width(), VerticalText->height());
    ThePages->setCurrentIndex(0);
    bool ready = false;
    try {
        ready = InitializeGlobals();
    } catch (const std::exception& e) {
        // A user-defined method that could not be read: the settings and the catalogue
        // are usable all the same.
        ready = EraseOptions != nullptr && WipeMethods != nullptr;
        ShowErrorMessage(e.what(), emkApplication);
    }
    // The dialogs the start page opens; the methods dialog gives the focus back to Format.
    ChangeMethodDialog = [this](TTheMainForm&) { ::cmdChangeClick(this, nullptr, cmdFormat); };
    OptionsDialog = [this](TTheMainForm&) { ::cmdOptionsClick(this); };
    AboutDialog = [this](TTheMainForm&) { ::cmdAboutClick(this); };
    if (ready) {
        ShowWipeMethodName();
        if (char drive = ProgramDrive(); drive != 0) {
            TheDrivesBox->SetDrive(drive);
        }
    } else {
        ShowErrorMessage(Texts::FatalStartup, emkApplication);
        StartupFailed = true;
    }
    UpdateCommandButtons();
}

TTheMainForm::~TTheMainForm() {
    FinalizeGlobals(StartupFailed);
}

void TTheMainForm::UpdateCommandButtons() {
    // Without settings and catalogue there is nothing to format with or to change.
    cmdFormat->setEnabled(!StartupFailed);
    cmdChange->setVisible(!StartupFailed && static_cast<bool>(ChangeMethodDialog));
    cmdOptions->setVisible(!StartupFailed && static_cast<bool>(OptionsDialog));
    cmdAbout->setVisible(static_cast<bool>(AboutDialog));
    cmdHelp->setVisible(HelpAvailable());
}

void TTheMainForm::ShowWipeMethodName() {
    if (!WipeMethods || !WipeMethodIndexOption) {
        return;
    }
    if (TWipeMethod* method = WipeMethods->GetMethod(WipeMethodIndexOption->Value)) {
        txtWipeMethod->setText(QString::fromUtf8(method->Name));
        txtWipeMethod->setCursorPosition(0);
    }
}

bool TTheMainForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == VerticalText && event->type() == QEvent::Paint) {
        VerticalTextPaint();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TTheMainForm::VerticalTextPaint() {
    QPainter canvas(VerticalText);
    canvas.setCompositionMode(QPainter::CompositionMode_Source);
    canvas.drawImage(0, 0, BannerBitmap);
    canvas.setCompositionMode(QPainter::CompositionMode_SourceOver);
    canvas.setPen(QColor(230, 230, 230));
    canvas.setFont(VerticalText->font());
    canvas.setRenderHint(QPainter::TextAntialiasing);
    TextOutRotated(canvas, QString::fromLatin1(BannerText), 2, VerticalText->height() - 5, 90);
}

void TTheMainForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!activated_) {
        activated_ = true;
        // Once the window is on screen, as its first activation.
        QTimer::singleShot(0, this, [this] { FormActivate(); });
    }
}

void TTheMainForm::FormActivate() {
    // The notice first: a run from the command line never starts inside its message loop.
    if (!StartupNotice.empty()) {
        const std::string notice = std::exchange(StartupNotice, std::string());
        ShowMessageBox(this, notice, Texts::AppTitle, MB_ICONINFORMATION);
    }
    if (!parameters_.empty() && !StartupFailed && !endRequested_) {
        ProcessCommandLine();
    }
}

void TTheMainForm::ProcessCommandLine() {
    const int saved = WipeMethodIndexOption->Value;
    bool quit = false;
    const ScopeExit closeOnQuit([this, &quit, saved] {
        if (quit) {
            // A method chosen for this run is not kept.
            WipeMethodIndexOption->Value = saved;
            QMetaObject::invokeMethod(this, "close", Qt::QueuedConnection);
        }
    });

    for (const std::string& parameter : parameters_) {
        const std::string upper = UpperAscii(parameter);
        if (upper == "/Q") {
            quit = true;
        }
        if (upper.size() >= 3 && upper.compare(0, 2, "/M") == 0) {
            const int index = static_cast<unsigned char>(parameter[2]) - 47;
            if (index >= 0 && index < WipeMethods->Count()) {
                WipeMethodIndexOption->Value = index;
                ShowWipeMethodName();
            }
        }
    }
    // An empty first parameter names no drive: there is nothing to format.
    if (parameters_.front().empty()) {
        return;
    }
    const char c = parameters_.front()[0];
    TheDrivesBox->SetDrive(c);
    const std::string selected = TheDrivesBox->ItemString(TheDrivesBox->currentIndex());
    if (!selected.empty() && Upper(selected[0]) == Upper(c)) {
        cmdFormatClick();
    } else {
        ShowMessageBox(this, std::string(1, c) + ":\\" + Texts::NotAccessible, Texts::AppTitle,
                       MB_ICONERROR);
    }
}

void TTheMainForm::cmdFormatClick() {
    if (running_ || StartupFailed) {
        return;
    }
    // The drive the picker shows is the drive formatted, and the one every message names.
    const std::string item = TheDrivesBox->ItemString(TheDrivesBox->currentIndex());
    if (item.empty()) {
        return;
    }
    const char letter = Upper(item[0]);
    if (HelperClient::Needed()) {
        LaunchHelper(letter);
        return;
    }
    ConfirmAndRun(letter);
}

void TTheMainForm::ConfirmAndRun(char letter) {
    // What is at the letter now, read afresh (the picker's entry may be older than a swap
    // of volumes): the confirmation names it, and each step checks it is still there.
    std::optional<VolumeIdentity> volume = ResolveDriveVolume(letter);
    const std::string driveText =
        volume ? GetDriveDisplayName(*volume) : GetDriveDisplayName(letter);
    std::string named = volume ? driveText + "\r" + VolumeLine(*volume) : driveText;
    // What will stop the run is said before the user confirms destroying anything.
    if (const FormatReadiness readiness = FormatReadiness::Check(letter, volume);
        !readiness.text.empty()) {
        named += "\r" + readiness.text;
    }
    if (ShowMessageBox(this, FormatText(Texts::Confirmation, {named}), Texts::AppTitle,
                       MB_OKCANCEL | MB_ICONERROR | MB_DEFBUTTON2) != IDOK ||
        endRequested_) {
        if (helper_) {
            helper_->Quit(); // it gets no start and ends
        }
        return;
    }
    if (!volume) {
        // Nothing mounted there: the run says the drive is not accessible.
        volume.emplace();
        volume->letter = letter;
    }
    if (helper_) {
        RunInHelper(*volume, driveText);
        return;
    }
    RunSecureFormat(*volume, driveText);
}

void TTheMainForm::LaunchHelper(char letter) {
    // Running from the launch: a second Format while authentication is asked does nothing.
    running_ = true;
    stopRequested_ = false;
    if (helper_) {
        helper_->deleteLater();
    }
    helper_ = new HelperClient(*this, *this, *this, this);
    connect(helper_, &HelperClient::Ready, this, [this, letter] {
        running_ = false; // the confirmation belongs to the start page
        if (closeAfterRun_ || endRequested_) {
            helper_->Quit(); // the window ends before anything was asked
            return;
        }
        ConfirmAndRun(letter);
    });
    connect(helper_, &HelperClient::Finished, this, [this] { HelperFinished(); });
    connect(helper_, &HelperClient::Failed, this,
            [this](const QString& why) { HelperFailed(why); });
    helper_->Launch();
}

void TTheMainForm::RunInHelper(const VolumeIdentity& volume, const std::string& driveText) {
    running_ = true;
    stopRequested_ = false;
    runDriveText_ = driveText;
    const WipeSettings settings = WipeSettings::FromOptions();
    helper::Start start;
    start.task = helper::Task::SecureFormat;
    start.volume = volume;
    start.driveText = driveText;
    if (settings.method) {
        start.method.name = settings.method->Name;
        for (const auto& pass : settings.method->Passes) {
            start.method.passes.push_back(*pass);
        }
    }
    start.bufferBytes = settings.bufferBytes;
    start.directWrites = settings.directWrites;
    start.showErrors = settings.showErrors;
    start.stayMounted = settings.stayMounted;
    helper_->Start(start);
}

void TTheMainForm::HelperFinished() {
    const std::optional<helper::End>& end = helper_->Result();
    if (end && end->stepsRun >= 2 && !end->reportJson.empty()) {
        // What was wiped, for the record: offered on the start page, saved as the user.
        lastReport_.reset();
        lastReportJson_ = end->reportJson;
        cmdSaveReport->show();
    }
    std::string cleaned;
    if (end) {
        for (const std::string& line : end->lines) {
            cleaned += (cleaned.empty() ? "" : "\r\r") + line;
        }
    }
    EndOfRun();
    if (!cleaned.empty()) {
        ShowMessageBox(this, cleaned, Texts::AppTitle, MB_ICONINFORMATION);
    }
}

void TTheMainForm::HelperFailed(const QString& why) {
    const bool wasRunning = running_;
    EndOfRun();
    if (wasRunning || !endRequested_) {
        ShowMessageBox(this, why.toStdString(), Texts::AppTitle, MB_ICONERROR);
    }
}

void TTheMainForm::EndOfRun() {
    running_ = false;
    ThePages->setCurrentIndex(0);
    if (helper_) {
        helper_->deleteLater();
        helper_ = nullptr;
    }
    if (closeAfterRun_) {
        QMetaObject::invokeMethod(this, "close", Qt::QueuedConnection);
    }
}

void TTheMainForm::RunSecureFormat(const VolumeIdentity& volume, const std::string& driveText) {
    running_ = true;
    stopRequested_ = false;
    runDriveText_ = driveText;
    const ScopeExit endOfRun([this] { EndOfRun(); });

    try {
        SecureFormat run(*this, *this, *this);
        runningFormat_ = &run;
        const ScopeExit notRunning([this] { runningFormat_ = nullptr; });
        const SecureFormatResult result = run.Run(volume, driveText, WipeSettings::FromOptions());
        if (result.stepsRun >= 2) {
            // What was wiped, for the record: offered on the start page with the log.
            lastReport_ = result.report;
            lastReportJson_.clear();
            cmdSaveReport->show();
            cmdSaveLog->show();
        }
    } catch (const std::exception& e) {
        // The run has shown its closing dialog already; what went wrong follows it.
        ShowMessageBox(this, e.what(), Texts::AppTitle, MB_ICONERROR);
    }
}

void TTheMainForm::EndJournalForExit() {
    if (runningFormat_) {
        runningFormat_->EndJournalForExit();
    }
}

void TTheMainForm::cmdSaveReportClick() {
    if ((!lastReport_ && lastReportJson_.empty()) || running_) {
        return;
    }
    char name[64];
    const std::time_t ended = lastReport_ ? lastReport_->ended : std::time(nullptr);
    std::strftime(name, sizeof name, "voidmark-report-%Y%m%d-%H%M%S.json", std::localtime(&ended));
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Save Erasure Report"), QDir::home().filePath(QString::fromUtf8(name)),
        QStringLiteral("JSON files (*.json)"));
    if (path.isEmpty()) {
        return;
    }
    // Saved by this process, as the user: the helper's report came as its JSON.
    const auto saved =
        lastReport_
            ? lastReport_->Save(path.toStdString())
            : OutputFile::Claim(path.toStdString()).and_then([this](const OutputFile& target) {
                  return target.Write(lastReportJson_);
              });
    if (!saved) {
        ShowMessageBox(this, "The erasure report was not saved: " + saved.error(), Texts::AppTitle,
                       MB_ICONERROR);
    }
}

void TTheMainForm::cmdSaveLogClick() {
    if (running_ || TheLog->document()->isEmpty()) {
        return;
    }
    char name[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(name, sizeof name, "voidmark-log-%Y%m%d-%H%M%S.txt", std::localtime(&now));
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Save Log"), QDir::home().filePath(QString::fromUtf8(name)),
        QStringLiteral("Text files (*.txt)"));
    if (path.isEmpty()) {
        return;
    }
    const std::string text = TheLog->toPlainText().toStdString() + "\n";
    // Like the report: a file the user names is claimed, never written through a link.
    const auto saved =
        OutputFile::Claim(path.toStdString()).and_then([&text](const OutputFile& target) {
            return target.Write(text);
        });
    if (!saved) {
        ShowMessageBox(this, "The log was not saved: " + saved.error(), Texts::AppTitle,
                       MB_ICONERROR);
    }
}

void TTheMainForm::NotifyIfInactive(const std::string& summary, const std::string& body) {
    if (Notify && !isActiveWindow()) {
        Notify(summary, body);
    }
}

void TTheMainForm::cmdStopClick() {
    if (cmdStop->text() == QString::fromUtf8(Texts::StopCaption)) {
        // The volume the run confirmed, whatever the picker shows now.
        const std::string drive =
            runDriveText_.empty() ? TheDrivesBox->GetDisplayText() : runDriveText_;
        if (ShowMessageBox(this, FormatText(Texts::StopConfirmation, {drive}),
                           Texts::StopConfirmationCaption,
                           MB_YESNOCANCEL | MB_ICONQUESTION | MB_DEFBUTTON3) == IDYES &&
            !stopRequested_) {
            stopRequested_ = true;
            if (helper_) {
                helper_->Stop(); // at once: the helper stops at its next block
            }
            // Said and drawn now: the wipe looks at the request only between its blocks.
            txtStatusText->setFont(ArialFont(-12));
            txtStatusText->setText(QString::fromUtf8(Texts::Stopping));
            cmdStop->setEnabled(false);
            repaint();
        }
        return;
    }
    ThePages->setCurrentIndex(0);
}

void TTheMainForm::cmdHelpClick() {
    ShowHelp(this, HelpContents);
}

void TTheMainForm::Action1Execute() {
    cmdHelpClick();
}

void TTheMainForm::cmdExitClick() {
    close();
}

void TTheMainForm::cmdChangeClick() {
    if (ChangeMethodDialog && !running_) {
        ChangeMethodDialog(*this);
        ShowWipeMethodName();
    }
}

void TTheMainForm::cmdOptionsClick() {
    if (OptionsDialog && !running_) {
        OptionsDialog(*this);
    }
}

void TTheMainForm::cmdAboutClick() {
    if (AboutDialog) {
        AboutDialog(*this);
    }
}

void TTheMainForm::closeEvent(QCloseEvent* event) {
    if (!running_) {
        event->accept();
        return;
    }
    // A run is never cut off: during the wipe a close is asked like Stop, and the window
    // closes once the run has cleaned up; between the steps it closes after the run.
    event->ignore();
    if (closeAfterRun_) {
        return;
    }
    if (ThePages->currentIndex() == 1 && cmdStop->text() == QString::fromUtf8(Texts::StopCaption)) {
        cmdStopClick();
        closeAfterRun_ = stopRequested_;
    } else {
        closeAfterRun_ = true;
    }
}

void TTheMainForm::RequestEnd() {
    endRequested_ = true;
    if (!running_) {
        // A dialog of the start page (the confirmation among them) answers Cancel.
        if (QWidget* dialog = QApplication::activeModalWidget()) {
            dialog->close();
        }
        close();
        return;
    }
    stopRequested_ = true;
    closeAfterRun_ = true;
    if (helper_) {
        helper_->Stop();
    }
    DismissDialogs();
}

void TTheMainForm::DismissDialogs() {
    if (!running_) {
        return;
    }
    // Closed as by its close box: a question gets its answer for that, a format step is
    // cancelled, the format dialog stops its zeros first.
    if (QWidget* dialog = QApplication::activeModalWidget()) {
        dialog->close();
    }
    QTimer::singleShot(50, this, [this] { DismissDialogs(); });
}

void TTheMainForm::keyPressEvent(QKeyEvent* event) {
    // Enter is the Format button's on the start page only: the hidden button of a running
    // page never starts a second run.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        ThePages->currentIndex() == 0 && !running_ && cmdFormat->isEnabled()) {
        cmdFormat->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

// --- The session's view -------------------------------------------------------------

void TTheMainForm::AddLogLine(const std::string& line) {
    TheLog->appendPlainText(QString::fromUtf8(line));
}

void TTheMainForm::AppendToLastLogLine(const std::string& text) {
    QTextCursor cursor(TheLog->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QString::fromUtf8(text));
    TheLog->ensureCursorVisible();
}

void TTheMainForm::ShowProgress(std::int64_t done, std::int64_t total, const std::string& stage) {
    const std::int64_t percent = total > 0 ? done * 100 / total : 0;
    const int value = static_cast<int>(std::clamp<std::int64_t>(percent, 0, 100));
    if (value != TheProgressBar->value()) {
        TheProgressBar->setValue(value);
    }
    if (stage != stageShown_) {
        // The pass (and part) on the gauge: "37%  pass 2 of 4 (check)".
        stageShown_ = stage;
        TheProgressBar->setFormat(stage.empty()
                                      ? QStringLiteral("%p%")
                                      : QStringLiteral("%p%  ") + QString::fromUtf8(stage));
    }
    // The figures a few times a second: text layout on every block would cost the wipe.
    const auto doneBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(done, 0));
    figures_.SetTotal(static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0)));
    const double now = figures_.Elapsed();
    if (now - figuresShownAt_ >= 0.25 || doneBytes >= figures_.Total()) {
        figuresShownAt_ = now;
        txtFigures->setText(QString::fromUtf8(figures_.Text(doneBytes)));
    }
}

void TTheMainForm::ShowNote(const std::string& text) {
    AddLogLine(text);
}

void TTheMainForm::ProcessPendingEvents() {
    QApplication::processEvents();
}

bool TTheMainForm::StopWanted() {
    return stopRequested_;
}

void TTheMainForm::ShowProblem(const std::string& text) {
    ShowMessageBox(this, text, Texts::AppTitle, MB_ICONERROR);
}

void TTheMainForm::ShowWipePage(const std::string& heading, const std::string& note) {
    cmdStop->setText(QString::fromUtf8(Texts::StopCaption));
    TheLog->clear();
    txtCurWipedDrive->setText(QString::fromUtf8(heading));
    txtCurWipedDrive->adjustSize();
    txtStatusText->setFont(ArialFont(-12));
    txtStatusText->setText(QString::fromUtf8(note));
    TheProgressBar->setValue(0);
    TheProgressBar->setFormat(QStringLiteral("%p%"));
    stageShown_.clear();
    txtFigures->clear();
    figures_.Start(0);
    figuresShownAt_ = -1;
    cmdStop->setEnabled(true);
    ThePages->setCurrentIndex(1);
    repaint();
}

void TTheMainForm::ShowWipeOutcome(const std::string& text, bool stopped,
                                   const std::string& detail) {
    if (!detail.empty()) {
        AddLogLine(detail);
    }
    txtStatusText->setFont(ArialFont(-12, true));
    txtStatusText->setText(QString::fromUtf8(text));
    if (!stopped) {
        TheProgressBar->setValue(100);
    }
    cmdStop->setText(QString::fromUtf8(Texts::DoneCaption));
    cmdStop->setEnabled(true);
}

void TTheMainForm::ShowClosing(bool success, const std::string& text) {
    ThePages->setCurrentIndex(0);
    // The first paragraph says which drive and how it ended.
    const std::string plain = PlainLines(text);
    NotifyIfInactive(success ? "Secure format complete" : "Secure format failed",
                     plain.substr(0, plain.find("\n\n")));
    if (!success) {
        TFormatFailedBox failed(this);
        failed.SetFailedText(QString::fromUtf8(PlainLines(text)));
        failed.exec();
        return;
    }
    ShowMessageBox(this, text, Texts::AppTitle, MB_ICONINFORMATION);
}

// --- Questions ------------------------------------------------------------------------

TErrorHandlingDecision TTheMainForm::AskIOError(const ErrorReport& report, bool& ignoreAll) {
    return TheSpaceEraserIOError(report, ignoreAll);
}

TErrorHandlingDecision TTheMainForm::AskCRCError(const ErrorReport& report, bool& ignoreAll) {
    return TheSpaceEraserCRCError(report, ignoreAll);
}

TErrorHandlingDecision TTheMainForm::TheSpaceEraserIOError(const ErrorReport& report,
                                                           bool& ignoreAll) {
    const std::vector<std::string> buttons(std::begin(Texts::IOErrorButtons),
                                           std::end(Texts::IOErrorButtons));
    // Retry is the default, Ignore the answer of a box closed without a button.
    const int index =
        ShowErrorBox(this, report.caption, report.action, report.errorMessage,
                     report.win32ErrorMessage, report.advice, true, buttons, 0, 1, ignoreAll);
    return static_cast<TErrorHandlingDecision>(std::clamp(index, 0, 3));
}

TErrorHandlingDecision TTheMainForm::TheSpaceEraserCRCError(const ErrorReport& report,
                                                            bool& ignoreAll) {
    const std::vector<std::string> buttons(std::begin(Texts::CRCErrorButtons),
                                           std::end(Texts::CRCErrorButtons));
    // Retry is the default, Abort the answer of a box closed without a button.
    const int index =
        ShowErrorBox(this, report.caption, report.action, report.errorMessage,
                     report.win32ErrorMessage, report.advice, true, buttons, 0, 2, ignoreAll);
    switch (index) {
    case 0:
        return ehRetry;
    case 1:
        return ehIgnore;
    default:
        return ehAbort;
    }
}

// --- Format steps ---------------------------------------------------------------------

FormatStepResult TTheMainForm::RunFormatStep(const FormatStepRequest& request) {
    if (!request.full) {
        // The wipe has ended and the last step waits for the user.
        NotifyIfInactive("STEP 3 waits", request.caption + ": the wipe has ended; the quick "
                                                           "format waits for you.");
    }
    TFormatBox box(this);
    box.Remote = helper_;
    box.Drive = request.volume.letter;
    if (!request.volume.mountPoint.empty()) {
        box.Volume = request.volume;
    }
    box.setWindowTitle(QString::fromUtf8(request.caption));
    box.SetStep(QString::fromUtf8(request.step));
    box.txtFormatAdvice->setText(QString::fromUtf8(PlainLines(request.advice)));
    box.cmdFormat->setText(QString::fromUtf8(request.button));
    lastFormatFull_.reset();
    if (box.exec() != QDialog::Accepted) {
        return tl::unexpected(CodedError{SHFMT_CANCEL, std::string()});
    }
    lastFormatFull_ = box.FormatFull;
    return FormatStepResultOf(box.FormatResult, box.ErrorText);
}
