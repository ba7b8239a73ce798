// The window's side of voidmark-helper: starts it through the launcher (pkexec, which asks
// for administrator authentication), sends the start request, and turns the helper's lines
// into calls of the window's view, question asker and format step, answering over the same
// protocol. It is driven by the helper's output (signals), so the window's thread never
// blocks; Stop goes out at once. The window going away closes the helper's input, which the
// helper takes as Stop.
#pragma once

#include "session/FormatStep.h"
#include "session/HelperProtocol.h"
#include "session/QuestionAsker.h"
#include "session/SecureFormat.h"

#include <QObject>
#include <QProcess>
#include <QString>

#include <optional>
#include <string>

class HelperClient : public QObject {
    Q_OBJECT
public:
    HelperClient(ISecureFormatView& view, IQuestionAsker& asker, IFormatStep& steps,
                 QObject* parent = nullptr);
    // A helper still running gets the end of its input and is let finish on its own.
    ~HelperClient() override;

    // Whether the window must work through the helper: it does not run as root.
    static bool Needed();
    // The launcher's command ($VOIDMARK_HELPER_LAUNCHER, split at spaces; set and empty: the
    // helper runs directly) and the helper ($VOIDMARK_HELPER, else the installed one, else the
    // one beside this program).
    static QStringList LauncherCommand();
    static QString HelperPath();

    // Starts the helper; authentication happens now. Ready() or Failed() follows.
    void Launch();
    // After Ready(): the run. Finished() follows (or Failed()).
    void Start(const helper::Start& start);
    // The run should stop (the user confirmed Stop, or the window ends); before the start,
    // Quit().
    void Stop();
    // Ends a helper that was launched but will get no start (the confirmation was refused,
    // the window ends): Finished() follows, with no result.
    void Quit();
    bool Active() const;

    // The format dialog's side while a format step is shown.
    const helper::FormatInspection& Inspection() const { return inspection_; }
    void Format(const helper::FormatRun& run);
    void StopFormat();
    const helper::FormatDone& LastFormat() const { return lastFormat_; }
    // Whether a format the dialog started is running in the helper.
    bool Formatting() const { return formatting_; }

    // The end of the run, once Finished() came.
    const std::optional<helper::End>& Result() const { return end_; }

signals:
    void Ready();
    // The helper could not be started, authentication was refused, or it ended without
    // finishing the run; why is for the user.
    void Failed(const QString& why);
    void FormatProgress(quint64 done, quint64 total);
    // The helper's format entered a stage (a VolumeFormatter::Stage).
    void FormatStage(int stage);
    void FormatDone();
    void Finished();

private:
    void ReadOutput();
    void Dispatch(const helper::ToWindow& message);
    void Send(const helper::ToHelper& message);
    void Ended(int exitCode, QProcess::ExitStatus status);
    void Fail(const QString& why);

    ISecureFormatView& view_;
    IQuestionAsker& asker_;
    IFormatStep& steps_;
    QProcess* process_ = nullptr;
    QByteArray buffer_;
    bool discarding_ = false;
    bool helloSeen_ = false;
    bool failed_ = false;
    bool started_ = false; // the start request went out
    bool quit_ = false;    // ended by Quit(): its exit is no failure
    bool formatting_ = false;
    helper::FormatInspection inspection_;
    helper::FormatDone lastFormat_;
    std::optional<helper::End> end_;
    QString program_;
};
