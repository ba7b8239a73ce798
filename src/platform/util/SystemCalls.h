// A seam under the calls a wipe makes (files, volumes, the claimed device, quotas, flushes)
// and under the registry's files: a test replaces one call (the third write() stops half way
// with ENOSPC) while the rest runs for real. Other platform files call POSIX directly.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

struct if_dqblk;

class ISystemCalls {
public:
    virtual ~ISystemCalls() = default;
    // Each behaves as its POSIX namesake: -1 (or nullptr) and errno on failure.
    virtual int Open(const char* path, int flags, mode_t mode) = 0;
    virtual ssize_t Read(int fd, void* buf, size_t count) = 0;
    virtual ssize_t Write(int fd, const void* buf, size_t count) = 0;
    virtual off_t Seek(int fd, off_t offset, int whence) = 0;
    virtual int Fsync(int fd) = 0;
    virtual int Close(int fd) = 0;
    virtual int Unlink(const char* path) = 0;
    virtual int GetFlags(int fd) = 0;            // fcntl(F_GETFL)
    virtual int SetFlags(int fd, int flags) = 0; // fcntl(F_SETFL)
    virtual int Lstat(const char* path, struct stat* st) = 0;
    virtual int Statvfs(const char* path, struct statvfs* st) = 0;
    virtual int Chdir(const char* path) = 0;
    virtual char* Getcwd(char* buf, size_t size) = 0;
    // Added after the first doubles were written: forwards to fstat() unless overridden.
    virtual int Fstat(int fd, struct stat* st);
    // Likewise: forwards to syncfs() unless overridden.
    virtual int Syncfs(int fd);
    // ioctl(FS_IOC_GETFLAGS / FS_IOC_SETFLAGS): the inode flags (FS_NOCOW_FL ...).
    virtual int GetInodeFlags(int fd, int* flags);
    virtual int SetInodeFlags(int fd, int flags);
    // quotactl(Q_GETQUOTA) of the user or group id on the block device special; type is
    // USRQUOTA or GRPQUOTA.
    virtual int GetQuota(const char* device, int type, unsigned id, struct if_dqblk* quota);
    // Likewise: forward to renameat2() (flags: RENAME_NOREPLACE or 0) and fchdir() unless
    // overridden.
    virtual int RenameAt(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
    virtual int Fchdir(int fd);
    // Likewise: forward to fallocate() and ftruncate() unless overridden.
    virtual int Fallocate(int fd, int mode, off_t offset, off_t length);
    virtual int Ftruncate(int fd, off_t length);
};

// The real calls. Tests derive from it and override only what they fault.
class PosixSystemCalls : public ISystemCalls {
public:
    int Open(const char* path, int flags, mode_t mode) override;
    ssize_t Read(int fd, void* buf, size_t count) override;
    ssize_t Write(int fd, const void* buf, size_t count) override;
    off_t Seek(int fd, off_t offset, int whence) override;
    int Fsync(int fd) override;
    int Close(int fd) override;
    int Unlink(const char* path) override;
    int GetFlags(int fd) override;
    int SetFlags(int fd, int flags) override;
    int Lstat(const char* path, struct stat* st) override;
    int Statvfs(const char* path, struct statvfs* st) override;
    int Chdir(const char* path) override;
    char* Getcwd(char* buf, size_t size) override;
    int Fstat(int fd, struct stat* st) override;
    int Syncfs(int fd) override;
    int GetInodeFlags(int fd, int* flags) override;
    int SetInodeFlags(int fd, int flags) override;
    int GetQuota(const char* device, int type, unsigned id, struct if_dqblk* quota) override;
};

// The calls in force. Never null.
ISystemCalls& SystemCalls();
// The real calls whatever a test installed: for the program's own small files, which a
// test failing the wipe's writes must not fail with them.
ISystemCalls& DirectSystemCalls();
// Installs calls (not owned); nullptr puts the real ones back.
void SetSystemCalls(ISystemCalls* calls);

// Installs calls for the lifetime of a scope (tests).
class ScopedSystemCalls {
public:
    explicit ScopedSystemCalls(ISystemCalls& calls) { SetSystemCalls(&calls); }
    ~ScopedSystemCalls() { SetSystemCalls(nullptr); }
    ScopedSystemCalls(const ScopedSystemCalls&) = delete;
    ScopedSystemCalls& operator=(const ScopedSystemCalls&) = delete;
};
