/*
 * Moves a run of blocks through an IoPipeline a few transfers ahead of the caller, then hands them
 * back one at a time in file order. QueueAhead fills free slots of a ring sized inFlight_ with
 * transfers of up to group_ consecutive blocks, and Queue starts the read or write of each. Next
 * walks the blocks of one transfer, taking that transfer's result from the pipeline the first time
 * it is reached. Settle takes any results still pending. Results are taken from the pipeline in
 * the order the transfers were queued.
 */
#include "engine/TransferWindow.h"

#include <algorithm>
#include <utility>

// The pipeline's depth bounds the transfers in flight, and blocks are grouped only on the
// asynchronous path. A MemoryBlocks limit then caps both, so that at most group_ * inFlight_ block
// memories are ever in use.
TTransferWindow::TTransferWindow(HANDLE file, const TLimits& limits)
    : file_(file), pipeline_(file, limits.Depth) {
    inFlight_ = pipeline_.Depth();
    group_ = pipeline_.Asynchronous()
                 ? std::clamp(limits.BlocksPerTransfer, 1, IoPipeline::MaxPieces)
                 : 1;
    if (limits.MemoryBlocks == 0) {
        inFlight_ = 1;
        group_ = 1;
    } else if (limits.MemoryBlocks != Unlimited) {
        group_ = std::min(group_, limits.MemoryBlocks);
        inFlight_ = std::min(inFlight_, limits.MemoryBlocks / group_);
    }
    transfers_.resize(static_cast<size_t>(inFlight_));
    blockData_.resize(static_cast<size_t>(inFlight_) * static_cast<size_t>(group_));
}

void TTransferWindow::WriteBlocks(const TBlocks& blocks, TFill fill, TBeforeWrite beforeWrite) {
    blocks_ = blocks;
    fill_ = std::move(fill);
    beforeWrite_ = std::move(beforeWrite);
}

void TTransferWindow::ReadBlocks(const TBlocks& blocks, unsigned char* memory) {
    blocks_ = blocks;
    readMemory_ = memory;
}

TTransferWindow::TBlock TTransferWindow::Next() {
    // The first call, and each call after the last block of the current transfer, moves to the
    // next transfer. Queuing comes first because the finished transfer's slot and memory may now
    // be reused.
    if (handedOut_ == 0 || inTransfer_ == At(taken_ - 1).Count) {
        QueueAhead();
        TTransfer& next = At(taken_++);
        // Settle may already have taken this result. A transfer that was never queued holds no
        // result in the pipeline and must not take one.
        if (next.Queued && !next.Taken) {
            next.Result = pipeline_.Next();
            next.Taken = true;
        }
        inTransfer_ = 0;
    }
    const std::uint64_t sequence = taken_ - 1;
    const TTransfer& t = At(sequence);
    const auto slot = static_cast<size_t>(sequence % static_cast<std::uint64_t>(inFlight_));
    const std::int64_t at = std::int64_t(inTransfer_) * blocks_.BlockSize; // in the transfer
    TBlock block;
    block.Data = blockData_[slot * static_cast<size_t>(group_) + static_cast<size_t>(inTransfer_)];
    block.Length = Length(t.First + static_cast<std::uint32_t>(inTransfer_));
    block.Offset = blocks_.Start + std::int64_t(t.First) * blocks_.BlockSize + at;
    // For example, with BlockSize 4096, the block at inTransfer_ 2 starts at 8192. If Done is
    // 10000, Moved is 1808, and Error is the transfer's error. The block after it gets Moved 0 and
    // Error 0, but Failed is still set.
    block.Moved = static_cast<int>(std::clamp<std::int64_t>(t.Result.Done - at, 0, block.Length));
    if (block.Moved < block.Length) {
        block.Error = t.Result.Done >= at ? t.Result.Error : 0;
        block.Failed = t.Result.Error != 0;
    }
    ++inTransfer_;
    ++handedOut_;
    return block;
}

void TTransferWindow::Settle() {
    // This covers only the transfers after the one being handed out, which was taken when Next
    // reached it.
    for (std::uint64_t sequence = taken_; sequence < queued_; ++sequence) {
        TTransfer& t = At(sequence);
        if (t.Queued && !t.Taken) {
            t.Result = pipeline_.Next();
            t.Taken = true;
        }
    }
}

void TTransferWindow::QueueAhead() {
    // Blocks at or past grouped go alone. With Count 10, group 4 and LastAlone, the transfers are
    // [0-3], [4-7], [8] and [9]. Without LastAlone they are [0-3], [4-7] and [8-9].
    const std::uint32_t grouped =
        blocks_.LastAlone && blocks_.Count > 0 ? blocks_.Count - 1 : blocks_.Count;
    while (queuedTo_ < blocks_.Count && queued_ - taken_ < static_cast<std::uint64_t>(inFlight_)) {
        const auto slot = static_cast<int>(queued_ % static_cast<std::uint64_t>(inFlight_));
        TTransfer& t = transfers_[static_cast<size_t>(slot)];
        // The reset clears Queued and Taken left over from the slot's previous transfer.
        t = TTransfer{};
        t.First = queuedTo_;
        t.Count = queuedTo_ >= grouped
                      ? 1
                      : static_cast<int>(std::min<std::uint32_t>(static_cast<std::uint32_t>(group_),
                                                                 grouped - queuedTo_));
        Queue(t, slot);
        ++queued_;
        queuedTo_ += static_cast<std::uint32_t>(t.Count);
    }
}

void TTransferWindow::Queue(TTransfer& t, int slot) {
    const std::int64_t offset = blocks_.Start + std::int64_t(t.First) * blocks_.BlockSize;
    const int firstMemory = slot * group_;
    unsigned char** data = &blockData_[static_cast<size_t>(firstMemory)];
    std::int64_t bytes = 0;
    // A slot's blocks are consecutive in the read memory, so one read of their summed length fills
    // them all.
    if (readMemory_) {
        unsigned char* memory =
            readMemory_ + static_cast<size_t>(firstMemory) * static_cast<size_t>(blocks_.BlockSize);
        for (int j = 0; j < t.Count; ++j) {
            data[j] = memory + static_cast<size_t>(j) * static_cast<size_t>(blocks_.BlockSize);
            bytes += Length(t.First + static_cast<std::uint32_t>(j));
        }
        if (bytes > 0) {
            pipeline_.Read(file_, memory, static_cast<DWORD>(bytes), offset);
            t.Queued = true;
        }
        return;
    }
    for (int j = 0; j < t.Count; ++j) {
        const int len = Length(t.First + static_cast<std::uint32_t>(j));
        data[j] = fill_(firstMemory + j, len);
        pieces_[j] = IoPiece{data[j], static_cast<DWORD>(len)};
        bytes += len;
    }
    // This is called even when bytes is 0, although no write is then queued.
    if (beforeWrite_) {
        beforeWrite_(offset, bytes);
    }
    if (bytes > 0) {
        pipeline_.Write(file_, pieces_, t.Count, offset);
        t.Queued = true;
    }
}
