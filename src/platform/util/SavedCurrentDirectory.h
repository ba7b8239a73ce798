// The process's current directory, held by handle for a scope and restored when the scope
// ends - also when it cannot be named (deleted, or deeper than a path buffer), where a
// restore by name would fail and leave the process wherever the scope moved it. A call
// that changes directory to test a drive must never stay inside it: that keeps the volume
// busy for a format.
#pragma once

#include "platform/util/UniqueFd.h"

class SavedCurrentDirectory {
public:
    SavedCurrentDirectory();
    // Back to the saved directory; when it could not be held, to "/" (never the place the
    // scope moved to).
    ~SavedCurrentDirectory();
    SavedCurrentDirectory(const SavedCurrentDirectory&) = delete;
    SavedCurrentDirectory& operator=(const SavedCurrentDirectory&) = delete;

private:
    UniqueFd directory_;
};
