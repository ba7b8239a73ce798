// Drives a modal dialog from inside its exec(): once QApplication::activeModalWidget() is
// the expected kind of window, the action runs on it. A dialog still open when the deadline
// passes is rejected (and the test fails), so exec() can never hang a test. The polling
// timer belongs to the test: it lives as long as the handle WhenModal returns.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace dialogs_test {

// Runs action(modal) on the first modal widget that is a T. Call before exec() and keep
// the handle until exec() has returned.
template <typename T = QDialog>
[[nodiscard]] std::unique_ptr<QTimer> WhenModal(std::function<void(T*)> action,
                                                int timeoutMs = 5000) {
    struct State {
        int elapsed = 0;
        bool acted = false;
    };
    auto state = std::make_shared<State>();
    auto timer = std::make_unique<QTimer>();
    QTimer* poll = timer.get();
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, action, state, timeoutMs] {
        state->elapsed += 10;
        QWidget* modal = QApplication::activeModalWidget();
        if (!state->acted) {
            if (auto* dialog = qobject_cast<T*>(modal)) {
                state->acted = true;
                action(dialog);
                return;
            }
        }
        if (state->elapsed < timeoutMs) {
            if (state->acted && modal == nullptr) {
                poll->stop();
            }
            return;
        }
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            ADD_FAILURE() << "a modal dialog was still open at the deadline: "
                          << dialog->objectName().toStdString();
            dialog->reject();
            return;
        }
        if (!state->acted) {
            ADD_FAILURE() << "no modal dialog of the expected kind appeared";
        }
        poll->stop();
    });
    poll->start();
    return timer;
}

// Clicks the button, or rejects the dialog (and fails the test) when there is none.
inline void ClickOrReject(QDialog* dialog, QPushButton* button) {
    if (button == nullptr) {
        ADD_FAILURE() << "button missing in " << dialog->objectName().toStdString();
        dialog->reject();
        return;
    }
    button->click();
}

} // namespace dialogs_test
