/*
 * Carries out the DialogDriver steps from a timer that ticks every 10 ms. On each tick, Tick looks
 * at the active modal widget. A dialog not seen before goes to the front OnDialog step, or is
 * rejected as unexpected. With no new dialog, the front poll step runs once its condition holds.
 * Steps run strictly in the order they were added, and every action is queued to the event loop
 * rather than run inside the tick. WaitUntil pumps events for tests that wait for a result with no
 * dialog.
 */
#include "DialogDriver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

#include <algorithm>

namespace {
constexpr int TickMs = 10;
}

// The timer starts at construction, so dialogs are watched from the moment the driver exists. The
// deadline is counted in ticks, each added as 10 ms whatever time really passed.
DialogDriver::DialogDriver(int deadlineMs) : deadline_(deadlineMs) {
    timer_.setInterval(TickMs);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    timer_.start();
}

DialogDriver::~DialogDriver() {
    timer_.stop();
}

DialogDriver& DialogDriver::OnDialog(std::function<void(QWidget*)> action) {
    // An OnDialog step leaves ready and action empty; Tick tells the two kinds of step apart by
    // onDialog.
    steps_.push_back({std::move(action), nullptr, nullptr});
    return *this;
}

DialogDriver& DialogDriver::OnDialogAgain(std::function<bool(QWidget*)> ready,
                                          std::function<void(QWidget*)> action) {
    // Becomes a poll step. It only runs on ticks with no new dialog, so the modal it checks has
    // already been handled.
    return When(
        [ready] {
            QWidget* modal = QApplication::activeModalWidget();
            return modal && ready(modal);
        },
        [action] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                action(modal);
            }
        });
}

DialogDriver& DialogDriver::When(std::function<bool()> ready, std::function<void()> action) {
    steps_.push_back({nullptr, std::move(ready), std::move(action)});
    return *this;
}

void DialogDriver::Click(QAbstractButton* button) {
    // Queued, so the click, and any exec() it starts, runs after the current action has returned.
    QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
}

// If the widget is not a message box, or the box has no such button, it is rejected instead, so
// the dialog still closes.
void DialogDriver::ClickMessageBox(QWidget* dialog, int standardButton) {
    auto* box = qobject_cast<QMessageBox*>(dialog);
    if (!box) {
        QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
        return;
    }
    if (QAbstractButton* button =
            box->button(static_cast<QMessageBox::StandardButton>(standardButton))) {
        Click(button);
    } else {
        QMetaObject::invokeMethod(box, "reject", Qt::QueuedConnection);
    }
}

QString DialogDriver::MessageText(QWidget* dialog) {
    auto* box = qobject_cast<QMessageBox*>(dialog);
    return box ? box->text() : QString();
}

QString DialogDriver::Describe(QWidget* dialog) {
    QString text =
        QString::fromLatin1(dialog->metaObject()->className()) + "|" + dialog->windowTitle();
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
        text += "|" + box->text();
    }
    return text;
}

void DialogDriver::Tick() {
    elapsed_ += TickMs;
    QWidget* modal = QApplication::activeModalWidget();
    // Past the deadline, all steps are dropped and the active modal is rejected on every tick, so
    // nested exec() loops close one per tick. Done() is then true as well, so callers check
    // TimedOut.
    if (elapsed_ > deadline_) {
        timedOut_ = true;
        steps_.clear();
        if (modal) {
            QMetaObject::invokeMethod(modal, "reject", Qt::QueuedConnection);
        }
        return;
    }
    // handled_ holds QPointers. A deleted dialog's entry becomes null, so a new dialog made at the
    // same address still counts as new.
    const bool fresh =
        modal && std::find(handled_.begin(), handled_.end(), modal) == handled_.end();
    if (fresh) {
        handled_.emplace_back(modal);
        seen_ << Describe(modal);
        // The front step is kept when it is a poll step, so the unexpected dialog does not use it
        // up.
        if (steps_.empty() || !steps_.front().onDialog) {
            unexpected_ << Describe(modal);
            QMetaObject::invokeMethod(modal, "reject", Qt::QueuedConnection);
            return;
        }
        // From the event loop, so a dialog the action opens runs outside this timer.
        auto action = std::move(steps_.front().onDialog);
        steps_.pop_front();
        // If the dialog is gone before the queued call runs, the action is skipped.
        QPointer<QWidget> target(modal);
        QMetaObject::invokeMethod(
            qApp,
            [action, target] {
                if (target) {
                    action(target);
                }
            },
            Qt::QueuedConnection);
        return;
    }
    // ready() is asked again on every tick until it holds; its action then runs once, from the
    // event loop.
    if (!steps_.empty() && steps_.front().ready && steps_.front().ready()) {
        auto action = std::move(steps_.front().action);
        steps_.pop_front();
        QMetaObject::invokeMethod(qApp, action, Qt::QueuedConnection);
    }
}

// Each round handles events for up to 20 ms, then sleeps 2 ms. done() is asked once more at the
// end, so a condition met as time runs out still counts.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired()) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return done();
}
