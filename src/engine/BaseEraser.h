// The eraser engine: runs every pass of a wipe method over a region of an open file,
// block by block, flushes after each pass and verifies marked passes by reading them back
// and comparing CRC-32 checksums. Abstract: a descendant decides which files to wipe.
#pragma once

#include "engine/EraseErrors.h"
#include "engine/ProtectedFileIO.h"
#include "engine/TObject.h"
#include "platform/util/AlignedMemory.h"
#include "platform/win32/Win32Types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TWipeMethod;
class TTransferWindow;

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

// What one pass of the bound method did over a job (all regions of it), for reports: the
// engine's own count of bytes moved, never the progress (which counts blocks stepped over).
struct TPassTally {
    // Bytes the pass put on the files, in its accepted runs and in a run that a stop or an
    // abort ended; a run answered Retry after its check is replaced by the next one.
    std::int64_t Written = 0;
    std::int64_t Checked = 0;    // bytes read back for its checksum, in the same runs
    std::int64_t NotWritten = 0; // bytes of its blocks not on the disk (see TUnwrittenRange)
    int ChecksumMismatches = 0;  // read-backs that disagreed, however they were answered
    int Regions = 0;             // regions the pass started in
    int ChecksPassed = 0;        // read-backs of a whole region that agreed
    int ChecksFailed = 0;        // read-backs that disagreed and were not mended by Retry
    int ChecksCut = 0;           // read-backs a stop or an abort ended before their end
    // Why a read-back may have been answered from memory and not from the disk (the first
    // such reason of the job); empty when every read-back read the disk.
    std::string CacheNote;
    // Bytes the pass wrote into free extents through the block device, and read back
    // from there (the unmounted stage of a free-space wipe), in its accepted runs.
    std::int64_t DeviceWritten = 0;
    std::int64_t DeviceChecked = 0;
};

// Bytes of a temporary file that a pass did not put on the disk: a write that failed (or a
// flush after the pass, which takes the whole pass with it) and was answered Ignore. The
// wipe goes on, but these bytes are not wiped by that pass.
struct TUnwrittenRange {
    std::string FileName; // as events show it ("D:\0A1B2C3D.TMP")
    int Pass = 0;         // from 0
    std::int64_t Offset = 0;
    std::int64_t Bytes = 0;
    TEraseIOErrors Operation = ioWriteFile; // or ioFlushBuffers
    DWORD Error = 0;                        // the system's error code
};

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
    // One entry per pass of the bound method, cleared by BeginJob.
    const std::vector<TPassTally>& PassTallies() const { return FPassTallies; }
    // The bytes every pass of the last region covered: its size, or less where the drive
    // filled while its first pass wrote.
    std::int64_t RegionExtent() const { return FRegionExtent; }
    // Every stretch a pass of the job did not write, in the order met; cleared by BeginJob.
    const std::vector<TUnwrittenRange>& UnwrittenRanges() const { return FUnwritten; }

    // Pass blocks are prepared once, one per pass, while (passes + 1) blocks fit in this
    // many bytes. A method beyond it holds one block per distinct constant or pattern as
    // far as the budget goes and fills the rest (random passes among them) into one
    // shared block before each write.
    static constexpr std::int64_t PassMemoryBudget = std::int64_t(64) << 20;

    // A region restarts a pass after a positioning failure answered Ignore at most this
    // many times in a row; then the region ends with False, as if the failure had been
    // answered Abort, so that a persistent failure with error reports switched off
    // (every answer Ignore) cannot restart a pass without end.
    static constexpr int MaxPositioningRestarts = 16;

    // Transfers a region keeps in flight, and the bytes one transfer moves at most where
    // the system takes several at once (consecutive blocks of a pass in one transfer). The
    // blocks stay what the block size makes them: each is counted, checked and asked about
    // on its own, in file order. Random passes and the read-back hold this many bytes of
    // their own (TransfersInFlight * TransferBytes each, at most RingMemoryBudget), apart
    // from the pass blocks.
    static constexpr int TransfersInFlight = 8;
    static constexpr int TransferBytes = 2 << 20;
    static constexpr std::int64_t RingMemoryBudget = std::int64_t(32) << 20;
    // The read-back moves larger transfers (devices read long requests faster than they
    // write them), as many as the ring's memory holds.
    static constexpr int ReadTransferBytes = 4 << 20;

