// The one way the program replaces a file of its own (journals, run state, the drive-letter
// record, the registry's hives, reports) so that a crash leaves the old file or the new one
// whole, never a part: a sibling is created exclusively in the folder held open, written
// in full and flushed, renamed over the name, and then the folder is flushed.
//
// Siblings are named "NAME.tmp.XXXXXX"; RemoveStaleReplacements clears those of a writer
// that died. Writes, flushes and renames go through the calls given: the real ones unless
// a caller hands in the seam (the registry does, so that its tests can fail them).
#pragma once

#include "platform/util/SystemCalls.h"
#include "platform/util/UniqueFd.h"

#include <string>
#include <string_view>
#include <sys/types.h>
#include <tl/expected.hpp>

// What failed ("cannot create", "cannot write", "cannot flush", "cannot replace",
// "cannot flush the folder of") and the errno value it failed with.
struct FileError {
    const char* what = "";
    int code = 0;
    // Only the folder's flush failed: the new file is at the name already.
    bool inPlace = false;
    // "WHAT NAME: the system's text".
    std::string Text(const std::string& name) const;
};

class FileReplacement {
public:
    // Writes text, with exactly mode, into a fresh sibling of name in folder and flushes
    // it. Nothing at the name is opened or followed.
    static tl::expected<FileReplacement, FileError>
    Prepare(int folder, const std::string& name, std::string_view text, mode_t mode,
            ISystemCalls& calls = DirectSystemCalls());
    FileReplacement(FileReplacement&& other) noexcept;
    FileReplacement& operator=(FileReplacement&&) = delete;
    // Removes the sibling unless it was committed.
    ~FileReplacement();

    // Puts the new file in place of name, whatever stands there now.
    tl::expected<void, FileError> Commit();
    // Puts the new file at name only if the name is free (EEXIST if it is not). Where the
    // file system has no no-replace rename the name is taken as free: callers check it just
    // before.
    tl::expected<void, FileError> CommitIfFree();
    // The new file, open for writing; after a commit it is the file at the name.
    UniqueFd TakeFile() { return std::move(file_); }

private:
    FileReplacement(ISystemCalls& calls, int folder, std::string name, std::string temp,
                    UniqueFd file);
    tl::expected<void, FileError> Rename(unsigned flags);

    ISystemCalls* calls_;
    int folder_;
    std::string name_;
    std::string temp_; // empty once committed
    UniqueFd file_;
};

// Replaces name in folder with text: Prepare and Commit. Errors read "WHAT NAME: why".
tl::expected<void, std::string> ReplaceFileAt(int folder, const std::string& name,
                                              std::string_view text, mode_t mode = 0600);
// Removes the siblings of name that a writer left when it died. Only for callers that hold
// the name's lock: another live writer's sibling would go too.
void RemoveStaleReplacements(int folder, const std::string& name);

// Reads all of fd, resuming after EINTR: the bytes, or an errno value (EFBIG when there
// are more than limit bytes).
tl::expected<std::string, int> ReadAll(int fd, std::size_t limit,
                                       ISystemCalls& calls = DirectSystemCalls());
// Writes all of data to fd through the seam, resuming short writes and EINTR: nothing,
// or an errno value (ENOSPC for a write that takes nothing and gives no reason).
tl::expected<void, int> WriteAll(int fd, std::string_view data,
                                 ISystemCalls& calls = DirectSystemCalls());
