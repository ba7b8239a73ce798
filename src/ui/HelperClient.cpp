#include "HelperClient.h"

#include "platform/volume/ShellFormat.h"
#include "platform/volume/VolumeFormatter.h"
#include "session/SessionTexts.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>

#include <variant>

using namespace helper;

namespace {

// pkexec's exit codes when it did not run the program: the user dismissed the
// authentication dialog, or was not authorised.
constexpr int LauncherNotAuthorised = 126;
constexpr int LauncherAuthFailed = 127;

QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

HelperClient::HelperClient(ISecureFormatView& view, IQuestionAsker& asker, IFormatStep& steps,
                           QObject* parent)
    : QObject(parent), view_(view), asker_(asker), steps_(steps) {}

HelperClient::~HelperClient() {
    if (!process_ || process_->state() == QProcess::NotRunning) {
        return;
    }
    disconnect(process_, nullptr, this, nullptr);
    // The end of its input is Stop: the helper stops the step and deletes its files. It is
    // never killed (that would leave the files to the next start); waiting drains its
    // output so it cannot block on a full pipe.
    process_->closeWriteChannel();
    if (!process_->waitForFinished(30000)) {
        // Still cleaning up (a slow disk): let it finish after this process is gone. Without
        // an owner the process object is never destroyed, so nothing kills the helper.
        process_->setParent(nullptr);
        process_ = nullptr;
    }
}

bool HelperClient::Needed() {
    // A test may ask for the helper also when the window runs as root.
    return !VolumeFormatter::RunningAsRoot() ||
           qEnvironmentVariableIsSet("VOIDMARK_HELPER_LAUNCHER");
}

QStringList HelperClient::LauncherCommand() {
    if (qEnvironmentVariableIsSet("VOIDMARK_HELPER_LAUNCHER")) {
        return qEnvironmentVariable("VOIDMARK_HELPER_LAUNCHER").split(' ', Qt::SkipEmptyParts);
    }
    return {QStringLiteral("pkexec")};
}

QString HelperClient::HelperPath() {
    if (const QString path = qEnvironmentVariable("VOIDMARK_HELPER"); !path.isEmpty()) {
        return path;
    }
    const QString installed = QStringLiteral(VOIDMARK_HELPER_INSTALLED);
    if (QFileInfo(installed).isExecutable()) {
        return installed;
    }
    // A program run from its build folder has the helper beside it.
    return QCoreApplication::applicationDirPath() + QStringLiteral("/voidmark-helper");
}

bool HelperClient::Active() const {
    return process_ && process_->state() != QProcess::NotRunning && !failed_ && !end_;
}

void HelperClient::Launch() {
    QStringList command = LauncherCommand();
    command << HelperPath();
    program_ = command.takeFirst();
    process_ = new QProcess(this);
    // The helper's messages for people go to the window's standard error.
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(process_, &QProcess::readyReadStandardOutput, this, &HelperClient::ReadOutput);
    connect(process_, &QProcess::finished, this, &HelperClient::Ended);
    connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            Fail(FromUtf8(FormatText(Texts::NoLauncher, {program_.toStdString(),
                                                         process_->errorString().toStdString()})));
        }
    });
    process_->start(program_, command);
}

void HelperClient::Send(const ToHelper& message) {
    if (!process_ || process_->state() != QProcess::Running) {
        return;
    }
    const std::string line = HelperProtocol::Encode(message) + '\n';
    process_->write(line.data(), static_cast<qint64>(line.size()));
}

void HelperClient::Start(const helper::Start& start) {
    started_ = true;
    Send(start);
}

void HelperClient::Stop() {
    if (!started_) {
        Quit();
        return;
    }
    Send(helper::Stop{});
}

void HelperClient::Quit() {
    quit_ = true;
    if (process_) {
        process_->closeWriteChannel();
    }
}

void HelperClient::Format(const FormatRun& run) {
    formatting_ = true;
    Send(run);
}

void HelperClient::StopFormat() {
    if (formatting_) {
        Send(FormatStop{});
    }
}

void HelperClient::Fail(const QString& why) {
    if (failed_ || end_) {
        return;
    }
    failed_ = true;
    if (formatting_) {
        formatting_ = false;
        lastFormat_ = helper::FormatDone{};
        lastFormat_.result = SHFMT_ERROR;
        lastFormat_.errorText = why.toStdString();
        emit FormatDone();
    }
    if (process_) {
        process_->closeWriteChannel();
    }
    emit Failed(why);
}

