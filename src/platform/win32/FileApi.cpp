// Win32 file, search and current-directory calls over POSIX, all through SystemCalls().
#include "platform/win32/FileApi.h"

#include "platform/drives/DriveMap.h"
#include "platform/drives/FileSystemFacts.h"
#include "platform/drives/MountTable.h"
#include "platform/util/SystemCalls.h"
#include "platform/win32/WindowsPath.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/fs.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace {

// Descriptors opened with O_DIRECT in force, with the alignment their transfers need.
std::mutex directMutex;
std::map<int, unsigned> directAlignment;

unsigned DirectAlignment(int fd) {
    std::lock_guard<std::mutex> lock(directMutex);
    auto it = directAlignment.find(fd);
    return it == directAlignment.end() ? 0 : it->second;
}

// Search handles live apart from descriptors so that FindClose cannot close a file.
constexpr HANDLE firstSearchHandle = HANDLE{1} << 40;
std::mutex searchMutex;
std::set<HANDLE> searchHandles;
HANDLE nextSearchHandle = firstSearchHandle;

std::atomic<UINT> errorMode{0};

bool Fail(DWORD code) {
    SetLastError(code);
    return false;
}

bool FailErrno() {
    return Fail(Win32ErrorFromErrno(errno));
}

bool ValidFd(HANDLE handle) {
    return handle >= 0 && handle < firstSearchHandle;
}

