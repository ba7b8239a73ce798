/*
 * Reads given byte ranges of a block device, read-only, and hands them to a callback in chunks.
 * Open checks that the path is still the expected block device, prefers O_DIRECT, and learns the
 * sector size; when reading through the cache it first drops what the cache holds. Read queues
 * transfers of up to ChunkBytes through an IoPipeline of Depth slots, each slot with its own
 * region of one aligned buffer, and takes completions oldest slot first. It rereads a failed
 * transfer sector by sector, so readable sectors still reach the callback, and stops once the
 * callback returns false.
 */
#include "platform/volume/DeviceExtentReader.h"

#include "platform/util/AlignedMemory.h"
#include "platform/win32/IoPipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <new>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One queued transfer: where on the device it reads, how many bytes, and the slot memory it fills.
struct Pending {
    std::uint64_t offset = 0;
    std::size_t length = 0;
    unsigned char* data = nullptr;
};

std::string ErrnoText(int error) {
    return std::strerror(error);
}

} // namespace

tl::expected<DeviceExtentReader, std::string> DeviceExtentReader::Open(const std::string& path,
                                                                       dev_t device) {
    DeviceExtentReader reader;
    reader.path_ = path;
    // Read-only, always: the audit must not be able to change a byte of the device.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC | O_NOCTTY);
    // direct_ records whether the O_DIRECT open succeeded; the cached fallback open leaves it
    // false.
    reader.direct_ = fd >= 0;
    // Only EINVAL is taken as O_DIRECT being refused; any other error fails the open.
    if (fd < 0 && errno == EINVAL) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0) {
        return tl::make_unexpected("cannot open " + path + " for reading: " + ErrnoText(errno));
    }
    reader.fd_.Reset(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return tl::make_unexpected("cannot examine " + path + ": " + ErrnoText(errno));
    }
    // The check is made on the descriptor, so a node that now names another device is refused.
    if (!S_ISBLK(st.st_mode) || st.st_rdev != device) {
        return tl::make_unexpected(path + " is not the volume's block device any more");
    }
    // sector_ keeps its default unless the device reports a sector size of at least 512 bytes.
    if (int sector = 0; ::ioctl(fd, BLKSSZGET, &sector) == 0 && sector >= 512) {
        reader.sector_ = static_cast<std::size_t>(sector);
    }
    if (!reader.direct_) {
        // Through the cache a read could find what an earlier reader left there rather than
        // what the medium holds: drop what the cache keeps of the device first.
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    }
    return reader;
}

tl::expected<std::uint64_t, std::string>
DeviceExtentReader::Read(const std::vector<DeviceExtent>& extents, const OnChunk& onChunk) const {
    // The buffer holds one ChunkBytes region per pipeline slot; slot i uses the bytes from i ×
    // ChunkBytes up to the next region.
    std::unique_ptr<AlignedMemory> memory;
    try {
        memory = std::make_unique<AlignedMemory>(ChunkBytes * Depth);
    } catch (const std::bad_alloc&) {
        return tl::make_unexpected(std::string("out of memory for reading the device"));
    }
    const int fd = fd_.Get();
    IoPipeline pipeline(fd, Depth);
    Pending pending[Depth];
    // taken counts the transfers collected. handed counts the bytes given to onChunk, readable or
    // not, and is the result.
    std::uint64_t queued = 0; // transfers queued so far; slot = sequence % Depth
    std::uint64_t taken = 0;
    std::uint64_t handed = 0;
    // Set once onChunk returns false; nothing more is handed over after that.
    bool stopped = false;

    // A transfer that failed is read again sector by sector, synchronously, so one bad
    // sector costs itself and not the whole chunk. Neighbouring sectors that read (or
    // failed) alike are handed over together, the readable ones in place in the chunk's
    // memory.
    auto handFailed = [&](const Pending& p) {
        std::size_t runStart = 0;
        std::string runError; // of the run being gathered; empty: readable
        auto handRun = [&](std::size_t end) {
            if (end == runStart || stopped) {
                return;
            }
            Chunk chunk;
            chunk.offset = p.offset + runStart;
            chunk.length = end - runStart;
            if (runError.empty()) {
                chunk.data = p.data + runStart;
            } else {
                chunk.error = runError;
            }
            handed += chunk.length;
            stopped = !onChunk(chunk);
        };
        for (std::size_t at = 0; at < p.length && !stopped;) {
            // The last piece is shorter than a sector when the chunk length is not a multiple of
            // it.
            const std::size_t n = std::min(sector_, p.length - at);
            ssize_t got = -1;
            // A read is retried only on EINTR; a short read counts as a failure for that sector.
            do {
                got = ::pread(fd, p.data + at, n, static_cast<off_t>(p.offset + at));
            } while (got < 0 && errno == EINTR);
            std::string error;
            if (got != static_cast<ssize_t>(n)) {
                error = got < 0 ? ErrnoText(errno) : "the device ends before the extent";
            }
            // For example, with 512-byte sectors and a 2048-byte chunk whose third sector fails,
            // the runs are 0–1024 readable, 1024–1536 with the error and 1536–2048 readable,
            // handed over as three chunks.
            if (at == 0) {
                runError = error;
            } else if (error != runError) {
                handRun(at);
                runStart = at;
                runError = error;
            }
            at += n;
        }
        handRun(p.length);
    };
    auto takeOne = [&]() {
        // The slot is copied before Next, and the completion is paired with the oldest queued
        // transfer.
        const Pending p = pending[taken % Depth];
        ++taken;
        const IoPipeline::Completion done = pipeline.Next();
        // After a stop, completions are still taken to drain the pipeline, but their data is
        // dropped.
        if (stopped) {
            return;
        }
        // Only a complete, error-free transfer is handed over whole; a short or failed one goes
        // through handFailed.
        if (done.Error == 0 && done.Done == static_cast<std::int64_t>(p.length)) {
            Chunk chunk;
            chunk.offset = p.offset;
            chunk.length = p.length;
            chunk.data = p.data;
            handed += p.length;
            stopped = !onChunk(chunk);
            return;
        }
        handFailed(p);
    };

    for (const DeviceExtent& extent : extents) {
        for (std::uint64_t at = 0; at < extent.length && !stopped;) {
            // When the pipeline reports that it is full, one completion is taken first, which
            // frees the oldest slot for the transfer queued next.
            if (pipeline.Full()) {
                takeOne();
                if (stopped) {
                    break;
                }
            }
            const auto length =
                static_cast<std::size_t>(std::min<std::uint64_t>(ChunkBytes, extent.length - at));
            Pending& p = pending[queued % Depth];
            p.offset = extent.offset + at;
            p.length = length;
            // The slot's region of the shared buffer, chosen by the same sequence number modulo
            // Depth as its Pending entry.
            p.data = memory->Data() + (queued % Depth) * ChunkBytes;
            ++queued;
            pipeline.Read(fd, p.data, static_cast<DWORD>(length),
                          static_cast<std::int64_t>(p.offset));
            at += length;
        }
        if (stopped) {
            break;
        }
    }
    // Every transfer still in flight is collected before the buffer goes out of scope, even after
    // a stop.
    while (pipeline.InFlight() > 0) {
        takeOne();
    }
    return handed;
}
