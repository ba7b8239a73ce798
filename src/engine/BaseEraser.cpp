#include "engine/BaseEraser.h"

#include "engine/CRC32.h"
#include "engine/DiskInfo.h"
#include "engine/EraseTools.h"
#include "engine/TransferWindow.h"
#include "platform/util/ScopeExit.h"
#include "platform/win32/FileApi.h"
#include "platform/win32/IoPipeline.h"
#include "wipers/Wipers.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {
// A read-back gives up after this many reads in a row that could not even step over
// their block (the read and the move after it both failed and were ignored), so that a
// file that can no longer be positioned cannot keep the read-back going without end.
constexpr int MaxFailedReadsInARow = 16;

// Direct writes past the end of a file wait for each other on some file systems (ext4
// converts and publishes the new size one write at a time); the growing pass of a
// free-space eraser takes its room this far ahead of its writes.
constexpr std::int64_t AllocateAheadStep = std::int64_t(64) << 20;

// Blocks of size blockSize one transfer moves where several go at once.
int BlocksPerTransfer(int blockSize) {
    return std::clamp(TEraser::TransferBytes / std::max(blockSize, 1), 1, IoPipeline::MaxPieces);
}

// The growing pass of a free-space eraser over direct I/O takes its room ahead of its
// writes. What it took and did not write is cut off again however the pass ends (never
// counted wiped), as are writes that were in flight beyond the block that met the full
// drive: once the window has drained, so that no write lands behind the cut.
class RoomAhead {
public:
    RoomAhead(TTransferWindow& window, HANDLE file, bool growing, std::int64_t start,
              std::int64_t extent, const std::int64_t& covered)
        : window_(window), file_(file), growing_(growing), start_(start), covered_(covered),
          allocating_(growing && window.Asynchronous() && GetTransferAlignment(file) != 0),
          // The last step is written as it comes, so that a drive smaller than planned (its
          // metadata takes room too) meets its real end in the writes, never in an allocation.
          end_(start + extent - AllocateAheadStep), allocatedTo_(start) {}
    ~RoomAhead() {
        window_.Drain();
        if (cutBack_) {
            SetFileSize(file_, static_cast<ULONGLONG>(start_ + covered_));
        }
    }
    RoomAhead(const RoomAhead&) = delete;
    RoomAhead& operator=(const RoomAhead&) = delete;

    void BeforeWrite(std::int64_t offset, std::int64_t bytes) {
        if (!allocating_ || offset + bytes + AllocateAheadStep / 2 <= allocatedTo_ ||
            allocatedTo_ >= end_) {
            return;
        }
        const std::int64_t step = std::min(AllocateAheadStep, end_ - allocatedTo_);
        if (AllocateFileRange(file_, static_cast<ULONGLONG>(allocatedTo_),
                              static_cast<ULONGLONG>(step))) {
            allocatedTo_ += step;
            cutBack_ = true;
        } else {
            // A full drive (which may have taken part of the step) or no such allocation
            // here: the writes extend the file from now on.
            cutBack_ = cutBack_ || GetLastError() != ERROR_NOT_SUPPORTED;
            allocating_ = false;
        }
    }
    // The drive filled: writes in flight beyond the block that met it may have landed.
    void DriveFull() { cutBack_ = cutBack_ || (growing_ && window_.Asynchronous()); }

private:
    TTransferWindow& window_;
    HANDLE file_;
    bool growing_;
    std::int64_t start_;
    const std::int64_t& covered_; // bytes of the region the pass went over
    bool allocating_;
    std::int64_t end_;
    std::int64_t allocatedTo_;
    bool cutBack_ = false;
};
} // namespace

TEraser::TEraser() : FIO(std::make_unique<TProtectedFileIO>(this)) {
    FIO->OnFailure = [this](TProtectedFileIO*, TEraseIOErrors ioError, int& decision) {
        IOFailure(ioError, decision);
    };
}

TEraser::~TEraser() = default;

int TEraser::BlockCountHeld() const {
    return static_cast<int>(FBuffers.size()) + (FSharedBuffer ? 1 : 0) + (FVerifyBuffer ? 1 : 0);
}

