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
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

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
int BlocksPerTransfer(int blockSize, int transferBytes = TEraser::TransferBytes) {
    return std::clamp(transferBytes / std::max(blockSize, 1), 1, IoPipeline::MaxPieces);
}

// The read-back's transfers in flight, and the blocks each moves: as large as the memory
// of the ring allows, never more than TransfersInFlight of them.
struct ReadShape {
    int Depth = 1;
    int BlocksPerTransfer = 1;
};
ReadShape ReadBackShape(int blockSize) {
    ReadShape shape;
    shape.BlocksPerTransfer = BlocksPerTransfer(blockSize, TEraser::ReadTransferBytes);
    const std::int64_t transferBytes = std::int64_t(shape.BlocksPerTransfer) * blockSize;
    shape.Depth = static_cast<int>(std::clamp<std::int64_t>(
        TEraser::RingMemoryBudget / std::max<std::int64_t>(transferBytes, 1), 1,
        TEraser::TransfersInFlight));
    return shape;
}

// The growing pass of a free-space eraser over direct I/O takes its room ahead of its
// writes, on a helper thread, so that the thread queuing the writes never waits for an
// allocation: it asks for room two steps beyond each transfer it queues, and a write that
// finds the room not yet taken extends the file as it would without (slower, never
// wrong). What was taken and not written is cut off again however the pass ends (never
// counted wiped), as are writes that were in flight beyond the block that met the full
// drive: once the window has drained and the helper has stopped, so that no write or
// allocation lands behind the cut.
class RoomAhead {
public:
    RoomAhead(TTransferWindow& window, HANDLE file, bool growing, std::int64_t start,
              std::int64_t extent, const std::int64_t& covered)
        : window_(window), file_(file), growing_(growing), start_(start), covered_(covered),
          allocating_(growing && window.Asynchronous() && GetTransferAlignment(file) != 0),
          // The last step is written as it comes, so that a drive smaller than planned (its
          // metadata takes room too) meets its real end in the writes, never in an allocation.
          end_(start + extent - AllocateAheadStep), allocatedTo_(start) {
        if (allocating_ && end_ > start_) {
            wanted_ = start_ + 2 * AllocateAheadStep;
            helper_ = std::thread([this] { Allocate(); });
        }
    }
    ~RoomAhead() {
        window_.Drain();
        if (helper_.joinable()) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                stopping_ = true;
            }
            wake_.notify_one();
            helper_.join();
        }
        if (cutBack_) {
            SetFileSize(file_, static_cast<ULONGLONG>(start_ + covered_));
        }
    }
    RoomAhead(const RoomAhead&) = delete;
    RoomAhead& operator=(const RoomAhead&) = delete;

    void BeforeWrite(std::int64_t offset, std::int64_t bytes) {
        if (!helper_.joinable()) {
            return;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const std::int64_t want = offset + bytes + 2 * AllocateAheadStep;
            if (want <= wanted_) {
                return;
            }
            wanted_ = want;
        }
        wake_.notify_one();
    }
    // The drive filled: writes in flight beyond the block that met it may have landed.
    void DriveFull() {
        const std::lock_guard<std::mutex> lock(mutex_);
        cutBack_ = cutBack_ || (growing_ && window_.Asynchronous());
    }

private:
    // The helper: one step at a time while room is wanted beyond what was taken, until the
    // planned end, a failure (a full drive, which may have taken part of the step, or no
    // such allocation here) or the end of the pass.
    void Allocate() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return stopping_ || allocatedTo_ < wanted_; });
            if (stopping_ || allocatedTo_ >= end_) {
                return;
            }
            const std::int64_t from = allocatedTo_;
            const std::int64_t step = std::min(AllocateAheadStep, end_ - from);
            lock.unlock();
            const bool took = AllocateFileRange(file_, static_cast<ULONGLONG>(from),
                                                static_cast<ULONGLONG>(step)) != FALSE;
            const DWORD error = took ? ERROR_SUCCESS : GetLastError();
            lock.lock();
            if (!took) {
                cutBack_ = cutBack_ || error != ERROR_NOT_SUPPORTED;
                return; // the writes extend the file from now on
            }
            allocatedTo_ = from + step;
            cutBack_ = true;
        }
    }

    TTransferWindow& window_;
    HANDLE file_;
    bool growing_;
    std::int64_t start_;
    const std::int64_t& covered_; // bytes of the region the pass went over
    bool allocating_;
    std::int64_t end_;
    std::thread helper_;
    std::mutex mutex_;
    std::condition_variable wake_;
    // Guarded by mutex_ while the helper runs.
    std::int64_t allocatedTo_;
    std::int64_t wanted_ = 0;
    bool stopping_ = false;
    bool cutBack_ = false;
};
} // namespace

