#include "engine/ProtectedFileIO.h"

#include "engine/DiskInfo.h"
#include "platform/FileApi.h"

namespace {
constexpr int transferAgain = -2;
}

TProtectedFileIO::TProtectedFileIO(TEraser* owner) : Owner(owner) {}

void TProtectedFileIO::ResetDecision() {
    LastDecision = pdIgnore;
}

int TProtectedFileIO::AskDecision(TEraseIOErrors ioError) {
    int decision = pdIgnore;
    if (OnFailure) {
        OnFailure(this, ioError, decision);
    }
    LastDecision = decision;
    return decision;
}

HANDLE TProtectedFileIO::OpenFile(const std::string& fileName, DWORD desiredAccess, DWORD shareMode,
                                  DWORD creationDisposition, DWORD flagsAndAttributes) {
    for (;;) {
        HANDLE h = CreateFileA(fileName.c_str(), desiredAccess, shareMode, nullptr,
                               creationDisposition, flagsAndAttributes, 0);
        if (h != INVALID_HANDLE_VALUE) {
            return h;
        }
        if (AskDecision(ioOpenFile) != pdRetry) {
            return INVALID_HANDLE_VALUE;
        }
    }
}

DWORD TProtectedFileIO::Seek(HANDLE file, LONG distance, DWORD moveMethod) {
    for (;;) {
        DWORD pos = SetFilePointer(file, distance, nullptr, moveMethod);
        if (pos != INVALID_SET_FILE_POINTER) {
            return pos;
        }
        if (AskDecision(ioSetFilePointer) != pdRetry) {
            return INVALID_SET_FILE_POINTER;
        }
    }
}

std::int64_t TProtectedFileIO::Seek64(HANDLE file, DWORD moveMethod, std::int64_t distance) {
    const auto bits = static_cast<std::uint64_t>(distance);
    const auto low = static_cast<LONG>(static_cast<DWORD>(bits & 0xFFFFFFFFu));
    for (;;) {
        // The call overwrites the high half with the new position's: load it afresh.
        LONG high = static_cast<LONG>(static_cast<DWORD>(bits >> 32));
        SetLastError(ERROR_SUCCESS);
        DWORD pos = SetFilePointer(file, low, &high, moveMethod);
        if (pos != INVALID_SET_FILE_POINTER || GetLastError() == ERROR_SUCCESS) {
            return static_cast<std::int64_t>((std::uint64_t(DWORD(high)) << 32) | pos);
        }
        if (AskDecision(ioSetFilePointer) != pdRetry) {
            return -1;
        }
    }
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
    for (;;) {
        DWORD done = 0;
        if (ReadFile(file, buffer, static_cast<DWORD>(count), &done, nullptr)) {
            return static_cast<int>(done); // fewer than count at the end of the file
        }
        int r = SettleTransfer(file, ioReadFile, count, static_cast<int>(done));
        if (r != transferAgain) {
            return r;
        }
    }
}

int TProtectedFileIO::Write(HANDLE file, const void* buffer, DWORD count) {
    for (;;) {
        DWORD done = 0;
        if (WriteFile(file, buffer, count, &done, nullptr) && done >= count) {
            return static_cast<int>(done);
        }
        int r = SettleTransfer(file, ioWriteFile, static_cast<int>(count), static_cast<int>(done));
        if (r != transferAgain) {
            return r;
        }
    }
}

bool TProtectedFileIO::Flush(HANDLE file) {
    for (;;) {
        if (FlushFileBuffers(file)) {
            return true;
        }
        if (AskDecision(ioFlushBuffers) != pdRetry) {
            return false;
        }
    }
}

bool TProtectedFileIO::DeleteFile(const std::string& fileName) {
    for (;;) {
        if (DeleteFileA(fileName.c_str())) {
            return true;
        }
        if (AskDecision(ioDeleteFile) != pdRetry) {
            return false;
        }
    }
}

bool TProtectedFileIO::CheckDrive(char drive) {
    for (;;) {
        if (DriveAccessible(std::string(1, drive) + ":\\")) {
            return true;
        }
        if (AskDecision(ioAccessDrive) != pdRetry) {
            return false;
        }
    }
}
