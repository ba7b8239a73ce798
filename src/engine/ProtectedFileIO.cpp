/*
 * Runs each Win32 file call in a loop that, on failure, asks OnFailure whether to retry, ignore,
 * skip or abort. Retrying serves calls that only succeed or fail. Transferring serves reads and
 * writes, and passes their failures to SettleTransfer, which rewinds the pointer, steps over the
 * block or gives up. AskDecision stores the error code and the answer, so callers read
 * LastDecision and LastError after the result.
 */
#include "engine/ProtectedFileIO.h"

#include "engine/DiskInfo.h"
#include "platform/win32/FileApi.h"

namespace {
// This is kept apart from -1 and from every byte count, which is 0 or more.
constexpr int transferAgain = -2;
}

TProtectedFileIO::TProtectedFileIO(TEraser* owner) : Owner(owner) {}

// Successful operations never touch LastDecision, so this is how a caller clears an answer left
// from earlier work.
void TProtectedFileIO::ResetDecision() {
    LastDecision = pdIgnore;
}

int TProtectedFileIO::AskDecision(TEraseIOErrors ioError) {
    int decision = pdIgnore;
    // This is read before the handler runs, so any calls the handler makes cannot replace the
    // failed call's code.
    LastError = GetLastError();
    if (OnFailure) {
        // With no handler the answer stays pdIgnore, so a failure is asked about once and never
        // retried.
        OnFailure(this, ioError, decision);
    }
    LastDecision = decision;
    return decision;
}

template <typename Attempt>
bool TProtectedFileIO::Retrying(TEraseIOErrors ioError, Attempt attempt) {
    // The loop ends only on success or on an answer other than pdRetry; a handler that always
    // answers retry keeps it going.
    for (;;) {
        if (attempt()) {
            return true;
        }
        if (AskDecision(ioError) != pdRetry) {
            return false;
        }
    }
}

template <typename Attempt>
int TProtectedFileIO::Transferring(HANDLE file, TEraseIOErrors ioError, int count,
                                   Attempt attempt) {
    for (;;) {
        DWORD done = 0;
        if (attempt(done)) {
            return static_cast<int>(done);
        }
        // done holds the bytes the failed attempt still moved; it starts at 0 on every attempt.
        const int r = SettleTransfer(file, ioError, count, static_cast<int>(done));
        if (r != transferAgain) {
            return r;
        }
    }
}

HANDLE TProtectedFileIO::OpenFile(const std::string& fileName, DWORD desiredAccess, DWORD shareMode,
                                  DWORD creationDisposition, DWORD flagsAndAttributes) {
    HANDLE h = INVALID_HANDLE_VALUE;
    Retrying(ioOpenFile, [&] {
        h = CreateFileA(fileName.c_str(), desiredAccess, shareMode, nullptr, creationDisposition,
                        flagsAndAttributes, 0);
        return h != INVALID_HANDLE_VALUE;
    });
    return h;
}

DWORD TProtectedFileIO::Seek(HANDLE file, LONG distance, DWORD moveMethod) {
    DWORD pos = INVALID_SET_FILE_POINTER;
    Retrying(ioSetFilePointer, [&] {
        pos = SetFilePointer(file, distance, nullptr, moveMethod);
        return pos != INVALID_SET_FILE_POINTER;
    });
    return pos;
}

std::int64_t TProtectedFileIO::Seek64(HANDLE file, DWORD moveMethod, std::int64_t distance) {
    const auto bits = static_cast<std::uint64_t>(distance);
    const auto low = static_cast<LONG>(static_cast<DWORD>(bits & 0xFFFFFFFFu));
    // If the question ends without success, -1 is left here, and its high 32 bits are all ones, so
    // SeekFailed reports it.
    std::int64_t position = -1;
    Retrying(ioSetFilePointer, [&] {
        // The call overwrites the high half with the new position's: load it afresh.
        LONG high = static_cast<LONG>(static_cast<DWORD>(bits >> 32));
        // An all-ones low half is a valid position, so failure needs both the marker and an error
        // code set by this call.
        SetLastError(ERROR_SUCCESS);
        const DWORD pos = SetFilePointer(file, low, &high, moveMethod);
        if (pos == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) {
            return false;
        }
        // For example, high 1 and pos 0x10 give 0x100000010.
        position = static_cast<std::int64_t>((std::uint64_t(DWORD(high)) << 32) | pos);
        return true;
    });
    return position;
}

int TProtectedFileIO::SettleTransfer(HANDLE file, TEraseIOErrors ioError, int count, int done) {
    switch (AskDecision(ioError)) {
    case pdRetry:
        // Start the block again at its first byte.
        if (Seek(file, -done, FILE_CURRENT) == INVALID_SET_FILE_POINTER) {
            return -1;
        }
        return transferAgain;
    case pdIgnore:
        // Step over the block as if it had been transferred whole.
        if (Seek(file, count - done, FILE_CURRENT) == INVALID_SET_FILE_POINTER) {
            return -1;
        }
        return done;
    case pdSkip:
    case pdAbort:
        return -1;
    default: // pdDiskFull and anything unknown: the pointer stays where the transfer stopped
        return done;
    }
}

int TProtectedFileIO::Read(HANDLE file, void* buffer, int count) {
    // Fewer than count at the end of the file is a success.
    return Transferring(file, ioReadFile, count, [&](DWORD& done) {
        return ReadFile(file, buffer, static_cast<DWORD>(count), &done, nullptr) != FALSE;
    });
}

int TProtectedFileIO::Write(HANDLE file, const void* buffer, DWORD count) {
    return Transferring(file, ioWriteFile, static_cast<int>(count), [&](DWORD& done) {
        return WriteFile(file, buffer, count, &done, nullptr) && done >= count;
    });
}

bool TProtectedFileIO::Flush(HANDLE file) {
    return Retrying(ioFlushBuffers, [&] { return FlushFileBuffers(file) != FALSE; });
}

bool TProtectedFileIO::DeleteFile(const std::string& fileName) {
    return Retrying(ioDeleteFile, [&] { return DeleteFileA(fileName.c_str()) != FALSE; });
}

bool TProtectedFileIO::CheckDrive(char drive) {
    // For example, 'D' becomes "D:\\".
    return CheckDrive(std::string(1, drive) + ":\\");
}

bool TProtectedFileIO::CheckDrive(const std::string& rootPath) {
    return Retrying(ioAccessDrive, [&] { return DriveAccessible(rootPath); });
}
