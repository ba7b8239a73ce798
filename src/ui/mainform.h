// The program's main window: the start page with the drive picker and the wipe method, the
// progress page with its gauge, log and Stop button, and the banner on its left edge. Its
// Format command runs the secure format of the session; the window only shows what the
// session reports and answers its questions (error reports, format steps).
#pragma once

#include "session/ErasureReport.h"
#include "session/FormatStep.h"
#include "session/ProgressFigures.h"
#include "session/QuestionAsker.h"
#include "session/SecureFormat.h"

#include <QImage>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class HelperClient;
class QAction;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class TShExDriveComboBox;

class TTheMainForm : public QWidget,
                     public ISecureFormatView,
                     public IQuestionAsker,
                     public IFormatStep {
    Q_OBJECT
public:
    // parameters: the command line without the program name. Creating the window starts
    // the settings and the method catalogue (FormCreate).
    explicit TTheMainForm(std::vector<std::string> parameters, QWidget* parent = nullptr);
    // Saves the settings unless start-up failed, and frees them (FormDestroy).
    ~TTheMainForm() override;

    QWidget* VerticalText;
    QStackedWidget* ThePages;
    QWidget* pageStart;
    QWidget* pageProgress;
    QLabel* txtDescription;
    QLabel* Label1;
    TShExDriveComboBox* TheDrivesBox;
    QLabel* Label3;
    QLineEdit* txtWipeMethod;
    QPushButton* cmdChange;
    QPushButton* cmdExit;
    QPushButton* cmdAbout;
    QPushButton* cmdHelp;
    QPushButton* cmdOptions;
    QPushButton* cmdFormat;
    QPushButton* cmdStop;
    // Offers the erasure report of the last run; shown once a run has wiped.
    QPushButton* cmdSaveReport;
    // Offers the log of the last run (the progress page's); shown once a run has wiped.
    QPushButton* cmdSaveLog;
    QFrame* Panel1;
    QProgressBar* TheProgressBar;
    // Bytes done of the total, rate and time left under the gauge, as the terminal shows them.
    QLabel* txtFigures;
    QLabel* txtStatusText;
    QLabel* txtCurWipedDrive;
    QPlainTextEdit* TheLog;
    QAction* Action1;
    QLabel* Label2;

    bool StartupFailed = false;
    QImage BannerBitmap;

    // The dialogs of the Change, Options and About buttons. A button shows only while its
    // dialog is set (UpdateCommandButtons); Change and Options also need the settings.
    std::function<void(TTheMainForm& form)> ChangeMethodDialog;
    std::function<void(TTheMainForm& form)> OptionsDialog;
    std::function<void(TTheMainForm& form)> AboutDialog;
    // Tells the desktop what the user should learn while the window is not active (a run
    // ended, STEP 3 waits); a desktop notification by default.
    std::function<void(const std::string& summary, const std::string& body)> Notify;
    void UpdateCommandButtons();
    // Shows the name of the method the settings choose.
    void ShowWipeMethodName();

    // Whether a secure format is running (from the confirmation to the closing message, and
    // from the helper's start while it asks for authentication).
    bool Running() const { return running_; }
    // The privileged helper of the run, while one runs it (the window is not root).
    HelperClient* Helper() const { return helper_; }

    // Shown once when the window first comes up, before the command line runs (what the
    // start cleaned after an interrupted wipe); empty: nothing is shown.
    std::string StartupNotice;
    // The program is asked to end (a stop signal): a run stops as after a confirmed Stop,
    // each dialog it still opens is closed as if closed without a button, and the window
    // closes once the run has deleted its temporary files; without a run it closes now.
    void RequestEnd();
    // The program is about to exit without unwinding (its display is gone): ends the running
    // wipe's crash journal, so that the leftover recovery can delete the wipe's files.
    void EndJournalForExit();

    void FormActivate();
    void VerticalTextPaint();
    void cmdFormatClick();
    void cmdStopClick();
    void cmdHelpClick();
    void cmdExitClick();
    void cmdChangeClick();
    void cmdOptionsClick();
    void cmdAboutClick();
    void Action1Execute();

    // The session's view of the run.
    void AddLogLine(const std::string& line) override;
    void AppendToLastLogLine(const std::string& text) override;
    void ShowProgress(std::int64_t done, std::int64_t total, const std::string& stage) override;
    void ShowNote(const std::string& text) override;
    void ProcessPendingEvents() override;
    bool StopWanted() override;
    void ShowProblem(const std::string& text) override;
    void ShowWipePage(const std::string& heading, const std::string& note) override;
    void ShowWipeOutcome(const std::string& text, bool stopped, const std::string& detail) override;
    void ShowClosing(bool success, const std::string& text) override;

    // The error report dialog for the session's questions.
    TErrorHandlingDecision AskIOError(const ErrorReport& report, bool& ignoreAll) override;
    TErrorHandlingDecision AskCRCError(const ErrorReport& report, bool& ignoreAll) override;
    TErrorHandlingDecision TheSpaceEraserIOError(const ErrorReport& report, bool& ignoreAll);
    TErrorHandlingDecision TheSpaceEraserCRCError(const ErrorReport& report, bool& ignoreAll);

    // The format step dialog, which opens the format dialog.
    FormatStepResult RunFormatStep(const FormatStepRequest& request) override;
    std::optional<bool> LastFormatFull() const override { return lastFormatFull_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void FormCreate();
    void ProcessCommandLine();
    void RunSecureFormat(const VolumeIdentity& volume, const std::string& driveText);
    // The drive's confirmation, then the run (here, or in the helper when it is ready).
    void ConfirmAndRun(char letter);
    // Through the privileged helper: started (and authorised) before the confirmation, so a
    // refused authentication is said before any warning; driven by its output from then on.
    void LaunchHelper(char letter);
    void RunInHelper(const VolumeIdentity& volume, const std::string& driveText);
    void HelperFinished();
    void HelperFailed(const QString& why);
    // The end of a run on the start page: the page, the report, a close asked for meanwhile.
    void EndOfRun();
    // While the end is requested and a run goes on: closes the dialog that is open.
    void DismissDialogs();
    // Asks where to put the last run's erasure report and writes it there.
    void cmdSaveReportClick();
    // Asks where to put the last run's log and writes it there.
    void cmdSaveLogClick();
    // Notify, when the window is not the one the user works in.
    void NotifyIfInactive(const std::string& summary, const std::string& body);

    std::vector<std::string> parameters_;
    bool activated_ = false;
    bool running_ = false;
    SecureFormat* runningFormat_ = nullptr; // during a run
    std::optional<ErasureReport> lastReport_;
    // The erasure report of the last run in the helper, as it sent it (JSON).
    std::string lastReportJson_;
    HelperClient* helper_ = nullptr; // of the running run
    bool stopRequested_ = false;
    bool closeAfterRun_ = false;
    bool endRequested_ = false;
    // The display name of the volume the running secure format confirmed.
    std::string runDriveText_;
    std::optional<bool> lastFormatFull_; // of the last format step
    ProgressFigures figures_;            // of the running wipe
    double figuresShownAt_ = -1;         // figures_.Elapsed() when the figures were set
    std::string stageShown_;
};
