// Win32 file, directory and error calls over POSIX. Paths are Windows paths ("D:\NAME.TMP")
// translated through the drive map at this boundary; relative and POSIX paths pass through.
#pragma once

#include "platform/win32/Win32Errors.h"
#include "platform/win32/Win32Types.h"

#include <string>
#include <tl/expected.hpp>

struct SECURITY_ATTRIBUTES;
struct OVERLAPPED;

// FILE_FLAG_NO_BUFFERING opens with O_DIRECT (buffered when the file system refuses it);
// a transfer whose length is not a multiple of the sector size drops O_DIRECT for itself.
// FILE_FLAG_WRITE_THROUGH adds nothing: callers flush after each pass.
// CREATE_NEW, CREATE_ALWAYS and OPEN_ALWAYS create exclusively (O_EXCL|O_NOFOLLOW), mode
// 0600; CREATE_ALWAYS never follows a symbolic link at the name; both *_ALWAYS report
// ERROR_ALREADY_EXISTS when the file was there. A folder cannot be opened as a file.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   SECURITY_ATTRIBUTES* securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
// Transfers until done or an error: on error FALSE with *transferred = the bytes moved;
// EINTR is retried; a write() that moves nothing ends with TRUE and a short count.
BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written,
               OVERLAPPED* overlapped);
DWORD SetFilePointer(HANDLE file, LONG distanceLow, LONG* distanceHigh, DWORD moveMethod);
BOOL FlushFileBuffers(HANDLE file);
BOOL CloseHandle(HANDLE handle);
BOOL DeleteFileA(LPCSTR fileName);

// Calls of our own, with no Win32 counterpart, for files that must overwrite the blocks
// they hold.
//
// Asks the file system to overwrite the file's data where it lies: no copy-on-write, and
// with it no compression (FS_NOCOW_FL). It takes effect only while the file is empty, so
// it is called between creating the file and its first write. FALSE with
// ERROR_NOT_SUPPORTED where the file system has no such switch (most overwrite in place
// anyway), with ERROR_INVALID_PARAMETER when the file is not empty.
BOOL SetFileOverwriteInPlace(HANDLE file);
// What the file takes on the device (st_blocks): less than its size where the file
// system compressed, deduplicated or left holes in it; more where it preallocated.
BOOL GetFileAllocatedSize(HANDLE file, ULONGLONG* allocatedBytes);
// What tells the open file apart from any other on its volume, now and later: the file
// index (the inode) and the creation time in nanoseconds since 1970 (0 where the file system
// does not keep one). An inode number is reused once its file is deleted; together with the
// creation time it names one file.
BOOL GetFileIdentity(HANDLE file, ULONGLONG* index, ULONGLONG* creationTime);

// The alignment direct transfers of the file need (offset, length and memory): 0 when the
// file is open buffered.
DWORD GetTransferAlignment(HANDLE file);
// Allocates [offset, offset + length) of the file ahead of its writes and extends its size
// over it, where that allocation is real: blocks of the device that the later writes
// overwrite where they lie (ext2/3/4, XFS). FALSE with ERROR_NOT_SUPPORTED on any other file
// system - copy-on-write ones write elsewhere, and an allocation there is no wipe of
// anything - and ERROR_DISK_FULL when the room is not there. Until written the range reads as
// zeros and holds nothing of the blocks' old content, so it counts as wiped only once
// written: a caller cuts the file back (SetFileSize) to what it wrote.
BOOL AllocateFileRange(HANDLE file, ULONGLONG offset, ULONGLONG length);
// Cuts or extends the file to size bytes (ftruncate).
BOOL SetFileSize(HANDLE file, ULONGLONG size);
// After a flush: drops the file's cached pages over [offset, offset + length), so that the
// next reads of that range come from the device and not from memory. The error says why
// that cannot be assured (the kernel kept pages, or a user-space file system serves the
// file and may answer from a cache of its own).
tl::expected<void, std::string> DropCachedPages(HANDLE file, ULONGLONG offset, ULONGLONG length);

struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes = 0;
    DWORD nFileSizeHigh = 0;
    DWORD nFileSizeLow = 0;
    char cFileName[MAX_PATH] = {};
};
// Name may hold the wildcards * and ? in its last component.
HANDLE FindFirstFileA(LPCSTR fileName, WIN32_FIND_DATAA* findData);
BOOL FindClose(HANDLE findFile);

DWORD GetCurrentDirectoryA(DWORD bufferLength, LPSTR buffer);
BOOL SetCurrentDirectoryA(LPCSTR path);
// Records the mode and returns the previous one; Linux has no critical-error box.
UINT SetErrorMode(UINT mode);
