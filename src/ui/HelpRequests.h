// Where the windows send a request for help: the contents (F1 on the main window, Help) or
// a topic (4020 from the error report, 1061 from the format-failed dialog). The help viewer
// installs the handler; without one a request opens nothing.
#pragma once

#include <functional>

class QWidget;

constexpr int HelpContents = 0;

using THelpHandler = std::function<void(QWidget* from, int topic)>;

// Installs the handler; an empty function removes it.
void SetHelpHandler(THelpHandler handler);
// Whether a handler is installed, so a window can leave out help it cannot give.
bool HelpAvailable();
// Passes the request to the handler; false when there is none.
bool ShowHelp(QWidget* from, int topic);
