/*
 * Finds the application's main window among the top-level widgets by its object name and moves a
 * dialog over it. CenterFormOver gets the main window's frame and the dialog's size relative to
 * the screen's origin, and the result is shifted back into global coordinates.
 */
#include "FormPlacement.h"

#include "settings/GlobalsAndOptions.h"

#include <QApplication>
#include <QScreen>
#include <QWidget>

QWidget* ApplicationMainWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String(MainFormObjectName)) {
            return widget;
        }
    }
    return nullptr;
}

void CenterOverMainWindow(QWidget* dialog) {
    QWidget* owner = ApplicationMainWindow();
    if (owner == nullptr || dialog == nullptr || owner == dialog) {
        return;
    }
    QScreen* screen = owner->screen();
    if (screen == nullptr) {
        return;
    }
    // Frame geometry: the window system places frames, and the rule works on whole windows.
    const QRect ownerFrame = owner->frameGeometry();
    const QRect screenArea = screen->geometry();
    // Made relative to the screen's origin, so a screen placed at 1920, 0 gives a window at 2000,
    // 100 the bounds 80, 100.
    const TFormBounds ownerBounds{ownerFrame.left() - screenArea.left(),
                                  ownerFrame.top() - screenArea.top(), ownerFrame.width(),
                                  ownerFrame.height()};
    TFormBounds form{0, 0, dialog->width(), dialog->height()};
    CenterFormOver(&ownerBounds, &form, screenArea.width(), screenArea.height());
    dialog->move(form.Left + screenArea.left(), form.Top + screenArea.top());
}