// Opens with the flags; creating dispositions report ERROR_ALREADY_EXISTS when the file
// was there already (as CREATE_ALWAYS and OPEN_ALWAYS do).
int OpenForDisposition(const std::string& path, int access, DWORD disposition) {
    ISystemCalls& sc = SystemCalls();
    const int base = access | O_CLOEXEC | O_NOCTTY;
    // New files are private to the user: they hold wipe patterns, nothing to share.
    constexpr mode_t mode = 0600;
    switch (disposition) {
    case CREATE_NEW:
        return sc.Open(path.c_str(), base | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    case OPEN_EXISTING:
        return sc.Open(path.c_str(), base, mode);
    case TRUNCATE_EXISTING:
        return sc.Open(path.c_str(), base | O_TRUNC, mode);
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
        // Create exclusively first, so nothing planted at the name is followed while
        // creating; an existing file is then opened as itself. CREATE_ALWAYS never
        // follows a symbolic link, since it would truncate the link's target.
        for (int attempt = 0; attempt < 8; ++attempt) {
            int fd = sc.Open(path.c_str(), base | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
            if (fd >= 0 || errno != EEXIST) {
                return fd;
            }
            const int existing = disposition == CREATE_ALWAYS ? O_TRUNC | O_NOFOLLOW : 0;
            fd = sc.Open(path.c_str(), base | existing, mode);
            if (fd >= 0) {
                SetLastError(ERROR_ALREADY_EXISTS);
                return fd;
            }
            if (errno != ENOENT) {
                return fd; // else it vanished between the two opens: create again
            }
        }
        errno = EAGAIN;
        return -1;
    default:
        errno = EINVAL;
        return -1;
    }
}

// Switches O_DIRECT on where the file system allows it; records the alignment.
void EnableDirectIo(int fd, const std::string& path) {
    ISystemCalls& sc = SystemCalls();
    const int flags = sc.GetFlags(fd);
    if (flags < 0 || sc.SetFlags(fd, flags | O_DIRECT) != 0) {
        return; // e.g. EINVAL: this file system has no direct I/O; stay buffered
    }
    unsigned alignment = 0;
    const MountTable mounts = MountTable::Load();
    if (const MountEntry* entry = mounts.FindContaining(path)) {
        if (auto device = MountTable::BackingDevice(*entry)) {
            alignment = MountTable::LogicalBlockSize(*device).value_or(0);
        }
    }
    std::lock_guard<std::mutex> lock(directMutex);
    directAlignment[fd] = alignment ? alignment : 4096; // unknown: the page size is safe
}

// Reads up to count bytes at fd's position through a new open file description of the same
// file (/proc/self/fd), then moves fd's position past them. -1 with errno on failure.
ssize_t ReadThroughFreshHandle(int fd, void* buffer, size_t count) {
    ISystemCalls& sc = SystemCalls();
    const off_t position = sc.Seek(fd, 0, SEEK_CUR);
    if (position < 0) {
        return -1;
    }
    const int flags = sc.GetFlags(fd);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int fresh = sc.Open(
        self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (flags >= 0 ? flags & O_DIRECT : 0), 0);
    if (fresh < 0) {
        return -1;
    }
    struct stat original {
    }, reopened{};
    ssize_t got = -1;
    // The same file, not whatever the link may name by now.
    if (sc.Fstat(fd, &original) == 0 && sc.Fstat(fresh, &reopened) == 0 &&
        original.st_dev == reopened.st_dev && original.st_ino == reopened.st_ino &&
        sc.Seek(fresh, position, SEEK_SET) == position) {
        got = sc.Read(fresh, buffer, count);
    } else {
        errno = EPERM;
    }
    const int error = errno;
    sc.Close(fresh);
    if (got > 0 && sc.Seek(fd, position + got, SEEK_SET) < 0) {
        return -1;
    }
    errno = error;
    return got;
}

// One transfer as ReadFile/WriteFile promise it. Under O_DIRECT a piece that is not
// aligned (length, buffer or file offset not a multiple of the sector size) is moved
// buffered, and a direct transfer that fails with EINVAL is tried buffered once; the
// descriptor's flags are restored afterwards.
BOOL Transfer(HANDLE file, void* buffer, DWORD count, DWORD* transferred, bool writing) {
    DWORD unused = 0;
    DWORD& done = transferred ? *transferred : unused;
    done = 0;
    if (!ValidFd(file)) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    const int fd = static_cast<int>(file);
    ISystemCalls& sc = SystemCalls();
    const unsigned alignment = DirectAlignment(fd);
    int savedFlags = -1;
    bool retriedBuffered = false;
    bool triedFreshHandle = false;
    auto dropDirect = [&] {
        if (savedFlags < 0) {
            savedFlags = sc.GetFlags(fd);
            if (savedFlags >= 0) {
                sc.SetFlags(fd, savedFlags & ~O_DIRECT);
            }
        }
    };
    auto* bytes = static_cast<char*>(buffer);
    int failure = 0;
    while (done < count) {
        char* at = bytes + done;
        const size_t left = count - done;
        if (alignment && savedFlags < 0) {
            const off_t offset = sc.Seek(fd, 0, SEEK_CUR);
            if (reinterpret_cast<std::uintptr_t>(at) % alignment != 0 || left % alignment != 0 ||
                offset < 0 || offset % alignment != 0) {
                dropDirect();
            }
        }
        const ssize_t moved = writing ? sc.Write(fd, at, left) : sc.Read(fd, at, left);
        if (moved < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EINVAL && alignment && savedFlags < 0 && !retriedBuffered) {
                retriedBuffered = true;
                dropDirect();
                continue;
            }
            // Permissions were settled when the file was opened, so a read that fails with
            // EPERM or EACCES is a FUSE daemon refusing the handle it was asked through:
            // fusefat, after a handle has written a file to its end, refuses that handle
            // the file's last clusters while serving them to any other. The same bytes are
            // read once through a fresh handle on the same file (never by its name, which
            // may have changed hands since).
            if (!writing && (errno == EPERM || errno == EACCES) && !triedFreshHandle) {
                triedFreshHandle = true;
                const ssize_t fresh = ReadThroughFreshHandle(fd, at, left);
                if (fresh > 0) {
                    done += static_cast<DWORD>(fresh);
                    continue;
                }
                if (fresh == 0) {
                    break;
                }
                errno = EPERM;
            }
            failure = errno;
            break;
        }
        if (moved == 0) {
            break; // end of file, or a device that takes no more: a short count
        }
        done += static_cast<DWORD>(moved);
    }
    if (savedFlags >= 0) {
        sc.SetFlags(fd, savedFlags);
    }
    if (failure != 0) {
        return Fail(Win32ErrorFromErrno(failure));
    }
    return TRUE;
}

struct SearchTarget {
    std::string folder; // "." when the name has no folder part
    std::string name;   // last component, may hold * and ?
};

SearchTarget SplitLast(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

void FillFindData(const std::string& name, const struct stat& st, WIN32_FIND_DATAA* data) {
    *data = WIN32_FIND_DATAA{};
    data->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
    if ((st.st_mode & 0222) == 0) {
        data->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
    }
    if (data->dwFileAttributes == 0) {
        data->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
    std::strncpy(data->cFileName, name.c_str(), MAX_PATH - 1);
}

} // namespace

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD /*shareMode*/,
                   SECURITY_ATTRIBUTES* /*securityAttributes*/, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
    if (!fileName || !*fileName) {
        Fail(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::string path;
    if (const DWORD resolved = ResolveWindowsPath(fileName, path); resolved != ERROR_SUCCESS) {
        Fail(resolved);
        return INVALID_HANDLE_VALUE;
    }
    const bool reading = desiredAccess & GENERIC_READ;
    const bool writing = desiredAccess & GENERIC_WRITE;
    const int access = reading && writing ? O_RDWR : writing ? O_WRONLY : O_RDONLY;
    if (creationDisposition == TRUNCATE_EXISTING && !writing) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    const int fd = OpenForDisposition(path, access, creationDisposition);
    if (fd < 0) {
        FailErrno();
        return INVALID_HANDLE_VALUE;
    }
    ISystemCalls& sc = SystemCalls();
    struct stat st {};
    if (sc.Fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        sc.Close(fd);
        Fail(ERROR_ACCESS_DENIED); // a folder is not a file
        return INVALID_HANDLE_VALUE;
    }
    if (flagsAndAttributes & FILE_FLAG_NO_BUFFERING) {
        EnableDirectIo(fd, path);
    }
    if (flagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    return fd;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* /*overlapped*/) {
    return Transfer(file, buffer, toRead, read, false);
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written,
               OVERLAPPED* /*overlapped*/) {
    return Transfer(file, const_cast<void*>(buffer), toWrite, written, true);
}

DWORD SetFilePointer(HANDLE file, LONG distanceLow, LONG* distanceHigh, DWORD moveMethod) {
    if (!ValidFd(file)) {
        Fail(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    int whence = SEEK_SET;
    switch (moveMethod) {
    case FILE_BEGIN:
        whence = SEEK_SET;
        break;
    case FILE_CURRENT:
        whence = SEEK_CUR;
        break;
    case FILE_END:
        whence = SEEK_END;
        break;
    default:
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    // Without a high part the distance is a signed 32-bit number.
    const std::int64_t distance =
        distanceHigh ? static_cast<std::int64_t>(
                           (static_cast<std::uint64_t>(static_cast<DWORD>(*distanceHigh)) << 32) |
                           static_cast<DWORD>(distanceLow))
                     : static_cast<std::int64_t>(distanceLow);
    ISystemCalls& sc = SystemCalls();
    const int fd = static_cast<int>(file);
    // Without a high part a result beyond 32 bits cannot be returned: the call fails and
    // the pointer stays, so the old position is needed to put it back.
    off_t before = -1;
    if (!distanceHigh && whence == SEEK_END) {
        before = sc.Seek(fd, 0, SEEK_CUR);
    }
    const off_t position = sc.Seek(fd, static_cast<off_t>(distance), whence);
    if (position < 0) {
        // lseek's EINVAL here means the result would lie before the start of the file.
        Fail(errno == EINVAL ? ERROR_NEGATIVE_SEEK : Win32ErrorFromErrno(errno));
        return INVALID_SET_FILE_POINTER;
    }
    const auto result = static_cast<std::uint64_t>(position);
    if (!distanceHigh && result > 0xFFFFFFFFull) {
        const off_t back = whence == SEEK_CUR ? position - static_cast<off_t>(distance) : before;
        if (back >= 0) {
            sc.Seek(fd, back, SEEK_SET);
        }
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh) {
        *distanceHigh = static_cast<LONG>(result >> 32);
    }
    // A low half of all ones is a valid position; callers tell it by the error 0.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(result);
}

BOOL FlushFileBuffers(HANDLE file) {
    if (!ValidFd(file)) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (SystemCalls().Fsync(static_cast<int>(file)) != 0) {
        return FailErrno();
    }
    return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
    if (!ValidFd(handle)) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    const int fd = static_cast<int>(handle);
    {
        std::lock_guard<std::mutex> lock(directMutex);
        directAlignment.erase(fd);
    }
    // After close() the descriptor is gone even when it reports EINTR.
    if (SystemCalls().Close(fd) != 0 && errno != EINTR) {
        return FailErrno();
    }
    return TRUE;
}

BOOL DeleteFileA(LPCSTR fileName) {
    if (!fileName || !*fileName) {
        return Fail(ERROR_PATH_NOT_FOUND);
    }
    std::string path;
    if (const DWORD resolved = ResolveWindowsPath(fileName, path); resolved != ERROR_SUCCESS) {
        return Fail(resolved);
    }
    if (SystemCalls().Unlink(path.c_str()) != 0) {
        // unlink() of a folder says EISDIR (EPERM on some systems): access denied either way.
        return FailErrno();
    }
    return TRUE;
}

BOOL SetFileOverwriteInPlace(HANDLE file) {
    if (!ValidFd(file)) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    ISystemCalls& sc = SystemCalls();
    const int fd = static_cast<int>(file);
    struct stat st {};
    if (sc.Fstat(fd, &st) != 0) {
        return FailErrno();
    }
    if (!S_ISREG(st.st_mode) || st.st_size != 0) {
        return Fail(ERROR_INVALID_PARAMETER); // the flag would not apply to data already there
    }
    int flags = 0;
    if (sc.GetInodeFlags(fd, &flags) != 0) {
        // ENOTTY, EOPNOTSUPP, ENOSYS: the file system keeps no such flags.
        return Fail(errno == EBADF ? ERROR_INVALID_HANDLE : ERROR_NOT_SUPPORTED);
    }
    if (flags & FS_NOCOW_FL) {
        return TRUE;
    }
    if (sc.SetInodeFlags(fd, flags | FS_NOCOW_FL) != 0) {
        const int error = errno;
        return Fail(error == EPERM || error == EACCES ? ERROR_ACCESS_DENIED
                    : error == EBADF                  ? ERROR_INVALID_HANDLE
                                                      : ERROR_NOT_SUPPORTED);
    }
    // Some file systems accept the call and drop flags they do not keep.
    if (sc.GetInodeFlags(fd, &flags) == 0 && !(flags & FS_NOCOW_FL)) {
        return Fail(ERROR_NOT_SUPPORTED);
    }
    return TRUE;
}

DWORD GetTransferAlignment(HANDLE file) {
    return ValidFd(file) ? DirectAlignment(static_cast<int>(file)) : 0;
}

BOOL AllocateFileRange(HANDLE file, ULONGLONG offset, ULONGLONG length) {
    if (!ValidFd(file)) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    const int fd = static_cast<int>(file);
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) {
        return FailErrno();
    }
    const FileSystemFacts* facts = FileSystemFacts::FindMagic(fs.f_type);
    if (!facts || !facts->preallocates) {
        return Fail(ERROR_NOT_SUPPORTED);
    }
    if (SystemCalls().Fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length)) !=
        0) {
        return errno == EOPNOTSUPP ? Fail(ERROR_NOT_SUPPORTED) : FailErrno();
    }
    return TRUE;
}

namespace {

// cachestat(2) has the same number on every architecture; older C libraries do not name it.
#ifdef SYS_cachestat
constexpr long CachestatCall = SYS_cachestat;
#else
constexpr long CachestatCall = 451;
#endif

// The pages of [offset, offset + length) of fd still in the page cache; nullopt where the
// kernel cannot tell (no cachestat before Linux 6.5: ENOSYS).
std::optional<std::uint64_t> CachedPages(int fd, ULONGLONG offset, ULONGLONG length) {
    struct Range {
        std::uint64_t off, len;
    } range{offset, length};
    struct Stat {
        std::uint64_t cache, dirty, writeback, evicted, recentlyEvicted;
    } stat{};
    if (::syscall(CachestatCall, fd, &range, &stat, 0) == 0) {
        return stat.cache;
    }
    return std::nullopt;
}

} // namespace

tl::expected<void, std::string> DropCachedPages(HANDLE file, ULONGLONG offset, ULONGLONG length) {
    if (!ValidFd(file)) {
        return tl::make_unexpected(std::string("no open file"));
    }
    const int fd = static_cast<int>(file);
    struct statfs fs {};
    if (::fstatfs(fd, &fs) == 0 && FileSystemFacts::IsFuseMagic(fs.f_type)) {
        return tl::make_unexpected(
            std::string("the file system runs in a user-space program, which may answer reads "
                        "from a cache of its own"));
    }
    // Clean pages only: the caller has flushed, so none is dirty unless a write failed.
    const int advised = ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                                        POSIX_FADV_DONTNEED);
    if (advised != 0) {
        return tl::make_unexpected(std::string("the cache could not be dropped: ") +
                                   std::strerror(advised));
    }
    if (const auto cached = CachedPages(fd, offset, length)) {
        if (*cached == 0) {
            return {};
        }
        return tl::make_unexpected(std::to_string(*cached) +
                                   " pages of the file stayed in the cache");
    }
    // The kernel cannot count them: only direct I/O makes sure the reads bypass the cache.
    if ((::fcntl(fd, F_GETFL) & O_DIRECT) != 0) {
        return {};
    }
    return tl::make_unexpected(
        std::string("the kernel cannot tell whether pages stayed in the cache"));
}

BOOL SetFileSize(HANDLE file, ULONGLONG size) {
    if (!ValidFd(file)) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (SystemCalls().Ftruncate(static_cast<int>(file), static_cast<off_t>(size)) != 0) {
        return FailErrno();
    }
    return TRUE;
}

BOOL GetFileAllocatedSize(HANDLE file, ULONGLONG* allocatedBytes) {
    if (!ValidFd(file) || !allocatedBytes) {
        return Fail(allocatedBytes ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    }
    struct stat st {};
    if (SystemCalls().Fstat(static_cast<int>(file), &st) != 0) {
        return FailErrno();
    }
    *allocatedBytes = static_cast<ULONGLONG>(st.st_blocks) * 512u; // st_blocks counts 512 bytes
    return TRUE;
}

BOOL GetFileIdentity(HANDLE file, ULONGLONG* index, ULONGLONG* creationTime) {
    if (!ValidFd(file) || !index || !creationTime) {
        return Fail(index && creationTime ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    }
    struct statx sx {};
    if (::statx(static_cast<int>(file), "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) {
        return FailErrno();
    }
    *index = sx.stx_ino;
    *creationTime =
        (sx.stx_mask & STATX_BTIME)
            ? static_cast<ULONGLONG>(sx.stx_btime.tv_sec) * 1000000000ull + sx.stx_btime.tv_nsec
            : 0;
    return TRUE;
}

HANDLE FindFirstFileA(LPCSTR fileName, WIN32_FIND_DATAA* findData) {
    if (!fileName || !*fileName || !findData) {
        Fail(fileName && *fileName ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const std::string original = fileName;
    if (original.back() == '\\' || original.back() == '/') {
        Fail(ERROR_FILE_NOT_FOUND); // a name that ends in a separator names nothing
        return INVALID_HANDLE_VALUE;
    }
    std::string path;
    if (const DWORD resolved = ResolveWindowsPath(original, path); resolved != ERROR_SUCCESS) {
        Fail(resolved);
        return INVALID_HANDLE_VALUE;
    }
    const SearchTarget target = SplitLast(path);
    ISystemCalls& sc = SystemCalls();
    struct stat st {};
    bool found = false;
    if (target.name.find_first_of("*?") == std::string::npos) {
        if (sc.Lstat(path.c_str(), &st) != 0) {
            Fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(errno));
            return INVALID_HANDLE_VALUE;
        }
        FillFindData(target.name, st, findData);
        found = true;
    } else {
        DIR* dir = ::opendir(target.folder.c_str());
        if (!dir) {
            Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno));
            return INVALID_HANDLE_VALUE;
        }
        // "*.*" matches every name, also one without a dot; matching ignores case.
        const std::string pattern = target.name == "*.*" ? "*" : target.name;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." ||
                ::fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE | FNM_CASEFOLD) != 0) {
                continue;
            }
            const std::string full = target.folder + "/" + name;
            if (sc.Lstat(full.c_str(), &st) == 0) {
                FillFindData(name, st, findData);
                found = true;
                break;
            }
        }
        ::closedir(dir);
        if (!found) {
            Fail(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
    }
    std::lock_guard<std::mutex> lock(searchMutex);
    const HANDLE handle = nextSearchHandle++;
    searchHandles.insert(handle);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL FindClose(HANDLE findFile) {
    std::lock_guard<std::mutex> lock(searchMutex);
    if (searchHandles.erase(findFile) == 0) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    return TRUE;
}

DWORD GetCurrentDirectoryA(DWORD bufferLength, LPSTR buffer) {
    std::vector<char> cwd(4096);
    while (!SystemCalls().Getcwd(cwd.data(), cwd.size())) {
        if (errno != ERANGE || cwd.size() >= (1u << 20)) {
            FailErrno();
            return 0;
        }
        cwd.resize(cwd.size() * 2);
    }
    const size_t length = std::strlen(cwd.data());
    if (!buffer || bufferLength <= length) {
        return static_cast<DWORD>(length + 1); // the size needed, with the terminator
    }
    std::memcpy(buffer, cwd.data(), length + 1);
    return static_cast<DWORD>(length);
}

BOOL SetCurrentDirectoryA(LPCSTR path) {
    if (!path || !*path) {
        return Fail(ERROR_PATH_NOT_FOUND);
    }
    std::string posixPath;
    if (const DWORD resolved = ResolveWindowsPath(path, posixPath); resolved != ERROR_SUCCESS) {
        return Fail(resolved);
    }
    if (SystemCalls().Chdir(posixPath.c_str()) != 0) {
        return FailErrno();
    }
    return TRUE;
}

UINT SetErrorMode(UINT mode) {
    return errorMode.exchange(mode);
}