bool TEraser::BindMethod(TWipeMethod* method) {
    FReady = false;
    FMethod = method;
    FPassCount = method ? method->PassCount() : 0;
    if (!method || !AllocateBuffers()) {
        return false;
    }
    try {
        PrepareBuffers();
    } catch (...) {
        FreeBuffers();
        throw;
    }
    SeedRandom();
    FPassTallies.assign(static_cast<size_t>(FPassCount), TPassTally{});
    FReady = true;
    return true;
}

void TEraser::ReleaseMethod() {
    FreeBuffers();
    FReady = false;
}

void TEraser::RequestStop(bool stop) {
    if (stop && OnEraseStop) {
        bool allowStop = true;
        OnEraseStop(this, allowStop);
        if (!allowStop) {
            return;
        }
    }
    FStopRequested = stop;
}

namespace {

// Two passes whose keys are equal write the same bytes from a block of the same size;
// random passes have no key (their bytes are drawn for every write).
std::string ContentKey(const TWipePass& pass) {
    if (pass.Kind == pkConstant) {
        return std::string("C") + static_cast<char>(pass.Value);
    }
    if (pass.Kind == pkPattern) {
        return "P" + std::string(pass.Pattern.c_str()); // used up to its first zero byte
    }
    return {};
}

} // namespace

bool TEraser::AllocateBuffers() {
    std::vector<int> sizes;
    if (UserBufferSize > 0) {
        sizes.push_back(UserBufferSize);
    }
    for (int shift = 7; shift >= 0; --shift) {
        sizes.push_back(512 << shift);
    }
    for (int size : sizes) {
        try {
            FreeBuffers();
            const auto bytes = static_cast<size_t>(size);
            if ((std::int64_t(FPassCount) + 1) * size <= PassMemoryBudget) {
                for (int i = 0; i < FPassCount; ++i) {
                    FBuffers.push_back(std::make_unique<AlignedMemory>(bytes));
                    FPassBlock.push_back(i);
                }
            } else {
                // Beyond the budget: the shared block and the read-back block always, one
                // block per distinct content while the budget lasts.
                const std::int64_t ownBlocks =
                    std::max<std::int64_t>(0, PassMemoryBudget / size - 2);
                std::vector<std::string> keys;
                for (int i = 0; i < FPassCount; ++i) {
                    const std::string key = ContentKey(*FMethod->GetPass(i));
                    int index = -1;
                    if (!key.empty()) {
                        const auto it = std::find(keys.begin(), keys.end(), key);
                        if (it != keys.end()) {
                            index = static_cast<int>(it - keys.begin());
                        } else if (std::int64_t(keys.size()) < ownBlocks) {
                            keys.push_back(key);
                            FBuffers.push_back(std::make_unique<AlignedMemory>(bytes));
                            index = static_cast<int>(keys.size()) - 1;
                        }
                    }
                    FPassBlock.push_back(index);
                }
                FSharedBuffer = std::make_unique<AlignedMemory>(bytes);
            }
            FVerifyBuffer = std::make_unique<AlignedMemory>(bytes);
            FBufferSize = size;
            AllocateRings();
            return true;
        } catch (const std::bad_alloc&) {
            FreeBuffers();
        }
    }
    return false;
}

void TEraser::PrepareBuffers() {
    std::vector<bool> filled(FBuffers.size(), false);
    for (int i = 0; i < FPassCount; ++i) {
        const int index = FPassBlock[static_cast<size_t>(i)];
        if (index < 0 || filled[static_cast<size_t>(index)]) {
            continue;
        }
        const TWipePass* pass = FMethod->GetPass(i);
        unsigned char* block = FBuffers[static_cast<size_t>(index)]->Data();
        if (pass->Kind == pkConstant) {
            std::memset(block, pass->Value, static_cast<size_t>(FBufferSize));
        } else if (pass->Kind == pkPattern) {
            PatternFill(block, FBufferSize, pass->Pattern.c_str());
        } // a random block is filled anew before every write
        filled[static_cast<size_t>(index)] = true;
    }
    FSharedHolds.clear();
}