protected:
    // The region a descendant wipes next, made ready (created, empty) while the last flush
    // of the one before runs, so that the disk is not idle during it: its first pass's
    // writes are queued then, and its blocks are reported, asked about and counted only
    // once that flush has ended and the region has started, as if they were written then.
    struct TNextRegion {
        HANDLE Handle = INVALID_HANDLE_VALUE; // the descendant's; open until it adopts it
        std::int64_t Size = 0;
        bool OneAtATime = false; // its growing pass must move one block at a time
    };
    // Set by a descendant that knows its next region: asked at the end of a region's last
    // pass when that pass is not checked, before its flush. Nothing: no next region now.
    std::function<std::optional<TNextRegion>()> FPrepareNext;
    // Drops what was queued ahead for the next region (waiting for its transfers); the
    // region's file is then left empty. Called before the descendant closes that file.
    void DiscardRunAhead();
    // The open flags for the target file: direct when DirectWrites and the block size allow.
    DWORD TargetFlags();
    bool BeginJob();
    // A file reached by its own name ("D:\\REGION.BIN"), on its drive's root.
    void SetTargetFile(const std::string& fileName) {
        SetTargetFile(fileName, fileName, fileName.substr(0, 2) + "\\");
    }
    // The file is shown (events, reports) as fileName; the file calls reach it by filePath,
    // on the volume whose root folder is volumeRoot (a held volume's folder).
    void SetTargetFile(const std::string& fileName, const std::string& filePath,
                       const std::string& volumeRoot) {
        FFileName = fileName;
        FFilePath = filePath;
        FVolumeRoot = volumeRoot;
    }
    HANDLE OpenTargetFile(DWORD creationDisposition);
    // Raises OnShowProgress with FProgress (at most FProgressLimit).
    void ShowProgress();
    // One entry per pass, as PassTallies() shows it.
    std::vector<TPassTally>& MutablePassTallies() { return FPassTallies; }
    bool WipeRegion(bool resetProgress, std::int64_t size, std::int64_t startPos);

    std::string FFileName;
    std::string FFilePath;
    std::string FVolumeRoot;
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
    // A full drive (or quota) met while creating a file ends it quietly, as it ends a
    // growing pass: set by the free-space eraser around the creation of a fill file.
    bool FFullDriveEndsCreate = false;
    // Set when a quiet end of writing was the caller's disk quota, not the drive.
    bool FQuotaReached = false;
    // Set by a descendant where the pass that fills the drive must write one block at a
    // time: on copy-on-write volumes, a file that still copies on write reserves room for
    // each transfer in flight, and a drive refusing them is not yet full (their last free
    // blocks stay unwritten).
    bool FFillOneAtATime = false;
    // The smallest write a pass that fills the drive tries before it takes the drive as
    // full: a write refused for want of room is tried again in halves down to this many
    // bytes (the file system's block), since the file's own records take room as well and a
    // full-size write may not fit where smaller ones still do.
    int FFillUnit = 512;

