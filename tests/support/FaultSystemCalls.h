// Real system calls with hooks: a test replaces one call (the third write stops half way
// and fails with ENOSPC) and the rest runs for real. A hook returns nullopt to let the
// real call run; it may call Real*() itself to do part of the work. Counters number the
// calls from 1.
#pragma once

#include "platform/util/SystemCalls.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

class FaultSystemCalls : public PosixSystemCalls {
public:
    std::function<std::optional<ssize_t>(int n, int fd, const void* buf, size_t count)> onWrite;
    std::function<std::optional<ssize_t>(int n, int fd, void* buf, size_t count)> onRead;
    std::function<std::optional<off_t>(int n, int fd, off_t offset, int whence)> onSeek;
    std::function<std::optional<int>(int n, const char* path, int flags)> onOpen;
    std::function<std::optional<int>(int n, int fd)> onFsync;
    std::function<std::optional<int>(int n, int fd, int flags)> onSetInodeFlags;
    std::function<std::optional<int>(const char* device, int type, unsigned id,
                                     struct if_dqblk* quota)>
        onGetQuota;

    int writes = 0, reads = 0, seeks = 0, opens = 0, fsyncs = 0, setInodeFlags = 0;
    // Files (open descriptors) exempted from copy-on-write before their first write, and
    // files first written without that exemption.
    int inPlaceBeforeWrite = 0, writtenWithoutInPlace = 0;
    std::vector<int> openFlags;     // flags of every open, in order
    std::vector<int> setFlagsCalls; // flags of every fcntl(F_SETFL), in order

    ssize_t RealWrite(int fd, const void* buf, size_t count) {
        return PosixSystemCalls::Write(fd, buf, count);
    }
    ssize_t RealRead(int fd, void* buf, size_t count) {
        return PosixSystemCalls::Read(fd, buf, count);
    }

    int Open(const char* path, int flags, mode_t mode) override;
    ssize_t Read(int fd, void* buf, size_t count) override;
    ssize_t Write(int fd, const void* buf, size_t count) override;
    off_t Seek(int fd, off_t offset, int whence) override;
    int Fsync(int fd) override;
    int SetFlags(int fd, int flags) override;
    int SetInodeFlags(int fd, int flags) override;
    int Close(int fd) override;
    int GetQuota(const char* device, int type, unsigned id, struct if_dqblk* quota) override;

private:
    std::set<int> liveWritten_, liveInPlace_;
};

// Sets errno and returns -1, for hooks: `return FailWith(ENOSPC);`
int FailWith(int error);
