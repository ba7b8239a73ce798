// The desktop program from the start of its window to its end, once the application
// object exists: cleans what an interrupted wipe left (the notice of it shown before the
// command line runs), shows the main window and runs until it closes. It also ends a run
// cleanly when the program must end: SIGTERM, SIGHUP and SIGINT stop the run as a
// confirmed Stop does and close the window once the temporary files are deleted; when the
// display goes away the toolkit ends the process from inside its event processing, and
// what the running wipe recorded in its journal is cleaned on the way out.
#pragma once

#include <string>
#include <vector>

class DesktopProgram {
public:
    // parameters: the command line without the program name (and without Qt's own
    // options). Returns the exit code of the application's event loop.
    static int Run(std::vector<std::string> parameters);
};
