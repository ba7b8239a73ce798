#include "platform/win32/IoPipeline.h"

#include "platform/drives/FileSystemFacts.h"
#include "platform/util/SystemCalls.h"
#include "platform/win32/FileApi.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <liburing.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <typeinfo>
#include <vector>

namespace {
std::atomic<bool> forcedSynchronous{false};

bool PlainIoWanted() {
    if (forcedSynchronous.load()) {
        return true;
    }
    const char* env = std::getenv("VOIDMARK_PLAIN_IO");
    if (env && *env && std::strcmp(env, "0") != 0) {
        return true;
    }
    // A test that replaced a system call must see every transfer pass through it.
    ISystemCalls& calls = SystemCalls();
    return typeid(calls) != typeid(PosixSystemCalls);
}

bool Aligned(std::uint64_t value, DWORD alignment) {
    return alignment == 0 || value % alignment == 0;
}
} // namespace

struct IoPipeline::Ring {
    io_uring ring{};
};

struct IoPipeline::Slot {
    bool writing = false;
    HANDLE file = INVALID_HANDLE_VALUE;
    std::int64_t offset = 0;
    std::vector<iovec> pieces; // kept until completion: the kernel may read them late
    bool complete = false;
    bool retriedPlain = false;
    Completion result;
};

IoPipeline::IoPipeline(HANDLE file, int depth)
    : depth_(depth < 1 ? 1 : depth), slots_(std::make_unique<Slot[]>(static_cast<size_t>(depth_))) {
    for (int i = 0; i < depth_; ++i) {
        slots_[static_cast<size_t>(i)].pieces.reserve(MaxPieces);
    }
    struct statfs fs {};
    if (PlainIoWanted() || file < 0 || ::fstatfs(static_cast<int>(file), &fs) != 0 ||
        FileSystemFacts::IsFuseMagic(fs.f_type)) {
        return;
    }
    auto ring = std::make_unique<Ring>();
    // Refused by older kernels and by sandboxes that filter io_uring: stay synchronous.
    if (io_uring_queue_init(static_cast<unsigned>(depth_), &ring->ring, 0) == 0) {
        ring_ = std::move(ring);
    }
}

IoPipeline::~IoPipeline() {
    Drain();
    if (ring_) {
        io_uring_queue_exit(&ring_->ring);
    }
}

void IoPipeline::ForceSynchronous(bool force) {
    forcedSynchronous = force;
}

bool IoPipeline::Asynchronous() const {
    return ring_ != nullptr;
}

IoPipeline::Slot& IoPipeline::SlotFor(std::uint64_t sequence) {
    return slots_[static_cast<size_t>(sequence % static_cast<std::uint64_t>(depth_))];
}

// One transfer through the platform's calls (and so through the system-call seam), piece
// after piece, stopping at the first failure or short piece.
void IoPipeline::RunNow(Slot& slot) {
    slot.result = Completion{};
    const auto position = static_cast<std::uint64_t>(slot.offset);
    LONG high = static_cast<LONG>(static_cast<DWORD>(position >> 32));
    SetLastError(ERROR_SUCCESS);
    const DWORD low = SetFilePointer(slot.file, static_cast<LONG>(static_cast<DWORD>(position)),
                                     &high, FILE_BEGIN);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) {
        slot.result.Error = GetLastError();
        slot.complete = true;
        return;
    }
    for (const iovec& piece : slot.pieces) {
        DWORD moved = 0;
        const auto size = static_cast<DWORD>(piece.iov_len);
        const BOOL ok = slot.writing ? WriteFile(slot.file, piece.iov_base, size, &moved, nullptr)
                                     : ReadFile(slot.file, piece.iov_base, size, &moved, nullptr);
        slot.result.Done += moved;
        if (!ok) {
            slot.result.Error = GetLastError();
            break;
        }
        if (moved < size) {
            break;
        }
    }
    slot.complete = true;
}

