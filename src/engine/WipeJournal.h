// What the free-space eraser tells the crash journal of its run: the reserves it switches
// off with their old values, and its temporary files (name, then inode). Each call is on
// disk when it returns, so the eraser makes it before the change it describes; a Record
// call that returns false did not reach the disk, and the change it was to describe is not
// made. The session hands one in; an eraser without one records nothing.
#pragma once

#include <string>
#include <sys/types.h>

class IWipeJournal {
public:
    virtual ~IWipeJournal() = default;

    // False when the value could not be recorded: the reserve then stays as it is.
    virtual bool RecordReserve(const std::string& kind, const std::string& oldValue) = 0;
    virtual void ForgetReserve(const std::string& kind) = 0;
    // Before the file is created: its inode is not known yet. False when the name could not
    // be recorded: the file is then not created.
    virtual bool RecordPendingFile(const std::string& name) = 0;
    // birth: creation time in ns, 0 where the file system keeps none.
    virtual void RecordFile(const std::string& name, ino_t inode, unsigned long long birth) = 0;
    virtual void ForgetFile(const std::string& name) = 0;
};
