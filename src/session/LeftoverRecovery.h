// Cleans what wipes that did not end (killed, a power cut) left behind, from their crash
// journals: gives the volume its reserves back and deletes the temporary files that are
// still the wipe's own (same inode, a regular file in the volume's root folder), and
// nothing else. A journal whose volume is not mounted is kept for a later start. Both front
// ends run it at every start; `voidmark-cli recover` runs it on demand.
#pragma once

#include <string>
#include <vector>

class LeftoverRecovery {
public:
    // Cleans every leftover it can; returns one line per thing done or left for the user.
    static std::vector<std::string> Run();
    // For a process that must end in the middle of a wipe without unwinding it (the
    // display went away and the toolkit exits from inside its event processing): gives up
    // the running wipe's journal and cleans what it recorded, as the next start would.
    // Nothing when no wipe is running.
    static std::vector<std::string> CleanUpRunningWipe();
};
