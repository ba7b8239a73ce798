// The root folder of a mounted file system, opened once and checked to be that file
// system's (not what may be mounted over it): a killed run's temporary files are deleted
// from it only while each is still the very file the run recorded.
#pragma once

#include "platform/drives/MountTable.h"
#include "platform/util/UniqueFd.h"

#include <string>
#include <sys/types.h>

class VolumeRootFolder {
public:
    // The folder that the mount entry shows, opened at its mount point and checked to lie
    // on that very mount (by the kernel's mount ID, as a btrfs subvolume's files carry a
    // device number of their own); not Valid() when it cannot be opened as that (another
    // mount covers it, it went away).
    static VolumeRootFolder Open(const MountEntry& entry);
    bool Valid() const { return root_.Valid(); }
    // The folder's descriptor, -1 when not Valid(); owned by the object.
    int Fd() const { return root_.Get(); }

    enum class FileState { Gone, Deleted, NotTheSame, NotRecorded, Failed };
    struct FileResult {
        FileState state = FileState::Gone;
        unsigned long long size = 0; // of a deleted file
        std::string error;           // of a failure
    };
    // Deletes the file name of the folder only when it is still the one recorded and the
    // program's own: a regular file of the effective user, mode 0600, one link, with that
    // inode and creation time in ns (0 where the file system keeps none; an inode number is
    // reused once its file is gone). Anything else is NotTheSame. Inode 0 (the run was killed
    // while creating it) is never deleted: NotRecorded.
    FileResult RemoveRecordedFile(const std::string& name, ino_t inode,
                                  unsigned long long birth) const;
    // Commits the deletions, so the space is free before reserves are given back.
    void Flush() const;

private:
    UniqueFd root_;
};
