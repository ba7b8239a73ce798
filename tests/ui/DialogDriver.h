// Drives the real dialogs of a test: each step acts on the next new modal dialog that opens
// (or, for a poll step, on the window while no new dialog is open) from a timer, so a
// dialog's exec() runs as it does for a user. Actions run from the event loop, not from
// the timer, so a dialog an action opens does not stop the timer. A dialog no step expects is
// rejected and recorded, and every dialog is rejected after the deadline: exec() never
// hangs a test.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <vector>

class QAbstractButton;

class DialogDriver {
public:
    explicit DialogDriver(int deadlineMs = 120000);
    ~DialogDriver();

    // The next modal dialog that opens: action(dialog).
    DialogDriver& OnDialog(std::function<void(QWidget* dialog)> action);
    // The open dialog, seen before, once ready(dialog) holds (a dialog that a step opened
    // a message box from, when that box is closed).
    DialogDriver& OnDialogAgain(std::function<bool(QWidget* dialog)> ready,
                                std::function<void(QWidget* dialog)> action);
    // While no unhandled dialog is open: when ready() is true, action() once.
    DialogDriver& When(std::function<bool()> ready, std::function<void()> action);

    // What every dialog looked like when it opened: its class, title and texts.
    QStringList Seen() const { return seen_; }
    QStringList Unexpected() const { return unexpected_; }
    bool Done() const { return steps_.empty(); }
    bool TimedOut() const { return timedOut_; }

    // Helpers for actions. Click later, from the event loop.
    static void Click(QAbstractButton* button);
    // The message box's button with this standard role (QMessageBox::Ok ...).
    static void ClickMessageBox(QWidget* dialog, int standardButton);
    static QString MessageText(QWidget* dialog);

private:
    struct Step {
        std::function<void(QWidget*)> onDialog;
        std::function<bool()> ready;
        std::function<void()> action;
    };
    void Tick();
    static QString Describe(QWidget* dialog);

    QTimer timer_;
    std::deque<Step> steps_;
    std::vector<QPointer<QWidget>> handled_;
    QStringList seen_, unexpected_;
    int elapsed_ = 0;
    int deadline_;
    bool timedOut_ = false;
};

// Processes events until done() or the time is up; returns done().
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 60000);
