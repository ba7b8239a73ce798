// The eraser engine: runs every pass of a wipe method over a region of an open file,
// block by block, flushes after each pass and verifies marked passes by reading them back
// and comparing CRC-32 checksums. Abstract: a descendant decides which files to wipe.
#pragma once

#include "engine/EraseErrors.h"
#include "engine/ProtectedFileIO.h"
#include "engine/TObject.h"
#include "platform/AlignedMemory.h"
#include "platform/Win32Types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TWipeMethod;

using TEraseIOErrorEvent =
    std::function<void(TObject* sender, TEraseIOErrors ioError, const std::string& ingErrorMsg,
                       int sysErrorCode, TErrorHandlingDecision& decision)>;
using TEraseStopEvent = std::function<void(TObject* sender, bool& allowStop)>;
using TEraseCRCStartEvent = std::function<void(TObject* sender, int pass)>;
using TEraseCRCErrorEvent =
    std::function<void(TObject* sender, int pass, TErrorHandlingDecision& decision)>;
using TWipeStartEvent =
    std::function<void(TObject* sender, std::int64_t wipeSize, std::int64_t startPos)>;
using TWipeEndEvent = std::function<void(TObject* sender, bool completed)>;
using TShowProgressEvent = std::function<void(TObject* sender, std::int64_t progress)>;
using TPassStartEvent = std::function<void(TObject* sender, int pass)>;

// A job: BindMethod; BeginJob; per file SetTargetFile, OpenTargetFile, WipeRegion, close
// FHandle; ReleaseMethod. RequestStop may come at any time in between. Single-threaded:
// events run synchronously inside these calls, and an exception from a handler propagates
// (after OnWipeEnd(false) when it happens inside a region).
class TEraser : public TObject {
public:
    TEraser();
    ~TEraser() override;
    TEraser(const TEraser&) = delete;
    TEraser& operator=(const TEraser&) = delete;

    // Called only while no method is bound. Out of memory is not an error: smaller blocks
    // are tried down to 512 bytes; False only when even those cannot be had.
    bool BindMethod(TWipeMethod* method);
    void ReleaseMethod();
    // With True, OnEraseStop may refuse (AllowStop arrives preset to True, so a handler that
    // does nothing allows the stop).
    void RequestStop(bool stop);
    bool StopRequested() const { return FStopRequested; }
    virtual void GetTargetDescription(std::string& description) = 0;

    // Write past the system cache when the block size is a multiple of the sector size.
    bool DirectWrites = true;
    // The block size to try first, in bytes; 0 or less means none (64 KB first).
    int UserBufferSize = 0;

    TEraseIOErrorEvent OnIOError;
    TEraseStopEvent OnEraseStop;
    TEraseCRCStartEvent OnCRCStart;
    TEraseCRCErrorEvent OnCRCError;
    TWipeStartEvent OnWipeStart;
    TWipeEndEvent OnWipeEnd;
    TShowProgressEvent OnShowProgress;
    TPassStartEvent OnPassStart;

    // Read-only views for callers and tests.
    bool Ready() const { return FReady; }
    int BufferSize() const { return FBufferSize; }
    int BlockCountHeld() const;
    std::int64_t Progress() const { return FProgress; }
    const TProtectedFileIO& IO() const { return *FIO; }

    // A region restarts a pass after a positioning failure answered Ignore at most this
    // many times in a row; then the region ends with False, as if the failure had been
    // answered Abort, so that a persistent failure with error reports switched off
    // (every answer Ignore) cannot restart a pass without end.
    static constexpr int MaxPositioningRestarts = 16;

protected:
    bool BeginJob();
    void SetTargetFile(const std::string& fileName) { FFileName = fileName; }
    HANDLE OpenTargetFile(DWORD creationDisposition);
    bool WipeRegion(bool resetProgress, std::int64_t size, std::int64_t startPos);

    std::string FFileName;
    std::uint8_t FEraserKind = 0; // 3: free-space eraser, a full drive ends writing quietly
    std::unique_ptr<TProtectedFileIO> FIO;
    HANDLE FHandle = INVALID_HANDLE_VALUE;
    bool FStopRequested = false;
    TWipeMethod* FMethod = nullptr; // borrowed
    std::int64_t FProgress = 0;
    // OnShowProgress never reports more than this (when >= 0), so a gauge over the
    // caller's total cannot pass 100 %.
    std::int64_t FProgressLimit = -1;
    // Set by WipeRegion when a pass ended on a full drive.
    bool FDiskFullInRegion = false;

private:
    void IOFailure(TEraseIOErrors ioError, int& decision);
    bool AllocateBuffers();
    void PrepareBuffers();
    void FreeBuffers();
    std::int64_t ReadBackRegion(int fullReads, int lastBlockSize, std::int64_t startPos,
                                bool& abortRegion);
    bool RunRegion(std::int64_t size, std::int64_t startPos);
    void ShowProgress();

    bool FReady = false;
    TErrorHandlingDecision FIODecision = ehIgnore;
    int FPassCount = 0;
    int FCurrentPass = 0;
    std::vector<std::unique_ptr<AlignedMemory>> FBuffers;
    std::unique_ptr<AlignedMemory> FVerifyBuffer;
    int FBufferSize = 0;
};