void IoPipeline::Write(HANDLE file, const IoPiece* pieces, int count, std::int64_t offset) {
    Slot& slot = SlotFor(queued_++);
    slot.writing = true;
    slot.file = file;
    slot.offset = offset;
    slot.complete = false;
    slot.retriedPlain = false;
    slot.pieces.clear();
    const DWORD alignment = ring_ ? GetTransferAlignment(file) : 0;
    bool aligned = Aligned(static_cast<std::uint64_t>(offset), alignment);
    for (int i = 0; i < count && i < MaxPieces; ++i) {
        slot.pieces.push_back(iovec{const_cast<void*>(pieces[i].Data), pieces[i].Size});
        aligned = aligned && Aligned(reinterpret_cast<std::uintptr_t>(pieces[i].Data), alignment) &&
                  Aligned(pieces[i].Size, alignment);
    }
    io_uring_sqe* sqe = ring_ && aligned ? io_uring_get_sqe(&ring_->ring) : nullptr;
    if (!sqe) {
        // Unaligned pieces under direct I/O take the platform's buffered path.
        RunNow(slot);
        return;
    }
    io_uring_prep_writev(sqe, static_cast<int>(file), slot.pieces.data(),
                         static_cast<unsigned>(slot.pieces.size()), static_cast<__u64>(offset));
    Submit(sqe, slot);
}

void IoPipeline::Read(HANDLE file, void* buffer, DWORD count, std::int64_t offset) {
    Slot& slot = SlotFor(queued_++);
    slot.writing = false;
    slot.file = file;
    slot.offset = offset;
    slot.complete = false;
    slot.retriedPlain = false;
    slot.pieces.assign(1, iovec{buffer, count});
    const DWORD alignment = ring_ ? GetTransferAlignment(file) : 0;
    const bool aligned = Aligned(static_cast<std::uint64_t>(offset), alignment) &&
                         Aligned(reinterpret_cast<std::uintptr_t>(buffer), alignment) &&
                         Aligned(count, alignment);
    io_uring_sqe* sqe = ring_ && aligned ? io_uring_get_sqe(&ring_->ring) : nullptr;
    if (!sqe) {
        RunNow(slot);
        return;
    }
    io_uring_prep_read(sqe, static_cast<int>(file), buffer, count, static_cast<__u64>(offset));
    Submit(sqe, slot);
}

namespace {
// The tag of a submission whose completion nobody waits for.
constexpr std::uint64_t ignoredTag = ~std::uint64_t{0};
} // namespace

void IoPipeline::Submit(void* prepared, Slot& slot) {
    auto* sqe = static_cast<io_uring_sqe*>(prepared);
    io_uring_sqe_set_data64(sqe, queued_ - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int submitted = io_uring_submit(&ring_->ring);
        if (submitted >= 0) {
            return;
        }
        if (submitted != -EINTR && submitted != -EAGAIN && submitted != -EBUSY) {
            break;
        }
    }
    // The entry stays queued and a later submission would take it: it becomes a no-op
    // whose completion is dropped, and the transfer runs now through the plain calls.
    io_uring_prep_nop(sqe);
    io_uring_sqe_set_data64(sqe, ignoredTag);
    RunNow(slot);
}

IoPipeline::Completion IoPipeline::Next() {
    Slot& oldest = SlotFor(taken_);
    while (!oldest.complete) {
        io_uring_cqe* cqe = nullptr;
        const int waited = io_uring_wait_cqe(&ring_->ring, &cqe);
        if (waited < 0) {
            if (waited == -EINTR || waited == -EAGAIN) {
                continue;
            }
            // The ring itself failed: nothing more will come from it. The transfers still
            // marked in flight are run again through the plain calls.
            for (std::uint64_t s = taken_; s < queued_; ++s) {
                if (!SlotFor(s).complete) {
                    RunNow(SlotFor(s));
                }
            }
            break;
        }
        const std::uint64_t sequence = io_uring_cqe_get_data64(cqe);
        const int res = cqe->res;
        io_uring_cqe_seen(&ring_->ring, cqe);
        if (sequence == ignoredTag) {
            continue;
        }
        Slot& slot = SlotFor(sequence);
        if (res < 0 && !slot.retriedPlain) {
            // A failed transfer runs again through the plain calls, with every fallback
            // they know (buffered where direct I/O is refused, a fresh handle where a FUSE
            // daemon refuses a read): its result is then the one a synchronous run gives.
            slot.retriedPlain = true;
            RunNow(slot);
            continue;
        }
        slot.result = Completion{};
        if (res < 0) {
            slot.result.Error = Win32ErrorFromErrno(-res);
        } else {
            slot.result.Done = res;
        }
        slot.complete = true;
    }
    ++taken_;
    return oldest.result;
}

void IoPipeline::Drain() {
    while (InFlight() > 0) {
        Next();
    }
}