void HelperClient::Ended(int exitCode, QProcess::ExitStatus status) {
    if (end_ || failed_) {
        return;
    }
    if (quit_ && !started_) {
        emit Finished();
        return;
    }
    if (!helloSeen_ && status == QProcess::NormalExit &&
        (exitCode == LauncherNotAuthorised || exitCode == LauncherAuthFailed)) {
        Fail(QString::fromUtf8(Texts::AuthenticationRefused));
        return;
    }
    const std::string how = status == QProcess::NormalExit ? "exit code " + std::to_string(exitCode)
                                                           : std::string("it was killed");
    Fail(FromUtf8(FormatText(Texts::HelperFailed, {how})));
}

void HelperClient::ReadOutput() {
    QPointer<HelperClient> self(this);
    buffer_ += process_->readAllStandardOutput();
    // A modal dialog opened for one line reads the next lines in its own loop: each line is
    // taken off the buffer before it is handled, so every line is handled once, in order.
    while (self && !failed_) {
        const qsizetype newline = buffer_.indexOf('\n');
        if (newline < 0) {
            if (static_cast<std::size_t>(buffer_.size()) > MaxLineToWindow) {
                Fail(FromUtf8(FormatText(Texts::HelperFailed, {"it sent a line too long"})));
            }
            return;
        }
        const QByteArray line = buffer_.left(newline);
        buffer_.remove(0, newline + 1);
        const auto message =
            HelperProtocol::DecodeToWindow(std::string_view(line.constData(), line.size()));
        if (!message) {
            Fail(FromUtf8(FormatText(Texts::HelperFailed,
                                     {"it sent a line that cannot be read: " + message.error()})));
            return;
        }
        Dispatch(*message);
    }
}

void HelperClient::Dispatch(const ToWindow& message) {
    std::visit(
        [this](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Hello>) {
                if (m.protocol != ProtocolVersion) {
                    Fail(
                        FromUtf8(FormatText(Texts::HelperFailed,
                                            {"it speaks protocol " + std::to_string(m.protocol) +
                                             ", this window " + std::to_string(ProtocolVersion)})));
                    return;
                }
                helloSeen_ = true;
                emit Ready();
            } else if constexpr (std::is_same_v<T, LogLine>) {
                switch (m.kind) {
                case LineKind::Log:
                    view_.AddLogLine(m.text);
                    break;
                case LineKind::Checking:
                    view_.AddCheckingLine(m.text);
                    break;
                case LineKind::Append:
                    view_.AppendToLastLogLine(m.text);
                    break;
                case LineKind::Note:
                    view_.ShowNote(m.text);
                    break;
                }
            } else if constexpr (std::is_same_v<T, Progress>) {
                view_.ShowProgress(m.done, m.total, m.stage);
            } else if constexpr (std::is_same_v<T, Problem>) {
                view_.ShowProblem(m.text);
                Send(Ack{});
            } else if constexpr (std::is_same_v<T, WipePage>) {
                view_.ShowWipePage(m.heading, m.note);
            } else if constexpr (std::is_same_v<T, WipeOutcomeShown>) {
                view_.ShowWipeOutcome(m.text, m.stopped, m.detail);
            } else if constexpr (std::is_same_v<T, Closing>) {
                view_.ShowClosing(m.success, m.text);
                Send(Ack{});
            } else if constexpr (std::is_same_v<T, Question>) {
                bool ignoreAll = false;
                const TErrorHandlingDecision decision =
                    m.crc ? asker_.AskCRCError(m.report, ignoreAll)
                          : asker_.AskIOError(m.report, ignoreAll);
                Send(Answer{decision, ignoreAll});
            } else if constexpr (std::is_same_v<T, FormatStepShown>) {
                inspection_ = m.inspection;
                const FormatStepResult result = steps_.RunFormatStep(m.request);
                // A step closed without a format is a cancel; the helper keeps what it
                // formatted as the step's result.
                Send(FormatStepEnd{result || result.error().code != SHFMT_CANCEL ||
                                   !result.error().text.empty()});
            } else if constexpr (std::is_same_v<T, helper::FormatProgress>) {
                emit FormatProgress(m.done, m.total);
            } else if constexpr (std::is_same_v<T, helper::FormatStageShown>) {
                emit FormatStage(static_cast<int>(m.stage));
            } else if constexpr (std::is_same_v<T, helper::FormatDone>) {
                formatting_ = false;
                lastFormat_ = m;
                inspection_ = m.inspection;
                emit FormatDone();
            } else if constexpr (std::is_same_v<T, End>) {
                end_ = m;
                emit Finished();
            } else if constexpr (std::is_same_v<T, ProtocolError>) {
                // A line of ours the helper refused (it did nothing for it): the two ends no
                // longer agree on where the run is, so it ends here; the helper stops.
                Fail(FromUtf8(FormatText(Texts::HelperFailed, {"it refused a line of the "
                                                               "window: " +
                                                               m.text})));
            }
        },
        message);
}
