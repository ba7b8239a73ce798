/*
 * Wraps each system call of PosixSystemCalls. A call bumps its own counter, sometimes records its
 * flags, then offers the call to the matching hook with the new count. A value from the hook is
 * returned as it is, and nullopt falls through to the real call. Write, SetInodeFlags and Close
 * share two sets of live descriptors. A descriptor that gets FS_NOCOW_FL before its first write
 * counts once in inPlaceBeforeWrite, and one first written without it counts once in
 * writtenWithoutInPlace. Close forgets both, so a reused descriptor number counts anew.
 */
#include "FaultSystemCalls.h"

#include <cerrno>
#include <linux/fs.h>

// errno stays set for the caller to read after the -1, as after a failed POSIX call.
int FailWith(int error) {
    errno = error;
    return -1;
}

int FaultSystemCalls::Open(const char* path, int flags, mode_t mode) {
    ++opens;
    openFlags.push_back(flags);
    if (onOpen) {
        // The count is taken after the increment, so the first open reaches the hook as 1.
        if (auto r = onOpen(opens, path, flags)) {
            return *r;
        }
    }
    return PosixSystemCalls::Open(path, flags, mode);
}

ssize_t FaultSystemCalls::Read(int fd, void* buf, size_t count) {
    ++reads;
    if (onRead) {
        if (auto r = onRead(reads, fd, buf, count)) {
            return *r;
        }
    }
    return PosixSystemCalls::Read(fd, buf, count);
}

ssize_t FaultSystemCalls::Write(int fd, const void* buf, size_t count) {
    ++writes;
    // insert().second is true only for the first write since the descriptor was opened. The check
    // runs before the hook, so a write the hook fails still counts.
    if (liveWritten_.insert(fd).second && !liveInPlace_.count(fd)) {
        ++writtenWithoutInPlace;
    }
    if (onWrite) {
        if (auto r = onWrite(writes, fd, buf, count)) {
            return *r;
        }
    }
    return PosixSystemCalls::Write(fd, buf, count);
}

off_t FaultSystemCalls::Seek(int fd, off_t offset, int whence) {
    ++seeks;
    if (onSeek) {
        if (auto r = onSeek(seeks, fd, offset, whence)) {
            return *r;
        }
    }
    return PosixSystemCalls::Seek(fd, offset, whence);
}

int FaultSystemCalls::Fsync(int fd) {
    ++fsyncs;
    if (onFsync) {
        if (auto r = onFsync(fsyncs, fd)) {
            return *r;
        }
    }
    return PosixSystemCalls::Fsync(fd);
}

int FaultSystemCalls::SetFlags(int fd, int flags) {
    setFlagsCalls.push_back(flags);
    return PosixSystemCalls::SetFlags(fd, flags);
}

int FaultSystemCalls::SetInodeFlags(int fd, int flags) {
    ++setInodeFlags;
    if (onSetInodeFlags) {
        if (auto r = onSetInodeFlags(setInodeFlags, fd, flags)) {
            return *r;
        }
    }
    const int r = PosixSystemCalls::SetInodeFlags(fd, flags);
    // Counts only when the real call ran and succeeded, carried FS_NOCOW_FL, came before any write
    // on fd and is the first such call for it. A call answered by the hook never counts.
    if (r == 0 && (flags & FS_NOCOW_FL) && !liveWritten_.count(fd) &&
        liveInPlace_.insert(fd).second) {
        ++inPlaceBeforeWrite;
    }
    return r;
}

int FaultSystemCalls::Close(int fd) {
    liveWritten_.erase(fd);
    liveInPlace_.erase(fd);
    return PosixSystemCalls::Close(fd);
}

int FaultSystemCalls::GetQuota(const char* device, int type, unsigned id, struct if_dqblk* quota) {
    if (onGetQuota) {
        if (auto r = onGetQuota(device, type, id, quota)) {
            return *r;
        }
    }
    return PosixSystemCalls::GetQuota(device, type, id, quota);
}
