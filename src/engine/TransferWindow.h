// The blocks of one run of the eraser in flight at once, below its block-by-block contract:
// consecutive blocks go to the disk several to a transfer, several transfers ahead, and come
// back one block at a time in file order, each as its transfer left it.
#pragma once

#include "platform/win32/IoPipeline.h"
#include "platform/win32/Win32Types.h"

#include <cstdint>
#include <functional>
#include <vector>

class TTransferWindow {
public:
    static constexpr int Unlimited = -1;

    // How much may be in flight.
    struct TLimits {
        int Depth = 1;             // transfers at most
        int BlocksPerTransfer = 1; // at most, where the system takes several transfers at once
        // Block memories the transfers in flight hold between them (each block in flight
        // keeps its own until it is handed back); 0: one block at a time; Unlimited: every
        // block writes the same prepared memory.
        int MemoryBlocks = Unlimited;
    };

    // The blocks of a run, in file order from Start: Count of them, each BlockSize bytes but
    // the last, which holds LastSize (0 .. BlockSize; a block of 0 bytes is never queued).
    struct TBlocks {
        std::int64_t Start = 0;
        int BlockSize = 0;
        std::uint32_t Count = 0;
        int LastSize = 0;
        // The last block goes in a transfer of its own, so that a short one cannot take the
        // whole blocks before it off the asynchronous path.
        bool LastAlone = false;
    };

    // One block as its transfer left it.
    struct TBlock {
        unsigned char* Data = nullptr;
        int Length = 0;
        std::int64_t Offset = 0; // in the file
        int Moved = 0;           // bytes of it the transfer moved
        // The failure that stopped the transfer inside this block; 0 when the block was moved
        // whole, never tried (the failure came earlier), or cut short without a reason.
        DWORD Error = 0;
        // A failure stopped its transfer before the block was moved whole (so a short read is
        // no end of the file).
        bool Failed = false;
    };

    // The memory of the block with this index (below MemoryBlocks where that is limited),
    // holding what a block of len bytes writes: called as its transfer is queued.
    using TFill = std::function<unsigned char*(int memoryBlock, int len)>;
    // Called before a write of bytes at offset is queued.
    using TBeforeWrite = std::function<void(std::int64_t offset, std::int64_t bytes)>;

    TTransferWindow(HANDLE file, const TLimits& limits);
    TTransferWindow(const TTransferWindow&) = delete;
    TTransferWindow& operator=(const TTransferWindow&) = delete;

    bool Asynchronous() const { return pipeline_.Asynchronous(); }

    // What the window moves; one of them, once, before the first Next.
    void WriteBlocks(const TBlocks& blocks, TFill fill, TBeforeWrite beforeWrite);
    // memory holds MemoryBlocks blocks (one when there are none); each transfer reads into
    // consecutive blocks of it.
    void ReadBlocks(const TBlocks& blocks, unsigned char* memory);

    bool More() const { return handedOut_ < blocks_.Count; }
    // The next block in file order, once its transfer is done. Moving on to a new transfer
    // first queues ahead as far as the limits allow: the blocks handed out before it are
    // done with, and their memory is filled again. Precondition: More().
    TBlock Next();
    // Every transfer in flight finishes (their results wait for their blocks): before the
    // block last handed out is asked about on its own, so nothing behind it is still moving.
    void Settle();
    // Drops every transfer in flight: the run ends before its last block.
    void Drain() { pipeline_.Drain(); }

private:
    struct TTransfer {
        std::uint32_t First = 0; // its first block
        int Count = 0;           // blocks
        bool Queued = false;     // in the pipeline; else nothing to move (a block of 0 bytes)
        bool Taken = false;      // its result taken from the pipeline already
        IoPipeline::Completion Result;
    };
    void QueueAhead();
    void Queue(TTransfer& t, int slot);
    int Length(std::uint32_t block) const {
        return block + 1 < blocks_.Count ? blocks_.BlockSize : blocks_.LastSize;
    }
    TTransfer& At(std::uint64_t sequence) {
        return transfers_[static_cast<size_t>(sequence % static_cast<std::uint64_t>(inFlight_))];
    }

    HANDLE file_;
    IoPipeline pipeline_;
    int inFlight_ = 1;
    int group_ = 1;
    TBlocks blocks_;
    TFill fill_;
    TBeforeWrite beforeWrite_;
    unsigned char* readMemory_ = nullptr; // null: the window writes
    // One record per transfer in flight, and the memory of each block in it, by slot: a
    // transfer of sequence s is in slot s % inFlight_.
    std::vector<TTransfer> transfers_;
    std::vector<unsigned char*> blockData_;
    IoPiece pieces_[IoPipeline::MaxPieces];
    std::uint32_t queuedTo_ = 0;  // blocks queued
    std::uint64_t queued_ = 0;    // transfers queued
    std::uint64_t taken_ = 0;     // transfers whose blocks are being or have been handed out
    std::uint32_t handedOut_ = 0; // blocks handed out
    int inTransfer_ = 0;          // of them, in the transfer now handed out
};
