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
    return static_cast<int>(FBuffers.size()) + (FVerifyBuffer ? 1 : 0);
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
            for (int i = 0; i < FPassCount; ++i) {
                FBuffers.push_back(std::make_unique<AlignedMemory>(static_cast<size_t>(size)));
            }
            FVerifyBuffer = std::make_unique<AlignedMemory>(static_cast<size_t>(size));
            FBufferSize = size;
            return true;
        } catch (const std::bad_alloc&) {
            FreeBuffers();
        }
    }
    return false;
}

void TEraser::PrepareBuffers() {
    for (int i = 0; i < FPassCount; ++i) {
        const TWipePass* pass = FMethod->GetPass(i);
        unsigned char* block = FBuffers[static_cast<size_t>(i)]->Data();
        if (pass->Kind == pkConstant) {
            std::memset(block, pass->Value, static_cast<size_t>(FBufferSize));
        } else if (pass->Kind == pkPattern) {
            PatternFill(block, FBufferSize, pass->Pattern.c_str());
        } // a random block is filled anew before every write
    }
}

void TEraser::FreeBuffers() {
    FBuffers.clear();
    FVerifyBuffer.reset();
}

bool TEraser::BeginJob() {
    FStopRequested = false;
    FIODecision = ehIgnore;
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
    std::int64_t value = size;
    const std::uint32_t blockCount = DivInt64(value, static_cast<std::uint32_t>(FBufferSize));
    const int lastBlockSize =
        static_cast<int>(ModInt64(value, static_cast<std::uint32_t>(FBufferSize)));

    int positioningRestarts = 0;
    int i = 0;
    while (i < FPassCount) {
        FCurrentPass = i;
        if (OnPassStart) {
            OnPassStart(this, i);
        }
        std::uint64_t passCRC;
        CRCInit(passCRC);
        unsigned char* block = FBuffers[static_cast<size_t>(i)]->Data();
        int len = FBufferSize;
        const TWipePass* pass = FMethod->GetPass(i);

        if (TProtectedFileIO::SeekFailed(FIO->Seek64(FHandle, FILE_BEGIN, startPos))) {
            if (FIO->LastDecision == pdIgnore && positioningRestarts < MaxPositioningRestarts) {
                ++positioningRestarts;
                continue;
            }
            return false;
        }
        positioningRestarts = 0;

        bool diskFull = false;
        std::uint32_t leftAtBlock = 0;
        int writtenInLastBlock = 0;
        for (std::uint32_t b = 1; b <= blockCount + 1; ++b) {
            if (b > blockCount) {
                len = lastBlockSize; // may be 0: a write of 0 bytes is then issued
            }
            if (pass->Kind == pkRandom) {
                RandomFill(block, len, pass->RandomLow, pass->RandomHigh);
            }
            int written = FIO->Write(FHandle, block, static_cast<DWORD>(len));
            if (pass->Verify && written > 0) {
                CRCUpdate(block, written, passCRC);
            }
            if (written < len) {
                const int decision = FIO->LastDecision;
                if (decision == pdDiskFull) {
                    diskFull = true;
                    leftAtBlock = b;
                    writtenInLastBlock = std::max(written, 0);
                    FDiskFullInRegion = true;
                    break;
                }
                if (decision == pdSkip || decision == pdAbort) {
                    return false;
                }
            }
            FProgress += len;
            ShowProgress();
            if (FStopRequested) {
                return false;
            }
        }

        if (!FIO->Flush(FHandle)) {
            if (FIO->LastDecision == pdSkip || FIO->LastDecision == pdAbort) {
                return false;
            }
        }

        if (pass->Verify) {
            const std::int64_t expected = CRCFinal(passCRC);
            const std::int64_t saved = FProgress;
            // After a full drive, read back exactly what the pass wrote: the whole blocks
            // before the one that filled the drive, then the bytes of that one. (Counting
            // one whole block less and reading the last-block length in its place would
            // stop early, or read nothing, whenever that length is 0 or the drive filled
            // in the first block, and report a checksum failure for data that is intact.)
            const int fullReads =
                diskFull ? static_cast<int>(leftAtBlock) - 1 : static_cast<int>(blockCount);
            const int lastRead = diskFull ? writtenInLastBlock : lastBlockSize;
            bool abortRegion = false;
            const std::int64_t readCRC = ReadBackRegion(fullReads, lastRead, startPos, abortRegion);
            if (abortRegion) {
                return false;
            }
            if (readCRC != expected) {
                TErrorHandlingDecision decision = ehIgnore;
                if (OnCRCError) {
                    OnCRCError(this, i, decision);
                }
                if (decision != ehAbort) {
                    FStopRequested = false; // a stop requested during the read-back is withdrawn
                }
                if (decision == ehRetry) {
                    FProgress = saved - size;
                    continue; // the same pass again, with fresh random bytes
                }
                if (decision == ehIgnore) {
                    FProgress = saved + size;
                } else {
                    return false;
                }
            }
        }
        ++i;
    }
    return true;
}

std::int64_t TEraser::ReadBackRegion(int fullReads, int lastBlockSize, std::int64_t startPos,
                                     bool& abortRegion) {
    abortRegion = false;
    if (OnCRCStart) {
        OnCRCStart(this, FCurrentPass);
    }
    std::uint64_t crc;
    CRCInit(crc);
    if (fullReads >= 0 &&
        !TProtectedFileIO::SeekFailed(FIO->Seek64(FHandle, FILE_BEGIN, startPos))) {
        int failedInARow = 0;
        for (int read = 1;; ++read) {
            const int len = (read == fullReads + 1) ? lastBlockSize : FBufferSize;
            const int got = FIO->Read(FHandle, FVerifyBuffer->Data(), len);
            if (got < 0) {
                if (FIO->LastDecision == pdSkip || FIO->LastDecision == pdAbort) {
                    abortRegion = true;
                    return 0;
                }
                if (++failedInARow >= MaxFailedReadsInARow) {
                    break;
                }
            } else {
                failedInARow = 0;
            }
            if (got == 0) {
                break;
            }
            if (got > 0) {
                CRCUpdate(FVerifyBuffer->Data(), got, crc);
            }
            FProgress += len;
            ShowProgress();
            if (FStopRequested) {
                break;
            }
        }
    }
    return CRCFinal(crc);
}

void TEraser::IOFailure(TEraseIOErrors ioError, int& decision) {
    decision = pdIgnore;
    const DWORD err = GetLastError();
    if (FEraserKind == 3) {
        // Filling the drive is the free-space eraser's job: a full drive ends the pass.
        if (err == ERROR_DISK_FULL) {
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
