// The main window's commands that open the dialogs: Change (wipe methods), Options and
// About. Each dialog is made for one use, owned by the main window, shown modally and
// freed, also when an exception passes.
#pragma once

#include <QString>

#include <functional>

class QWidget;

// Shows the wipe methods dialog; then, whatever its result, showMethodName gets the name of
// the catalogue's method at WipeMethodIndexOption and focusAfter (the Format button) the
// focus.
void cmdChangeClick(QWidget* mainWindow, const std::function<void(const QString&)>& showMethodName,
                    QWidget* focusAfter);
void cmdOptionsClick(QWidget* mainWindow);
void cmdAboutClick(QWidget* mainWindow);

// The name of the catalogue's method at WipeMethodIndexOption; empty when there is none.
QString ChosenMethodName();
