// Where the dialogs appear: centred over the application's main window, pulled onto the
// screen. The main window is the top-level widget named TheMainForm; without one a dialog
// keeps the place the window system gives it.
#pragma once

class QWidget;

inline constexpr const char* MainFormObjectName = "TheMainForm";

QWidget* ApplicationMainWindow();
void CenterOverMainWindow(QWidget* dialog);