private:
    void IOFailure(TEraseIOErrors ioError, int& decision);
    bool AllocateBuffers();
    void AllocateRings();
    void PrepareBuffers();
    void FreeBuffers();
    struct TReadBack {
        std::int64_t CRC = 0;
        std::int64_t Read = 0; // bytes the read-back got from the file
        bool Aborted = false;  // a read failure answered Skip or Abort
        bool Stopped = false;  // a stop was requested during the read-back
    };
    TReadBack ReadBackRegion(std::int64_t length, std::int64_t startPos);
    // One run of a pass over the region's blocks.
    struct TPassRun {
        std::int64_t Covered = 0;    // bytes of the region gone by (written or stepped over)
        std::int64_t Written = 0;    // of them, bytes that reached the file
        std::int64_t NotWritten = 0; // of them, bytes stepped over after an ignored failure
        bool Ended = false;          // skipped, aborted or stopped: the region ends with False
    };
    TPassRun WritePass(int passIndex, std::int64_t startPos, std::uint32_t blockCount,
                       int lastBlockSize, std::uint64_t& crc);
    // A pass's transfers over a file, queued as far as its window allows.
    struct TPassWriter;
    std::unique_ptr<TPassWriter> StartPass(HANDLE file, int passIndex, std::int64_t startPos,
                                           std::uint32_t blockCount, int lastBlockSize,
                                           bool growing, bool oneAtATime, std::int64_t extent);
    // The run queued ahead when it is the one this pass of this region would start; else
    // it is dropped and null returned.
    std::unique_ptr<TPassWriter> TakeRunAhead(int passIndex, std::int64_t startPos,
                                              std::uint32_t blockCount, int lastBlockSize);
    // Flushes the file after a pass; after the region's last pass, when it is not checked,
    // the next region's first writes go to the disk while the flush runs. A failure is
    // asked about as FIO->Flush asks.
    bool FlushPass(bool lastUnchecked);
    // A block whose transfer stopped after got bytes (error: why; 0: never tried or cut
    // short without a reason): asked about as a single write would be. Bytes of the block
    // in the file afterwards; FIO->LastDecision tells the rest, as after FIO->Write.
    int SettleWrite(const unsigned char* block, int len, int got, DWORD error, std::int64_t offset);
    int SettleRead(unsigned char* block, int len, int got, DWORD error, std::int64_t offset);
    // A block of a growing pass that met a full drive after done bytes: the rest is written
    // in smaller pieces (halves, down to FFillUnit) until a piece of one unit finds no room.
    // Bytes of the block in the file afterwards; FIO->LastDecision tells how it ended.
    int FillRest(const unsigned char* block, int len, int done, std::int64_t offset);
    void NoteUnwritten(int pass, std::int64_t offset, std::int64_t bytes, TEraseIOErrors operation,
                       DWORD error);
    bool RunRegion(std::int64_t size, std::int64_t startPos);
    // The block pass writes next, of len bytes: its own, prepared at binding, or the
    // shared one filled now.
    unsigned char* PassBlock(int pass, int len);

    bool FReady = false;
    TErrorHandlingDecision FIODecision = ehIgnore;
    int FPassCount = 0;
    int FCurrentPass = 0;
    std::vector<std::unique_ptr<AlignedMemory>> FBuffers;
    // Per pass: its block in FBuffers, or -1 when it is filled into FSharedBuffer before
    // each write.
    std::vector<int> FPassBlock;
    std::unique_ptr<AlignedMemory> FSharedBuffer;
    std::string FSharedHolds; // the content now in FSharedBuffer; empty: none known
    std::unique_ptr<AlignedMemory> FVerifyBuffer;
    // Blocks of random passes in flight, and the read-back's transfers in flight; empty
    // when the memory could not be had (then one block at a time).
    // One memory each, its blocks in the order the transfer window hands them out (a
    // transfer's blocks side by side), so that a transfer is one contiguous run.
    std::unique_ptr<AlignedMemory> FRandomRing;
    int FRandomRingBlocks = 0;
    std::unique_ptr<AlignedMemory> FReadRing;
    int FReadRingBlocks = 0;
    // Copies of its content side by side in every block of FBuffers (a whole transfer's
    // worth where the memory allows, else 1): a transfer of a constant or pattern pass names
    // consecutive memory, not one block several times.
    int FBlockCopies = 1;
    int FBufferSize = 0;
    std::vector<TPassTally> FPassTallies;
    std::vector<TUnwrittenRange> FUnwritten;
    // Bytes every pass of the current region covers; fixed by its first pass that runs
    // through (FRegionExtentFixed). Until then a full drive ends a pass quietly
    // (FGrowing); afterwards it is a failure like any other.
    std::int64_t FRegionExtent = 0;
    bool FRegionExtentFixed = false;
    bool FGrowing = false;
    // The last pass written moved its transfers asynchronously.
    bool FLastPassAsynchronous = false;
    std::unique_ptr<TPassWriter> FRunAhead;
};