// One run of a pass over a region's blocks: its transfers in flight and the room its growing
// pass takes ahead. A run queued ahead (while the region before it was flushed) also holds
// the blocks handed out of its window then, in file order, each as its transfer left it;
// the last of them may be one that did not move whole (nothing was taken after it).
struct TEraser::TPassWriter {
    TPassWriter(HANDLE file, const TTransferWindow::TLimits& limits, bool growing,
                std::int64_t start, std::int64_t extent)
        : window(file, limits), room(window, file, growing, start, extent, run.Covered) {}

    TPassRun run; // before room, which reads run.Covered when it goes
    TTransferWindow window;
    RoomAhead room;
    // What a run queued ahead is for.
    HANDLE file = INVALID_HANDLE_VALUE;
    int pass = 0;
    std::int64_t start = 0;
    std::uint32_t blockCount = 0;
    int lastBlockSize = 0;
    std::deque<TTransferWindow::TBlock> taken;
};

TEraser::TEraser() : FIO(std::make_unique<TProtectedFileIO>(this)) {
    FIO->OnFailure = [this](TProtectedFileIO*, TEraseIOErrors ioError, int& decision) {
        IOFailure(ioError, decision);
    };
}

TEraser::~TEraser() {
    DiscardRunAhead();
}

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
    DiscardRunAhead();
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
            FBlockCopies = 1;
            if ((std::int64_t(FPassCount) + 1) * size <= PassMemoryBudget) {
                // A whole transfer's worth of the block where the budget allows it and the
                // memory can be had; one copy otherwise (the same writes, in more pieces).
                const int copies = BlocksPerTransfer(size);
                if (copies > 1 &&
                    (std::int64_t(FPassCount) * copies + 1) * size <= PassMemoryBudget) {
                    try {
                        for (int i = 0; i < FPassCount; ++i) {
                            FBuffers.push_back(std::make_unique<AlignedMemory>(
                                bytes * static_cast<size_t>(copies)));
                            FPassBlock.push_back(i);
                        }
                        FBlockCopies = copies;
                    } catch (const std::bad_alloc&) {
                        FBuffers.clear();
                        FPassBlock.clear();
                    }
                }
                for (int i = 0; FBlockCopies == 1 && i < FPassCount; ++i) {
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
            std::memset(block, pass->Value, static_cast<size_t>(FBufferSize) * FBlockCopies);
        } else if (pass->Kind == pkPattern) {
            // Every copy starts the pattern afresh, as every write of the block does.
            PatternFill(block, FBufferSize, pass->Pattern.c_str());
            for (int c = 1; c < FBlockCopies; ++c) {
                std::memcpy(block + static_cast<size_t>(c) * static_cast<size_t>(FBufferSize),
                            block, static_cast<size_t>(FBufferSize));
            }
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
    const ReadShape read = ReadBackShape(FBufferSize);
    const int readBlocks = read.Depth * read.BlocksPerTransfer;
    try {
        bool random = false;
        bool verify = false;
        for (int i = 0; i < FPassCount; ++i) {
            random = random || FMethod->GetPass(i)->Kind == pkRandom;
            verify = verify || FMethod->GetPass(i)->Verify;
        }
        if (random && blocks >= 2) {
            FRandomRing = std::make_unique<AlignedMemory>(static_cast<size_t>(blocks) *
                                                          static_cast<size_t>(FBufferSize));
            FRandomRingBlocks = blocks;
        }
        if (verify && readBlocks >= 2) {
            FReadRing = std::make_unique<AlignedMemory>(static_cast<size_t>(readBlocks) *
                                                        static_cast<size_t>(FBufferSize));
            FReadRingBlocks = readBlocks;
        }
    } catch (const std::bad_alloc&) {
        // Not an error: the passes and the read-back then move one block at a time.
        FRandomRing.reset();
        FRandomRingBlocks = 0;
        FReadRing.reset();
        FReadRingBlocks = 0;
    }
}

void TEraser::FreeBuffers() {
    FRandomRing.reset();
    FRandomRingBlocks = 0;
    FBlockCopies = 1;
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
    FHandle = FIO->OpenFile(FFilePath, GENERIC_READ | GENERIC_WRITE, 0, creationDisposition,
                            TargetFlags());
    return FHandle;
}

DWORD TEraser::TargetFlags() {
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
    return flags;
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
        DiscardRunAhead();
        if (OnWipeEnd) {
            OnWipeEnd(this, false);
        }
        throw;
    }
    if (!result) {
        DiscardRunAhead(); // the descendant starts no further region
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
        if (!FlushPass(i == FPassCount - 1 && !pass->Verify)) {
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

std::unique_ptr<TEraser::TPassWriter>
TEraser::StartPass(HANDLE file, int passIndex, std::int64_t startPos, std::uint32_t blockCount,
                   int lastBlockSize, bool growing, bool oneAtATime, std::int64_t extent) {
    const TWipePass* pass = FMethod->GetPass(passIndex);
    const bool random = pass->Kind == pkRandom;
    const bool ring = random && FRandomRing;
    // Constant and pattern passes write their one prepared block, once per block; a random
    // block in flight holds its own bytes until it is settled (without a ring, one block at
    // a time, filled anew before each write).
    unsigned char* fixedBlock = random ? nullptr : PassBlock(passIndex, FBufferSize);
    // The copy at the block's place in its transfer: consecutive blocks of a transfer name
    // consecutive memory. The shared block holds one copy.
    const int copies = FPassBlock[static_cast<size_t>(passIndex)] >= 0 ? FBlockCopies : 1;
    auto fill = [this, pass, passIndex, random, ring, fixedBlock, copies](int memoryBlock,
                                                                          int len) {
        if (ring) {
            unsigned char* block = FRandomRing->Data() + static_cast<size_t>(memoryBlock) *
                                                             static_cast<size_t>(FBufferSize);
            RandomFill(block, len, pass->RandomLow, pass->RandomHigh);
            return block;
        }
        if (random) {
            return PassBlock(passIndex, len);
        }
        return fixedBlock +
               static_cast<size_t>(memoryBlock % copies) * static_cast<size_t>(FBufferSize);
    };
    auto writer = std::make_unique<TPassWriter>(
        file,
        TTransferWindow::TLimits{oneAtATime ? 1 : TransfersInFlight,
                                 oneAtATime ? 1 : BlocksPerTransfer(FBufferSize),
                                 random ? FRandomRingBlocks : TTransferWindow::Unlimited},
        growing && FEraserKind == 3, startPos, extent);
    writer->file = file;
    writer->pass = passIndex;
    writer->start = startPos;
    writer->blockCount = blockCount;
    writer->lastBlockSize = lastBlockSize;
    RoomAhead* room = &writer->room;
    // Every block, the last one too (it may hold 0 bytes).
    writer->window.WriteBlocks(
        {startPos, FBufferSize, blockCount + 1, lastBlockSize, true}, fill,
        [room](std::int64_t offset, std::int64_t bytes) { room->BeforeWrite(offset, bytes); });
    return writer;
}

std::unique_ptr<TEraser::TPassWriter> TEraser::TakeRunAhead(int passIndex, std::int64_t startPos,
                                                            std::uint32_t blockCount,
                                                            int lastBlockSize) {
    if (FRunAhead && FRunAhead->file == FHandle && FRunAhead->pass == passIndex &&
        FRunAhead->start == startPos && FRunAhead->blockCount == blockCount &&
        FRunAhead->lastBlockSize == lastBlockSize && FGrowing) {
        return std::move(FRunAhead);
    }
    DiscardRunAhead();
    return nullptr;
}

void TEraser::DiscardRunAhead() {
    FRunAhead.reset();
}

bool TEraser::FlushPass(bool lastUnchecked) {
    DiscardRunAhead();
    std::optional<TNextRegion> next;
    if (lastUnchecked && FPrepareNext && FLastPassAsynchronous && !FDiskFullInRegion) {
        next = FPrepareNext();
    }
    // Ahead only for a first pass that writes one prepared block: its blocks keep their
    // bytes however long they wait to be reported (a random block's memory is filled again).
    const int first = 0;
    if (!next || next->Handle == INVALID_HANDLE_VALUE || next->OneAtATime || next->Size < 0 ||
        FPassCount == 0 || FMethod->GetPass(first)->Kind == pkRandom ||
        FPassBlock[static_cast<size_t>(first)] < 0) {
        return FIO->Flush(FHandle);
    }
    std::int64_t value = next->Size;
    const std::uint32_t blockCount = DivInt64(value, static_cast<std::uint32_t>(FBufferSize));
    value = next->Size;
    const int lastBlockSize =
        static_cast<int>(ModInt64(value, static_cast<std::uint32_t>(FBufferSize)));
    std::unique_ptr<TPassWriter> writer =
        StartPass(next->Handle, first, 0, blockCount, lastBlockSize, true, false, next->Size);
    if (!writer->window.Asynchronous()) {
        return FIO->Flush(FHandle);
    }
    // The flush runs beside the queue: nothing of this thread's state is touched by it.
    std::atomic<bool> flushed{false};
    BOOL ok = FALSE;
    DWORD error = ERROR_SUCCESS;
    const HANDLE file = FHandle;
    std::thread flusher([&] {
        ok = FlushFileBuffers(file);
        error = ok ? ERROR_SUCCESS : GetLastError();
        flushed.store(true);
    });
    {
        const ScopeExit join([&] { flusher.join(); });
        while (!flushed.load() && writer->window.More()) {
            const TTransferWindow::TBlock block = writer->window.Next();
            writer->taken.push_back(block);
            if (block.Moved < block.Length) {
                break; // asked about in its turn, once the region has started
            }
        }
    }
    FRunAhead = std::move(writer);
    if (ok) {
        return true;
    }
    // Asked about as FIO->Flush asks: Retry flushes again (and asks about its failures).
    SetLastError(error);
    return FIO->AskDecision(ioFlushBuffers) == pdRetry && FIO->Flush(FHandle);
}

TEraser::TPassRun TEraser::WritePass(int passIndex, std::int64_t startPos, std::uint32_t blockCount,
                                     int lastBlockSize, std::uint64_t& crc) {
    std::unique_ptr<TPassWriter> writer =
        TakeRunAhead(passIndex, startPos, blockCount, lastBlockSize);
    if (!writer) {
        writer = StartPass(FHandle, passIndex, startPos, blockCount, lastBlockSize, FGrowing,
                           FGrowing && FFillOneAtATime, FRegionExtent);
    }
    const TWipePass* pass = FMethod->GetPass(passIndex);
    TPassRun& run = writer->run;
    TTransferWindow& window = writer->window;
    RoomAhead& room = writer->room;
    FLastPassAsynchronous = window.Asynchronous();

    while (!writer->taken.empty() || window.More()) {
        TTransferWindow::TBlock block;
        if (!writer->taken.empty()) {
            block = writer->taken.front(); // moved while the region before was flushed
            writer->taken.pop_front();
        } else {
            block = window.Next();
        }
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
        const ReadShape shape = ReadBackShape(FBufferSize);
        TTransferWindow window(
            FHandle, {shape.Depth, shape.BlocksPerTransfer, FReadRing ? FReadRingBlocks : 0});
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
