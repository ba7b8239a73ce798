// Holds a drive's root folder open for as long as the object lives. While it does, a file
// named directly in that root ("D:\NAME.TMP") is created, opened, looked up and deleted
// relative to the open folder (openat/fstatat/unlinkat, never through a symbolic link),
// not through the letter: a volume that leaves its mount point, or a letter pointed
// elsewhere meanwhile, cannot turn such a call into one on another file system's file.
// Deeper paths and other letters resolve as always.
#pragma once

#include <string>
#include <sys/types.h>

class DriveRootHold {
public:
    // Resolves the letter once and opens its root. Held() says whether that worked; one
    // hold per letter at a time (a second one for a held letter holds nothing).
    explicit DriveRootHold(char letter);
    ~DriveRootHold();
    DriveRootHold(const DriveRootHold&) = delete;
    DriveRootHold& operator=(const DriveRootHold&) = delete;

    bool Held() const { return fd_ >= 0; }
    // The folder the letter named when it was held.
    const std::string& RootPath() const { return rootPath_; }
    // Whether that folder was the root of a mounted file system (its device differs from
    // its parent's, or it is "/").
    bool MountRoot() const { return mountRoot_; }
    // Whether the letter still names the held folder (the same file system and folder);
    // False once the volume left its mount point or the letter was pointed elsewhere.
    bool StillNamed() const;

private:
    char letter_ = 0;
    int fd_ = -1;
    std::string rootPath_;
    bool mountRoot_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// For the file calls: when path names a file directly in the root of a held drive, the
// held folder's descriptor, the file's name and the folder's path (for facts looked up by
// path, such as the device's sector size); else -1.
int HeldDriveRootFor(const std::string& path, std::string& name, std::string& rootPath);
