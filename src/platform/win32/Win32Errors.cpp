#include "platform/win32/Win32Errors.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

// One row per errno. Where several errnos share a code, the first row of the code names
// the errno whose text FormatMessageText gives for it. Codes this layer sets without an
// errno (ERROR_INVALID_DRIVE, ERROR_NEGATIVE_SEEK, ...) get a row with the errno closest
// in meaning, only for their text; that errno maps to its own code first.
struct ErrnoRow {
    int error;
    DWORD code;
};
constexpr ErrnoRow errnoTable[] = {
    {0, ERROR_SUCCESS},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_QUOTA_EXCEEDED},
    {EROFS, ERROR_WRITE_PROTECT},
    {EIO, ERROR_IO_DEVICE},
    {EEXIST, ERROR_FILE_EXISTS},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOMEDIUM, ERROR_NOT_READY},
    {ENODEV, ERROR_NOT_READY},
    {ENXIO, ERROR_NOT_READY},
    {EBUSY, ERROR_BUSY},
    {ESPIPE, ERROR_SEEK},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EAGAIN, ERROR_LOCK_VIOLATION},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ENOSYS, ERROR_CALL_NOT_IMPLEMENTED},
    {ERANGE, ERROR_INSUFFICIENT_BUFFER},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {ENOTCONN, ERROR_DEV_NOT_EXIST},
    {ESTALE, ERROR_DEV_NOT_EXIST},
    {ETIMEDOUT, ERROR_SEM_TIMEOUT},
    {ECANCELED, ERROR_OPERATION_ABORTED},
    {EFAULT, ERROR_NOACCESS},
    {EMLINK, ERROR_TOO_MANY_LINKS},
    {EUCLEAN, ERROR_FILE_CORRUPT},
    {EBADMSG, ERROR_CRC},
    {EILSEQ, ERROR_INVALID_NAME},
    // Text-only rows for codes set without an errno of their own.
    {ENODEV, ERROR_INVALID_DRIVE},
    {ENOSYS, ERROR_PROC_NOT_FOUND},
    {ENOENT, ERROR_MOD_NOT_FOUND},
    {EINVAL, ERROR_NEGATIVE_SEEK},
    {ENOENT, ERROR_NO_MORE_FILES},
    {ENOTDIR, ERROR_DIRECTORY},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {EIO, ERROR_GEN_FAILURE},
    {EIO, ERROR_WRITE_FAULT},
    {EIO, ERROR_READ_FAULT},
    {EINVAL, ERROR_INVALID_FUNCTION},
    {EINVAL, ERROR_INVALID_DATA},
    {ENOMEM, ERROR_OUTOFMEMORY},
};

std::string SentenceOf(int error) {
    char buffer[256];
    // GNU strerror_r: returns the text, which need not be in buffer.
    std::string text = strerror_r(error, buffer, sizeof buffer);
    if (!text.empty()) {
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    }
    if (text.rfind("Unknown error", 0) == 0) {
        return {};
    }
    return text + ".\r\n";
}

} // namespace

DWORD GetLastError() {
    return lastError;
}

void SetLastError(DWORD errorCode) {
    lastError = errorCode;
}

DWORD Win32ErrorFromErrno(int error) {
    for (const ErrnoRow& row : errnoTable) {
        if (row.error == error) {
            return row.code;
        }
    }
    return ERROR_APPLICATION_ERRNO_BIT | static_cast<DWORD>(error);
}

std::string FormatMessageText(DWORD errorCode) {
    if (errorCode & ERROR_APPLICATION_ERRNO_BIT) {
        const DWORD error = errorCode & ~ERROR_APPLICATION_ERRNO_BIT;
        // Only errnos that the table does not cover travel this way.
        if (error == 0 || error > 4095 ||
            Win32ErrorFromErrno(static_cast<int>(error)) != errorCode) {
            return {};
        }
        return SentenceOf(static_cast<int>(error));
    }
    for (const ErrnoRow& row : errnoTable) {
        if (row.code == errorCode) {
            return SentenceOf(row.error);
        }
    }
    return {};
}
