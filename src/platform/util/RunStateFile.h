// A file that a run keeps in the program's state dir while it lasts (the crash journal),
// beside a lock file the running process holds. A file whose lock can be taken belongs to a
// run that is gone: FindLeftovers hands those out, locked, for the next start to clean.
// What such a file says is acted on with the user's rights, so the state folder and the
// file are only believed while they belong to the effective user and nobody else may write
// them; every access goes through the folder opened once (no symbolic link followed).
#pragma once

#include "platform/util/UniqueFd.h"

#include <string>
#include <tl/expected.hpp>
#include <vector>

class RunStateFile {
public:
    RunStateFile() = default;
    RunStateFile(RunStateFile&&) = default;
    RunStateFile& operator=(RunStateFile&&) = default;

    // Makes the state dir when needed, takes a fresh lock and writes text (crash-safe) as
    // this run's file, named "run-<pid>-<random><suffix>". Why not when the state dir cannot
    // be written or is not the user's own; nothing is left behind then.
    tl::expected<void, std::string> Create(const std::string& suffix, const std::string& text);
    // Whether the lock is held.
    bool Locked() const { return lock_.Valid(); }
    const std::string& Path() const { return path_; }

    // Replaces the text, crash-safe; why not when it cannot be written (the old text stays).
    tl::expected<void, std::string> Write(const std::string& text);
    // Deletes the file and its lock file; true when the file is gone. The lock stays held
    // until Release or the end of the object.
    bool Remove();
    // Lets the lock go and forgets the file, which stays for the next start.
    void Release();

    struct Leftover;
    // The files ending in suffix whose runs are gone, each with its lock taken, in name
    // order. A file without a lock file is taken too (a run that ended between removing
    // both, or a file left by hand); one that vanishes while it is read is left out. When
    // the state folder cannot be believed, none is read and folderProblem says why.
    static std::vector<Leftover> FindLeftovers(const std::string& suffix,
                                               std::string& folderProblem);

private:
    UniqueFd folder_; // the state folder
    std::string name_;
    std::string lockName_;
    std::string path_; // for messages
    UniqueFd lock_;
};

struct RunStateFile::Leftover {
    RunStateFile file; // locked
    std::string text;  // as read; not the whole file when it could not be read
    // Why the file cannot be believed ("it belongs to another user (uid 65534)"); empty
    // when it can. Its text is not read then.
    std::string distrust;
};
