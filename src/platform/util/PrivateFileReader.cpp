/*
 * Opens a named file read-only, refuses anything but a regular file, and streams it to onChunk
 * through one heap buffer of ChunkBytes. WipedBuffer zeroes that buffer with explicit_bzero when
 * Read returns, on success or failure. Each chunk is filled to the end before it is handed over,
 * so every chunk but the last is full.
 */
#include "platform/util/PrivateFileReader.h"

#include "platform/util/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Zeroes the buffer however the scope is left.
struct WipedBuffer {
    explicit WipedBuffer(std::size_t size) : data(new unsigned char[size]), size(size) {}
    ~WipedBuffer() { explicit_bzero(data.get(), size); }
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    std::unique_ptr<unsigned char[]> data;
    std::size_t size;
};

} // namespace

tl::expected<std::uint64_t, std::string> PrivateFileReader::Read(
    const std::string& path,
    const std::function<void(const unsigned char* data, std::size_t length)>& onChunk) {
    auto fail = [&](const std::string& what) { return tl::make_unexpected(path + ": " + what); };
    // O_NONBLOCK: a FIFO at the name must not hang the open; it is refused below.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = ::open(path.c_str(), flags | O_NOATIME);
    // EPERM means O_NOATIME was refused because the caller does not own the file, so the open is
    // retried without it.
    if (fd < 0 && errno == EPERM) {
        fd = ::open(path.c_str(), flags); // O_NOATIME is the owner's (or root's)
    }
    if (fd < 0) {
        return fail(std::strerror(errno));
    }
    UniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fail(std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail("not a regular file");
    }
    // Blocking reads are restored only now that the file is known to be regular; a failure here is
    // ignored.
    if (const int now = ::fcntl(fd, F_GETFL); now >= 0) {
        ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
    }
    WipedBuffer buffer(ChunkBytes);
    std::uint64_t total = 0;
    for (;;) {
        std::size_t filled = 0;
        while (filled < ChunkBytes) {
            const ssize_t n = ::read(fd, buffer.data.get() + filled, ChunkBytes - filled);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fail(std::string("reading failed: ") + std::strerror(errno));
            }
            if (n == 0) {
                break;
            }
            filled += static_cast<std::size_t>(n);
        }
        if (filled > 0) {
            onChunk(buffer.data.get(), filled);
            total += filled;
        }
        // A short fill means the end of the file. Example: 2.5 MiB gives chunks of 1 MiB, 1 MiB
        // and 0.5 MiB and returns 2621440; exactly 2 MiB ends with an empty fill and no third
        // call.
        if (filled < ChunkBytes) {
            return total;
        }
    }
}
