// A file the user names for the program to write at the end of a long run (the erasure
// report). It is checked when it is named, so a target that cannot or must not be written
// is refused before the run changes anything, and it is written at the end through the
// folder opened then, so a path swapped in the meantime cannot send it elsewhere. Only a
// regular file is ever written: a new one, or one of the caller's own, replaced
// crash-safely; a device, a FIFO or a folder standing at the name is never replaced.
#pragma once

#include "platform/util/UniqueFd.h"

#include <string>
#include <sys/types.h>
#include <tl/expected.hpp>

class OutputFile {
public:
    // Checks path and opens its folder. Why not when it cannot be the target:
    // a device, FIFO, socket or folder; a symbolic link that another user made, that sits
    // in a folder others may write, or that leads to anything but a regular file of the
    // caller's; another user's file, a file with more than one name, or any existing file
    // in a folder others may write; a missing or unwritable folder; a folder on one of the
    // kernel's own file systems (/proc, /sys ...). A link is followed once, here, by hand.
    static tl::expected<OutputFile, std::string> Claim(const std::string& path);

    // The path as the user gave it, for messages.
    const std::string& Path() const { return path_; }
    // The st_dev of the folder the file goes into.
    dev_t FolderDevice() const { return folderDevice_; }

    // Writes text as the whole file: a sibling made in the folder (exclusively, never
    // followed) and flushed, then renamed over the name, as long as nothing or a regular
    // file of the caller's stands there. Why not when it fails; the sibling is then removed.
    tl::expected<void, std::string> Write(const std::string& text, unsigned mode = 0644) const;

private:
    OutputFile() = default;
    // Takes folder as the folder the file goes into, after checking it is not one of the
    // kernel's file systems.
    tl::expected<void, std::string> TakeFolder(UniqueFd folder);

    std::string path_;
    std::string folderPath_; // for messages
    std::string name_;       // in the folder (the file a symbolic link at path leads to)
    UniqueFd folder_;
    dev_t folderDevice_ = 0;
    bool folderShared_ = false; // others may write the folder: an existing file is not ours
};
