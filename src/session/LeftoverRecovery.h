// Cleans what wipes that did not end (killed, a power cut) left behind, from their crash
// journals: gives the volume its reserves back and deletes the temporary files that are
// still the wipe's own (same inode and creation time, a regular file in the volume's root
// folder), and nothing else. A journal is only believed when it is the user's own and names
// nothing but this program's temporary files and reserves no larger than the file system's
// default. A record is kept until that very volume (same device, same UUID, the same file
// system behind that UUID by its mark where the record has one, mounted at the folder
// recorded) shows the file deleted or gone; a volume that only carries its UUID is another
// one and leaves the record waiting. Both front ends run it at every start; `voidmark-cli
// recover` runs it on demand.
#pragma once

#include <string>
#include <vector>

class LeftoverRecovery {
public:
    enum class Mode {
        AtStart,  // a program starts: a volume that is not mounted is mentioned once
        OnDemand, // the user asks: everything still waiting is listed
    };
    // Cleans every leftover it can; returns one line per thing done or left for the user.
    static std::vector<std::string> Run(Mode mode);
    // Drops the journals still waiting for the volume last mounted at which (a mount
    // point) or with the file-system UUID which, leaving their files to the user; one
    // line per journal dropped, none when no journal names it.
    static std::vector<std::string> Forget(const std::string& which);
};