void TEraser::AllocateRings() {
    // Very large blocks get fewer transfers in flight rather than more memory.
    const int blocks = static_cast<int>(
        std::min<std::int64_t>(TransfersInFlight * BlocksPerTransfer(FBufferSize),
                               std::max<std::int64_t>(1, RingMemoryBudget / FBufferSize)));
    if (blocks < 2) {
        return; // one block at a time, in the blocks held already
    }
    try {
        bool random = false;
        bool verify = false;
        for (int i = 0; i < FPassCount; ++i) {
            random = random || FMethod->GetPass(i)->Kind == pkRandom;
            verify = verify || FMethod->GetPass(i)->Verify;
        }
        for (int i = 0; random && i < blocks; ++i) {
            FRandomRing.push_back(
                std::make_unique<AlignedMemory>(static_cast<size_t>(FBufferSize)));
        }
        if (verify) {
            FReadRing = std::make_unique<AlignedMemory>(static_cast<size_t>(blocks) *
                                                        static_cast<size_t>(FBufferSize));
            FReadRingBlocks = blocks;
        }
    } catch (const std::bad_alloc&) {
        // Not an error: the passes and the read-back then move one block at a time.
        FRandomRing.clear();
        FReadRing.reset();
    }
}

void TEraser::FreeBuffers() {
    FRandomRing.clear();
    FReadRing.reset();
    FReadRingBlocks = 0;
    FBuffers.clear();
    FPassBlock.clear();
    FSharedBuffer.reset();
    FSharedHolds.clear();
    FVerifyBuffer.reset();
}

unsigned char* TEraser::PassBlock(int passIndex, int len) {
    const TWipePass* pass = FMethod->GetPass(passIndex);
    const int index = FPassBlock[static_cast<size_t>(passIndex)];
    unsigned char* block =
        index >= 0 ? FBuffers[static_cast<size_t>(index)]->Data() : FSharedBuffer->Data();
    if (pass->Kind == pkRandom) {
        RandomFill(block, len, pass->RandomLow, pass->RandomHigh);
        FSharedHolds.clear();
    } else if (index < 0) {
        // Filled whole, as a block of its own would be, and only when another content was
        // in it: a pass's blocks follow one another, so this is once per pass.
        const std::string key = ContentKey(*pass);
        if (FSharedHolds != key) {
            if (pass->Kind == pkConstant) {
                std::memset(block, pass->Value, static_cast<size_t>(FBufferSize));
            } else {
                PatternFill(block, FBufferSize, pass->Pattern.c_str());
            }
            FSharedHolds = key;
        }
    }
    return block;
}

bool TEraser::BeginJob() {
    FStopRequested = false;
    FIODecision = ehIgnore;
    FQuotaReached = false;
    FPassTallies.assign(static_cast<size_t>(FPassCount), TPassTally{});
    FUnwritten.clear();
    return FReady;
}

HANDLE TEraser::OpenTargetFile(DWORD creationDisposition) {
    if (!FReady) {
        return INVALID_HANDLE_VALUE;
    }
    bool direct = DirectWrites;
    if (direct) {
        int bytesPerSector = GetBytesPerSector(FVolumeRoot);
        if (bytesPerSector <= 0 || FBufferSize % bytesPerSector != 0) {
            direct = false;
        }
    }
    DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN;
    if (direct) {
        flags |= FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH;
    }
    FHandle = FIO->OpenFile(FFilePath, GENERIC_READ | GENERIC_WRITE, 0, creationDisposition, flags);
    return FHandle;
}

void TEraser::ShowProgress() {
    if (OnShowProgress) {
        std::int64_t shown = FProgress;
        if (FProgressLimit >= 0) {
            shown = std::min(shown, FProgressLimit);
        }
        OnShowProgress(this, shown);
    }
}

