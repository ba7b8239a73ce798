/*
 * Moves data between the caller's blocks and chosen extents of a device through one descriptor, in
 * pieces of at most ChunkBytes. Write takes each piece from NextBlock and writes it where it lies.
 * Read reads each piece into one aligned buffer, sized for the largest piece, and hands it to
 * Progress. Both stop at the first error and name the byte where Transfer stopped through At.
 * Flush makes the writes durable; Read, when the descriptor is not direct, also flushes and drops
 * the cache itself before it reads.
 */
#include "platform/volume/DeviceExtentWriter.h"

#include "platform/util/AlignedMemory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <new>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Error text for the caller: At("reading", 4096, EIO) gives "reading the device failed at byte
// 4096: " followed by the strerror text.
std::string At(const char* what, std::uint64_t offset, int error) {
    return std::string(what) + " the device failed at byte " + std::to_string(offset) + ": " +
           std::strerror(error);
}

// Moves length bytes at offset, resuming short transfers; EINTR is tried again. 0, or the
// error with offset moved to the byte it happened at.
template <typename Call>
int Transfer(Call call, unsigned char* data, std::size_t length, std::uint64_t& offset) {
    // offset is rewritten on each pass so that an error names the first byte not moved. A 1 MiB
    // transfer at 8192 that fails after 4096 bytes reports 12288.
    std::size_t done = 0;
    const std::uint64_t start = offset;
    while (done < length) {
        offset = start + done;
        const ssize_t n = call(data + done, length - done, static_cast<off_t>(offset));
        if (n < 0) {
            // An interrupted call retries the same remainder at the same offset.
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // A call that moves nothing would make the loop spin for ever, so it is taken as the
        // device ending inside the extent.
        if (n == 0) {
            return ENOSPC; // the device ends before the extent
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

} // namespace

DeviceExtentWriter::DeviceExtentWriter(int fd) : fd_(fd) {
    // direct_ stays false when F_GETFL fails or the device refuses O_DIRECT; transfers then go
    // through the cache on the same descriptor.
    const int flags = fcntl(fd_, F_GETFL);
    direct_ = flags >= 0 && ((flags & O_DIRECT) || fcntl(fd_, F_SETFL, flags | O_DIRECT) == 0);
}

tl::expected<std::uint64_t, std::string>
DeviceExtentWriter::Write(const std::vector<DeviceExtent>& extents, const NextBlock& next,
                          const Progress& progress) const {
    std::uint64_t written = 0;
    for (const DeviceExtent& extent : extents) {
        // Each extent is cut into pieces of at most ChunkBytes, so a 10 MiB extent gives pieces of
        // 4, 4 and 2 MiB.
        for (std::uint64_t at = 0; at < extent.length;) {
            const auto length =
                static_cast<std::size_t>(std::min<std::uint64_t>(ChunkBytes, extent.length - at));
            // The block is only read from; pwrite takes it as it is.
            auto* data = const_cast<unsigned char*>(next(length));
            // The offset is passed by reference so that, after a failure, it holds the byte where
            // the transfer stopped.
            std::uint64_t offset = extent.offset + at;
            const int error = Transfer(
                [this](unsigned char* d, std::size_t n, off_t o) { return pwrite(fd_, d, n, o); },
                data, length, offset);
            if (error != 0) {
                // The run ends at the first failing piece; the pieces before it are already on the
                // device.
                return tl::make_unexpected(At("writing to", offset, error));
            }
            at += length;
            written += length;
            // A stop from progress returns the count that includes the piece just written.
            if (progress && !progress(data, length)) {
                return written;
            }
        }
    }
    return written;
}

tl::expected<void, std::string> DeviceExtentWriter::Flush() const {
    if (fsync(fd_) != 0) {
        return tl::make_unexpected(std::string("flushing the device failed: ") +
                                   std::strerror(errno));
    }
    return {};
}

tl::expected<std::uint64_t, std::string>
DeviceExtentWriter::Read(const std::vector<DeviceExtent>& extents, const Progress& progress) const {
    if (!direct_) {
        // Through the cache a read would find what was written there, not on the medium.
        if (fsync(fd_) != 0 || ioctl(fd_, BLKFLSBUF, 0) != 0) {
            posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
        }
    }
    std::uint64_t total = 0;
    for (const DeviceExtent& extent : extents) {
        // The buffer need only hold the largest piece any extent yields: extents of 512 KiB and 10
        // MiB need 4 MiB.
        total = std::max<std::uint64_t>(total, std::min<std::uint64_t>(extent.length, ChunkBytes));
    }
    std::unique_ptr<AlignedMemory> buffer;
    try {
        // At least 4096 bytes are allocated, so an empty list or tiny extents still get a buffer.
        buffer = std::make_unique<AlignedMemory>(std::max<std::uint64_t>(total, 4096));
    } catch (const std::bad_alloc&) {
        return tl::make_unexpected(std::string("out of memory for reading the device back"));
    }
    std::uint64_t read = 0;
    for (const DeviceExtent& extent : extents) {
        for (std::uint64_t at = 0; at < extent.length;) {
            const auto length =
                static_cast<std::size_t>(std::min<std::uint64_t>(ChunkBytes, extent.length - at));
            std::uint64_t offset = extent.offset + at;
            const int error = Transfer(
                [this](unsigned char* d, std::size_t n, off_t o) { return pread(fd_, d, n, o); },
                buffer->Data(), length, offset);
            if (error != 0) {
                return tl::make_unexpected(At("reading", offset, error));
            }
            at += length;
            read += length;
            // The same buffer is filled again for the next piece, so progress must take what it
            // needs from data before it returns.
            if (progress && !progress(buffer->Data(), length)) {
                return read;
            }
        }
    }
    return read;
}
