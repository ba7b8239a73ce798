#include "engine/BaseEraser.h"

#include "engine/CRC32.h"
#include "engine/DiskInfo.h"
#include "engine/EraseTools.h"
#include "platform/FileApi.h"
#include "wipers/Wipers.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {
// A read-back gives up after this many reads in a row that could not even step over
// their block (the read and the move after it both failed and were ignored), so that a
// file that can no longer be positioned cannot keep the read-back going without end.
constexpr int MaxFailedReadsInARow = 16;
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

void TEraser::FreeBuffers() {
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
    return FReady;
}

HANDLE TEraser::OpenTargetFile(DWORD creationDisposition) {
    if (!FReady) {
        return INVALID_HANDLE_VALUE;
    }
    bool direct = DirectWrites;
    if (direct) {
        int bytesPerSector = GetBytesPerSector(FFileName.substr(0, 2) + "\\");
        if (bytesPerSector <= 0 || FBufferSize % bytesPerSector != 0) {
            direct = false;
        }
    }
    DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN;
    if (direct) {
        flags |= FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH;
    }
    FHandle = FIO->OpenFile(FFileName, GENERIC_READ | GENERIC_WRITE, 0, creationDisposition, flags);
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
    struct GrowingReset {
        bool& growing;
        ~GrowingReset() { growing = false; }
    } growingReset{FGrowing};

    int positioningRestarts = 0;
    int i = 0;
    while (i < FPassCount) {
        FCurrentPass = i;
        if (OnPassStart) {
            OnPassStart(this, i);
        }
        std::uint64_t passCRC;
        CRCInit(passCRC);
        const TWipePass* pass = FMethod->GetPass(i);
        std::int64_t value = FRegionExtent;
        const std::uint32_t blockCount = DivInt64(value, static_cast<std::uint32_t>(FBufferSize));
        value = FRegionExtent;
        const int lastBlockSize =
            static_cast<int>(ModInt64(value, static_cast<std::uint32_t>(FBufferSize)));
        int len = FBufferSize;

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
        std::int64_t covered = 0;
        std::int64_t written = 0;
        FGrowing = !FRegionExtentFixed;
        for (std::uint32_t b = 1; b <= blockCount + 1; ++b) {
            if (b > blockCount) {
                len = lastBlockSize; // may be 0: a write of 0 bytes is then issued
            }
            unsigned char* block = PassBlock(i, len);
            const int done = FIO->Write(FHandle, block, static_cast<DWORD>(len));
            if (done > 0) {
                written += done;
                if (pass->Verify) {
                    CRCUpdate(block, done, passCRC);
                }
            }
            if (done < len) {
                const int decision = FIO->LastDecision;
                if (decision == pdDiskFull) {
                    // Only while the region grows: the drive is full, the pass ends here.
                    covered += std::max(done, 0);
                    FDiskFullInRegion = true;
                    break;
                }
                if (decision == pdSkip || decision == pdAbort) {
                    return false;
                }
            }
            covered += len;
            FProgress += len;
            ShowProgress();
            if (FStopRequested) {
                return false;
            }
        }
        FGrowing = false;
        if (!FRegionExtentFixed) {
            // The first pass that ran through sets what every later pass overwrites: the
            // file holds no more than this.
            FRegionExtent = covered;
            FRegionExtentFixed = true;
        }

        if (!FIO->Flush(FHandle)) {
            if (FIO->LastDecision == pdSkip || FIO->LastDecision == pdAbort) {
                return false;
            }
        }

        TPassTally& tally = FPassTallies[static_cast<size_t>(i)];
        std::int64_t checked = 0;
        if (pass->Verify) {
            const std::int64_t expected = CRCFinal(passCRC);
            const std::int64_t saved = FProgress;
            // Exactly what the pass went over: the whole blocks, then the bytes of the
            // last one (or of the one that filled the drive).
            const TReadBack readBack = ReadBackRegion(covered, startPos);
            if (readBack.Aborted || readBack.Stopped) {
                return false; // a stop during the check is a stop, not a checksum failure
            }
            checked = readBack.Read;
            if (readBack.CRC != expected) {
                ++tally.ChecksumMismatches;
                TErrorHandlingDecision decision = ehIgnore;
                if (OnCRCError) {
                    OnCRCError(this, i, decision);
                }
                if (decision == ehRetry) {
                    // Back to where the pass began: its writes and its read-back.
                    FProgress = progressBefore;
                    continue; // the same pass again, with fresh random bytes
                }
                if (decision != ehIgnore) {
                    return false;
                }
                FProgress = saved + covered; // as if the read-back had read it all
                if (FStopRequested) {
                    return false; // requested while the question was open
                }
            }
        }
        tally.Written += written;
        tally.Checked += checked;
        ++i;
    }
    return true;
}

TEraser::TReadBack TEraser::ReadBackRegion(std::int64_t length, std::int64_t startPos) {
    TReadBack result;
    if (OnCRCStart) {
        OnCRCStart(this, FCurrentPass);
    }
    std::uint64_t crc;
    CRCInit(crc);
    if (!TProtectedFileIO::SeekFailed(FIO->Seek64(FHandle, FILE_BEGIN, startPos))) {
        int failedInARow = 0;
        std::int64_t left = length;
        while (left > 0) {
            const int len = static_cast<int>(std::min<std::int64_t>(left, FBufferSize));
            const int got = FIO->Read(FHandle, FVerifyBuffer->Data(), len);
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
                CRCUpdate(FVerifyBuffer->Data(), got, crc);
            }
            left -= len;
            result.Read += len;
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