bool TEraser::WipeRegion(bool resetProgress, std::int64_t size, std::int64_t startPos) {
    FStopRequested = false;
    if (!FReady) {
        return false;
    }
    if (resetProgress) {
        FProgress = 0;
    }
    FDiskFullInRegion = false;
    if (OnWipeStart) {
        OnWipeStart(this, size, startPos);
    }
    bool result = false;
    try {
        result = RunRegion(size, startPos);
    } catch (...) {
        if (OnWipeEnd) {
            OnWipeEnd(this, false);
        }
        throw;
    }
    if (OnWipeEnd) {
        OnWipeEnd(this, result);
    }
    return result;
}

bool TEraser::RunRegion(std::int64_t size, std::int64_t startPos) {
    if (size < 0 || startPos < 0) {
        return false;
    }
    FRegionExtent = size;
    FRegionExtentFixed = false;
    // However the region ends, a full drive is no longer the quiet end of a pass.
    const ScopeExit growingReset([this] { FGrowing = false; });

    int positioningRestarts = 0;
    int i = 0;
    int counted = -1; // the last pass counted in its tally's Regions
    while (i < FPassCount) {
        FCurrentPass = i;
        if (OnPassStart) {
            OnPassStart(this, i);
        }
        TPassTally& tally = FPassTallies[static_cast<size_t>(i)];
        if (counted != i) {
            counted = i;
            ++tally.Regions;
        }
        std::uint64_t passCRC;
        CRCInit(passCRC);
        const TWipePass* pass = FMethod->GetPass(i);
        std::int64_t value = FRegionExtent;
        const std::uint32_t blockCount = DivInt64(value, static_cast<std::uint32_t>(FBufferSize));
        value = FRegionExtent;
        const int lastBlockSize =
            static_cast<int>(ModInt64(value, static_cast<std::uint32_t>(FBufferSize)));

        if (TProtectedFileIO::SeekFailed(FIO->Seek64(FHandle, FILE_BEGIN, startPos))) {
            if (FIO->LastDecision == pdIgnore && positioningRestarts < MaxPositioningRestarts) {
                ++positioningRestarts;
                continue;
            }
            return false;
        }
        positioningRestarts = 0;

        // What this run of the pass did: Covered bytes of the region went by (written, or
        // stepped over after an ignored failure), Written of them reached the file.
        const std::int64_t progressBefore = FProgress;
        const std::size_t unwrittenBefore = FUnwritten.size();
        FGrowing = !FRegionExtentFixed;
        const TPassRun run = WritePass(i, startPos, blockCount, lastBlockSize, passCRC);
        if (run.Ended) {
            tally.Written += run.Written;
            tally.NotWritten += run.NotWritten;
            return false;
        }
        const std::int64_t covered = run.Covered;
        const std::int64_t written = run.Written;
        FGrowing = false;
        if (!FRegionExtentFixed) {
            // The first pass that ran through sets what every later pass overwrites: the
            // file holds no more than this.
            FRegionExtent = covered;
            FRegionExtentFixed = true;
        }

        std::int64_t notWritten = run.NotWritten;
        if (!FIO->Flush(FHandle)) {
            if (FIO->LastDecision == pdSkip || FIO->LastDecision == pdAbort) {
                tally.Written += written;
                tally.NotWritten += notWritten;
                return false;
            }
            // Ignored, yet nothing says what of the pass is on the disk: the whole pass
            // counts as not written (what the disk holds is not known to be its bytes).
            NoteUnwritten(i, startPos, covered, ioFlushBuffers, FIO->LastError);
            notWritten = covered;
        }

        std::int64_t checked = 0;
        if (pass->Verify) {
            const std::int64_t expected = CRCFinal(passCRC);
            const std::int64_t saved = FProgress;
            // The check reads the disk, not what the system keeps of the file in memory.
            if (covered > 0) {
                if (const auto dropped = DropCachedPages(FHandle, static_cast<ULONGLONG>(startPos),
                                                         static_cast<ULONGLONG>(covered));
                    !dropped && tally.CacheNote.empty()) {
                    tally.CacheNote = dropped.error();
                }
            }
            // Exactly what the pass went over: the whole blocks, then the bytes of the
            // last one (or of the one that filled the drive).
            const TReadBack readBack = ReadBackRegion(covered, startPos);
            checked = readBack.Read;
            if (readBack.Aborted || readBack.Stopped) {
                // A stop during the check is a stop, not a checksum failure.
                ++tally.ChecksCut;
                tally.Written += written;
                tally.Checked += checked;
                tally.NotWritten += notWritten;
                return false;
            }
            if (readBack.CRC != expected) {
                ++tally.ChecksumMismatches;
                TErrorHandlingDecision decision = ehIgnore;
                if (OnCRCError) {
                    OnCRCError(this, i, decision);
                }
                if (decision == ehRetry) {
                    // Back to where the pass began: its writes, its read-back, and what it
                    // did not write (the next run tells its own).
                    FProgress = progressBefore;
                    FUnwritten.resize(unwrittenBefore);
                    continue; // the same pass again, with fresh random bytes
                }
                ++tally.ChecksFailed;
                if (decision != ehIgnore) {
                    tally.Written += written;
                    tally.Checked += checked;
                    tally.NotWritten += notWritten;
                    return false;
                }
                FProgress = saved + covered; // as if the read-back had read it all
                if (FStopRequested) {
                    tally.Written += written;
                    tally.Checked += checked;
                    tally.NotWritten += notWritten;
                    return false; // requested while the question was open
                }
            } else if (checked == covered && notWritten == 0) {
                ++tally.ChecksPassed;
            } else {
                ++tally.ChecksFailed;
            }
        }
        tally.Written += written;
        tally.Checked += checked;
        tally.NotWritten += notWritten;
        ++i;
    }
    return true;
}

