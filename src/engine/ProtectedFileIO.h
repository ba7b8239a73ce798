// Every file operation of the erasure engine, each wrapped in a loop that asks its owner
// how to go on when the operation fails: repeat it, ignore the failure, skip or abort.
#pragma once

#include "engine/EraseErrors.h"
#include "engine/TObject.h"
#include "platform/win32/Win32Types.h"

#include <cstdint>
#include <functional>
#include <string>

class TEraser;
class TProtectedFileIO;

// Receives the decision code preset to pdIgnore and sets the code it wants. The failed
// call's GetLastError() is still current while it runs.
using TIOFailureEvent =
    std::function<void(TProtectedFileIO* sender, TEraseIOErrors ioError, int& decision)>;

// Holds no handle, name or position: each operation works on what it is given. Nothing
// throws on its own; every failure ends in a result value, and the code that ended the
// question stays in LastDecision so a caller seeing a short count can tell an ignored
// failure from a skip, an abort or a full drive.
class TProtectedFileIO : public TObject {
public:
    explicit TProtectedFileIO(TEraser* owner);

    int LastDecision = pdIgnore;
    // The system's error code of the failure last asked about, kept apart from
    // GetLastError(), which the calls after an ignored failure (the seek over the rest of a
    // transfer) overwrite.
    DWORD LastError = 0;
    TIOFailureEvent OnFailure;
    TEraser* Owner; // not owned

    void ResetDecision();
    int AskDecision(TEraseIOErrors ioError);

    // INVALID_HANDLE_VALUE when the question ends without a retry.
    HANDLE OpenFile(const std::string& fileName, DWORD desiredAccess, DWORD shareMode,
                    DWORD creationDisposition, DWORD flagsAndAttributes);
    // Short relative moves only: the low 32 bits of the new position, or
    // INVALID_SET_FILE_POINTER.
    DWORD Seek(HANDLE file, LONG distance, DWORD moveMethod);
    // The new position; on failure a value whose high 32 bits are all ones (test it with
    // SeekFailed: a position whose low half is all ones is valid).
    std::int64_t Seek64(HANDLE file, DWORD moveMethod, std::int64_t distance);
    static bool SeekFailed(std::int64_t position) {
        return (static_cast<std::uint64_t>(position) >> 32) == 0xFFFFFFFFu;
    }
    // Bytes transferred, or -1; callers compare the result with the count (-1 is less).
    // After an ignored failure the pointer stands where a complete transfer would have
    // left it; after pdDiskFull (or any unknown code) where the transfer stopped.
    int Read(HANDLE file, void* buffer, int count);
    // A short successful write counts as a failure too.
    int Write(HANDLE file, const void* buffer, DWORD count);
    bool Flush(HANDLE file);
    bool DeleteFile(const std::string& fileName);
    bool CheckDrive(char drive);
    // The same for a volume reached by its root folder ("D:\\", or a held volume's folder).
    bool CheckDrive(const std::string& rootPath);

private:
    // The one ask-and-retry loop: runs attempt until it succeeds (returns true) or the
    // answer to its failure is anything but Retry; true when it succeeded.
    template <typename Attempt> bool Retrying(TEraseIOErrors ioError, Attempt attempt);
    // The same for a transfer of count bytes, where a failure may also be stepped over:
    // attempt(done) moves the block and says whether all of it went.
    template <typename Attempt>
    int Transferring(HANDLE file, TEraseIOErrors ioError, int count, Attempt attempt);
    // Settles a failed transfer of count bytes of which done were moved; -1 = give up,
    // -2 = transfer the block again, otherwise the result to return.
    int SettleTransfer(HANDLE file, TEraseIOErrors ioError, int count, int done);
};
