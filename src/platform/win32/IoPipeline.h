// Several file transfers in flight at once, their results taken in the order they were
// queued. Over io_uring where the kernel allows it; otherwise (no io_uring, a container that
// forbids it, a FUSE volume, a test's system-call seam installed, or ForceSynchronous) every
// transfer runs at once through the platform's ReadFile/WriteFile, so its result still waits in the
// queue behind the earlier ones and a caller sees the same order either way. A transfer that
// io_uring fails is run once more through the plain calls before its failure counts.
#pragma once

#include "platform/win32/Win32Types.h"

#include <cstdint>
#include <memory>

// One piece of a vectored write: the same prepared block may be named several times.
struct IoPiece {
    const void* Data = nullptr;
    DWORD Size = 0;
};

class IoPipeline {
public:
    struct Completion {
        std::int64_t Done = 0; // bytes moved before the transfer stopped
        DWORD Error = 0;       // the Win32 code that stopped it; 0 with Done short: end of room
    };

    // Transfers of one file, at most depth in flight; a write takes at most MaxPieces
    // pieces. Files of FUSE volumes are moved synchronously: their daemons take writes in
    // the order they come and do not all cope with a later one arriving first.
    IoPipeline(HANDLE file, int depth);
    ~IoPipeline(); // waits for every transfer in flight: the kernel may still use their memory
    IoPipeline(const IoPipeline&) = delete;
    IoPipeline& operator=(const IoPipeline&) = delete;

    static constexpr int MaxPieces = 64;

    bool Asynchronous() const;
    int Depth() const { return depth_; }
    int InFlight() const { return static_cast<int>(queued_ - taken_); }
    bool Full() const { return InFlight() >= depth_; }

    // Queue one transfer at a file offset. Precondition: !Full(). The memory must stay
    // valid and unchanged until its result has been taken with Next (or the pipeline is
    // destroyed).
    void Write(HANDLE file, const IoPiece* pieces, int count, std::int64_t offset);
    void Read(HANDLE file, void* buffer, DWORD count, std::int64_t offset);
    // The result of the oldest transfer in flight, waiting for it. Precondition: InFlight().
    Completion Next();
    // Takes and drops every result in flight.
    void Drain();

    // True makes every pipeline created afterwards synchronous (tests, benchmarks). The
    // environment variable VOIDMARK_PLAIN_IO=1 does the same for a whole process.
    static void ForceSynchronous(bool force);

private:
    struct Ring;
    struct Slot;
    Slot& SlotFor(std::uint64_t sequence);
    void RunNow(Slot& slot);
    void Submit(void* preparedEntry, Slot& slot);

    int depth_;
    std::uint64_t queued_ = 0;
    std::uint64_t taken_ = 0;
    std::unique_ptr<Slot[]> slots_;
    std::unique_ptr<Ring> ring_; // null: synchronous
};