TEraser::TPassRun TEraser::WritePass(int passIndex, std::int64_t startPos, std::uint32_t blockCount,
                                     int lastBlockSize, std::uint64_t& crc) {
    TPassRun run;
    const TWipePass* pass = FMethod->GetPass(passIndex);
    const bool random = pass->Kind == pkRandom;
    const bool ring = random && !FRandomRing.empty();
    // Constant and pattern passes write their one prepared block, once per block; a random
    // block in flight holds its own bytes until it is settled (without a ring, one block at
    // a time, filled anew before each write).
    unsigned char* fixedBlock = random ? nullptr : PassBlock(passIndex, FBufferSize);
    auto fill = [&](int memoryBlock, int len) {
        if (ring) {
            unsigned char* block = FRandomRing[static_cast<size_t>(memoryBlock)]->Data();
            RandomFill(block, len, pass->RandomLow, pass->RandomHigh);
            return block;
        }
        return random ? PassBlock(passIndex, len) : fixedBlock;
    };
    const bool oneAtATime = FGrowing && FFillOneAtATime;
    TTransferWindow window(
        FHandle,
        {oneAtATime ? 1 : TransfersInFlight, oneAtATime ? 1 : BlocksPerTransfer(FBufferSize),
         random ? static_cast<int>(FRandomRing.size()) : TTransferWindow::Unlimited});
    RoomAhead room(window, FHandle, FGrowing && FEraserKind == 3, startPos, FRegionExtent,
                   run.Covered);
    // Every block, the last one too (it may hold 0 bytes).
    window.WriteBlocks(
        {startPos, FBufferSize, blockCount + 1, lastBlockSize, true}, fill,
        [&](std::int64_t offset, std::int64_t bytes) { room.BeforeWrite(offset, bytes); });

    while (window.More()) {
        const TTransferWindow::TBlock block = window.Next();
        const int len = block.Length;
        int done = block.Moved;
        if (done < len) {
            // The first block in file order that did not make it: everything in flight
            // behind it finishes first, then it is asked about as on its own.
            window.Settle();
            DWORD error = block.Error;
            if (FGrowing && window.Asynchronous() &&
                (error == ERROR_DISK_FULL || error == ERROR_DISK_QUOTA_EXCEEDED)) {
                // Transfers in flight each hold room of their own (btrfs reserves it per
                // write): a nearly full drive refuses one that a single write still fits.
                // The drive is full only when the single write says so.
                error = 0;
            }
            done = SettleWrite(block.Data, len, done, error, block.Offset);
            if (done < len && FGrowing && FIO->LastDecision == pdDiskFull) {
                done = FillRest(block.Data, len, std::max(done, 0), block.Offset);
            }
        }
        if (done > 0) {
            run.Written += done;
            if (pass->Verify) {
                CRCUpdate(block.Data, done, crc);
            }
        }
        if (done < len) {
            const int decision = FIO->LastDecision;
            if (decision == pdDiskFull) {
                // Only while the region grows: the drive is full, the pass ends here.
                run.Covered += std::max(done, 0);
                FDiskFullInRegion = true;
                room.DriveFull();
                return run;
            }
            if (decision == pdSkip || decision == pdAbort) {
                run.Ended = true;
                return run;
            }
            // Ignored: the wipe goes on over the rest, but these bytes were not written.
            // Named with the failure that was answered (the last one asked about), never
            // with the block's first error: a "disk full" of a transfer in flight is only
            // a reason to try the block again on its own, and the write that then failed
            // (the disk's own error) is what left the bytes unwritten.
            const std::int64_t got = std::max(done, 0);
            NoteUnwritten(passIndex, block.Offset + got, len - got, ioWriteFile, FIO->LastError);
            run.NotWritten += len - got;
        }
        run.Covered += len;
        FProgress += len;
        ShowProgress();
        if (FStopRequested) {
            run.Ended = true; // nothing more is queued once the stop is seen
            return run;
        }
    }
    return run;
}

