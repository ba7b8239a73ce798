/*
 * Backs the call seam with the real POSIX and Linux calls and keeps the process-wide pointer that
 * decides which set SystemCalls() returns. The base class's non-pure members call the kernel
 * directly, so a double built on ISystemCalls needs to supply only the pure ones. PosixSystemCalls
 * implements the pure ones and routes its inode-flag and quota overrides back to those base calls.
 * SetSystemCalls swaps the pointer; DirectSystemCalls ignores it.
 */
#include "platform/util/SystemCalls.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/quota.h>
#include <unistd.h>

int ISystemCalls::Fstat(int fd, struct stat* st) {
    return ::fstat(fd, st);
}

int ISystemCalls::Syncfs(int fd) {
    return ::syncfs(fd);
}

int ISystemCalls::GetInodeFlags(int fd, int* flags) {
    return ::ioctl(fd, FS_IOC_GETFLAGS, flags);
}

int ISystemCalls::SetInodeFlags(int fd, int flags) {
    // ioctl takes the flags by address, so the by-value parameter gives it a local to point at.
    return ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
}

int ISystemCalls::GetQuota(const char* device, int type, unsigned id, struct if_dqblk* quota) {
    // QCMD folds Q_GETQUOTA and the quota type into quotactl's single command word; the id and the
    // record pointer are cast to the types quotactl declares.
    return ::quotactl(QCMD(Q_GETQUOTA, type), device, static_cast<int>(id),
                      reinterpret_cast<caddr_t>(quota));
}

int ISystemCalls::RenameAt(int fromDir, const char* from, int toDir, const char* to,
                           unsigned flags) {
    return ::renameat2(fromDir, from, toDir, to, flags);
}

int ISystemCalls::Fchdir(int fd) {
    return ::fchdir(fd);
}

int ISystemCalls::Fallocate(int fd, int mode, off_t offset, off_t length) {
    return ::fallocate(fd, mode, offset, length);
}

int ISystemCalls::Ftruncate(int fd, off_t length) {
    return ::ftruncate(fd, length);
}

// PosixSystemCalls does not override RenameAt, Fchdir, Fallocate or Ftruncate; those reach the
// kernel through the base members above.
int PosixSystemCalls::Open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}
ssize_t PosixSystemCalls::Read(int fd, void* buf, size_t count) {
    return ::read(fd, buf, count);
}
ssize_t PosixSystemCalls::Write(int fd, const void* buf, size_t count) {
    return ::write(fd, buf, count);
}
off_t PosixSystemCalls::Seek(int fd, off_t offset, int whence) {
    return ::lseek(fd, offset, whence);
}
int PosixSystemCalls::Fsync(int fd) {
    return ::fsync(fd);
}
int PosixSystemCalls::Close(int fd) {
    return ::close(fd);
}
int PosixSystemCalls::Unlink(const char* path) {
    return ::unlink(path);
}
int PosixSystemCalls::GetFlags(int fd) {
    return ::fcntl(fd, F_GETFL);
}
int PosixSystemCalls::SetFlags(int fd, int flags) {
    return ::fcntl(fd, F_SETFL, flags);
}
int PosixSystemCalls::Lstat(const char* path, struct stat* st) {
    return ::lstat(path, st);
}
int PosixSystemCalls::Statvfs(const char* path, struct statvfs* st) {
    return ::statvfs(path, st);
}
int PosixSystemCalls::Chdir(const char* path) {
    return ::chdir(path);
}
char* PosixSystemCalls::Getcwd(char* buf, size_t size) {
    return ::getcwd(buf, size);
}
int PosixSystemCalls::Fstat(int fd, struct stat* st) {
    return ::fstat(fd, st);
}
int PosixSystemCalls::Syncfs(int fd) {
    return ::syncfs(fd);
}

// Reuses the base class's ioctl call, so a test deriving from PosixSystemCalls that leaves this
// alone still reaches the kernel.
int PosixSystemCalls::GetInodeFlags(int fd, int* flags) {
    return ISystemCalls::GetInodeFlags(fd, flags);
}
int PosixSystemCalls::SetInodeFlags(int fd, int flags) {
    return ISystemCalls::SetInodeFlags(fd, flags);
}
int PosixSystemCalls::GetQuota(const char* device, int type, unsigned id, struct if_dqblk* quota) {
    return ISystemCalls::GetQuota(device, type, id, quota);
}

namespace {
PosixSystemCalls realCalls;
std::atomic<ISystemCalls*> installedCalls{nullptr};
} // namespace

ISystemCalls& SystemCalls() {
    // The acquire load pairs with the release store in SetSystemCalls, so a thread that sees the
    // pointer also sees writes made to the object before it was installed.
    ISystemCalls* calls = installedCalls.load(std::memory_order_acquire);
    return calls ? *calls : realCalls;
}

void SetSystemCalls(ISystemCalls* calls) {
    installedCalls.store(calls, std::memory_order_release);
}

ISystemCalls& DirectSystemCalls() {
    // A separate function-local instance that SetSystemCalls never touches, so installing faulting
    // calls leaves this set real.
    static PosixSystemCalls direct;
    return direct;
}
