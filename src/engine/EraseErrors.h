// What travels with a failed file operation: the kind of operation that failed (with the
// text shown to the user), the user's answer, and the integer decision codes that carry
// that answer inside the protected file I/O.
#pragma once

#include <cstdint>
#include <string>

// Ordinals 1..17 are fixed; several kinds are never reported here but keep their places.
enum TEraseIOErrors : std::uint8_t {
    ioOpenFile = 1,
    ioGetFileTime = 2,
    ioSetFileTime = 3,
    ioGetFileSize = 4,
    ioSetFilePointer = 5,
    ioReadFile = 6,
    ioWriteFile = 7,
    ioFlushBuffers = 8,
    ioTruncateFile = 9,
    ioFileAttributes = 10,
    ioRenameFile = 11,
    ioDeleteFile = 12,
    ioRecycleFile = 13,
    ioRemoveDirectory = 14,
    ioFindFile = 15,
    ioFindFolder = 16,
    ioAccessDrive = 17,
};

enum TErrorHandlingDecision : std::uint8_t { ehRetry = 0, ehIgnore = 1, ehSkip = 2, ehAbort = 3 };

// Decision codes: a decision's ordinal plus one, and codes the eraser answers by itself.
constexpr int pdRetry = 1;
constexpr int pdIgnore = 2;
constexpr int pdSkip = 3;
constexpr int pdAbort = 4;
// The drive ran full while a temporary file was filled: the normal end of writing.
constexpr int pdDiskFull = -10;
// A temporary file could not be created because its name was taken after it was drawn
// (a file or link appeared in between); the free-space eraser draws another name.
constexpr int pdNameTaken = -11;

constexpr int DecisionCode(TErrorHandlingDecision decision) {
    return int(decision) + 1;
}

// "opening file" ... "accessing drive"; empty outside 1..17.
std::string IOErrorText(int ioError);
// "Retry", "Ignore", "Skip", "Abort"; empty for any other value.
std::string DecisionName(int decision);