int TEraser::SettleWrite(const unsigned char* block, int len, int got, DWORD error,
                         std::int64_t offset) {
    if (error != 0) {
        SetLastError(error);
        if (FIO->AskDecision(ioWriteFile) != pdRetry) {
            return got; // Ignore steps over the block; the rest ends the pass or the region
        }
        got = 0; // the whole block again, from its first byte
    }
    // Retried, never tried, or cut short without a reason: the rest as a single write,
    // which asks about its own failures.
    if (TProtectedFileIO::SeekFailed(FIO->Seek64(FHandle, FILE_BEGIN, offset + got))) {
        return got;
    }
    const int rest = FIO->Write(FHandle, block + got, static_cast<DWORD>(len - got));
    return rest < 0 ? got : got + rest;
}

int TEraser::FillRest(const unsigned char* block, int len, int done, std::int64_t offset) {
    const int unit = std::max(FFillUnit, 1);
    int piece = (len - done) / 2 / unit * unit;
    while (done < len && piece >= unit) {
        piece = std::min(piece, (len - done) / unit * unit);
        if (piece < unit) {
            break;
        }
        if (TProtectedFileIO::SeekFailed(FIO->Seek64(FHandle, FILE_BEGIN, offset + done))) {
            return done;
        }
        const int got = FIO->Write(FHandle, block + done, static_cast<DWORD>(piece));
        if (got > 0) {
            done += got;
        }
        if (got < piece) {
            if (FIO->LastDecision != pdDiskFull) {
                return done; // another failure, answered as it was asked
            }
            piece /= 2;
            piece -= piece % unit;
        }
    }
    if (done < len && len - done < unit) {
        // The bytes of a short last block, less than one unit: tried as they are.
        if (!TProtectedFileIO::SeekFailed(FIO->Seek64(FHandle, FILE_BEGIN, offset + done))) {
            const int got = FIO->Write(FHandle, block + done, static_cast<DWORD>(len - done));
            done += std::max(got, 0);
        }
    }
    return done;
}

void TEraser::NoteUnwritten(int pass, std::int64_t offset, std::int64_t bytes,
                            TEraseIOErrors operation, DWORD error) {
    if (bytes <= 0) {
        return;
    }
    if (!FUnwritten.empty()) {
        TUnwrittenRange& last = FUnwritten.back();
        if (last.FileName == FFileName && last.Pass == pass && last.Operation == operation &&
            last.Error == error && last.Offset + last.Bytes == offset) {
            last.Bytes += bytes; // the next block of the same failing stretch
            return;
        }
    }
    FUnwritten.push_back({FFileName, pass, offset, bytes, operation, error});
}

int TEraser::SettleRead(unsigned char* block, int len, int got, DWORD error, std::int64_t offset) {
    if (error != 0) {
        SetLastError(error);
        switch (FIO->AskDecision(ioReadFile)) {
        case pdRetry:
            got = 0;
            break;
        case pdSkip:
        case pdAbort:
            return -1;
        default:
            return got; // Ignore steps over the block
        }
    }
    if (TProtectedFileIO::SeekFailed(FIO->Seek64(FHandle, FILE_BEGIN, offset + got))) {
        return FIO->LastDecision == pdSkip || FIO->LastDecision == pdAbort ? -1 : got;
    }
    const int rest = FIO->Read(FHandle, block + got, len - got);
    return rest < 0 ? -1 : got + rest;
}

TEraser::TReadBack TEraser::ReadBackRegion(std::int64_t length, std::int64_t startPos) {
    TReadBack result;
    if (OnCRCStart) {
        OnCRCStart(this, FCurrentPass);
    }
    std::uint64_t crc;
    CRCInit(crc);
    if (!TProtectedFileIO::SeekFailed(FIO->Seek64(FHandle, FILE_BEGIN, startPos))) {
        TTransferWindow window(FHandle, {TransfersInFlight, BlocksPerTransfer(FBufferSize),
                                         FReadRing ? FReadRingBlocks : 0});
        const std::int64_t blocks = (length + FBufferSize - 1) / FBufferSize;
        window.ReadBlocks({startPos, FBufferSize, static_cast<std::uint32_t>(blocks),
                           static_cast<int>(length - (blocks - 1) * FBufferSize), false},
                          FReadRing ? FReadRing->Data() : FVerifyBuffer->Data());
        int failedInARow = 0;
        while (window.More()) {
            const TTransferWindow::TBlock block = window.Next();
            const int len = block.Length;
            int got = block.Moved;
            if (block.Failed) {
                // A failure, or a block behind a failed one that was never read; a short
                // count alone is the end of the file.
                window.Settle();
                got = SettleRead(block.Data, len, got, block.Error, block.Offset);
            }
            if (got < 0) {
                if (FIO->LastDecision == pdSkip || FIO->LastDecision == pdAbort) {
                    result.Aborted = true;
                    return result;
                }
                if (++failedInARow >= MaxFailedReadsInARow) {
                    break;
                }
            } else {
                failedInARow = 0;
            }
            if (got == 0) {
                break; // the file ends before what the pass wrote: the checksums differ
            }
            if (got > 0) {
                CRCUpdate(block.Data, got, crc);
                result.Read += got;
            }
            FProgress += len;
            ShowProgress();
            if (FStopRequested) {
                result.Stopped = true;
                break;
            }
        }
    }
    result.CRC = CRCFinal(crc);
    return result;
}

void TEraser::IOFailure(TEraseIOErrors ioError, int& decision) {
    decision = pdIgnore;
    const DWORD err = GetLastError();
    if (FEraserKind == 3) {
        // Filling the drive is the free-space eraser's job: a full drive (or the caller's
        // quota) ends a pass that grows the file, and the creation of a fill file. Anywhere
        // else - a later pass that cannot overwrite what the first one wrote, a flush, a
        // part that cannot be created - it is a failure like any other, and asked about.
        const bool full = err == ERROR_DISK_FULL || err == ERROR_DISK_QUOTA_EXCEEDED;
        if (full && ((ioError == ioWriteFile && FGrowing) ||
                     (ioError == ioOpenFile && FFullDriveEndsCreate))) {
            FQuotaReached = FQuotaReached || err == ERROR_DISK_QUOTA_EXCEEDED;
            decision = pdDiskFull;
            return;
        }
        // A temporary file is created exclusively; a name taken since it was drawn is
        // answered here, and the free-space eraser draws another.
        if (ioError == ioOpenFile && (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)) {
            decision = pdNameTaken;
            return;
        }
    }
    if (OnIOError) {
        OnIOError(this, ioError, IOErrorText(ioError), static_cast<int>(err), FIODecision);
        decision = DecisionCode(FIODecision);
    }
}
