// A disk with bad sectors for tests: a FUSE file system that serves one file, "disk", whose
// bytes are those of a backing image, except that reads or writes touching a chosen byte
// range fail with EIO. A loop device over "disk" is then a block device that fails there.
//
//   failing_disk BACKING MOUNTPOINT
//
// The range is set at run time by writing one line to the file "ctl":
//   "write OFFSET LENGTH", "read OFFSET LENGTH", "both OFFSET LENGTH", or "none";
//   "flush COUNT": the next COUNT flushes (fsync) of "disk" fail, each after a short wait
//   (a flush takes time on a real disk), until "none".
// The file is served with direct I/O, so every transfer of the loop device reaches this
// program (none is answered from a page cache of the FUSE file).
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int backing = -1;
std::mutex rangeLock;
std::uint64_t failOffset = 0, failLength = 0;
bool failReads = false, failWrites = false;
std::uint64_t failFlushes = 0;

bool Overlaps(std::uint64_t offset, std::uint64_t size, bool forWrite) {
    const std::lock_guard<std::mutex> lock(rangeLock);
    const bool armed = forWrite ? failWrites : failReads;
    return armed && size > 0 && offset < failOffset + failLength && failOffset < offset + size;
}

int DoGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    (void)fi;
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, "/disk") == 0) {
        struct stat b;
        if (fstat(backing, &b) != 0) {
            return -errno;
        }
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = b.st_size;
        return 0;
    }
    if (std::strcmp(path, "/ctl") == 0) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        return 0;
    }
    return -ENOENT;
}

int DoReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset,
              struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    if (std::strcmp(path, "/") != 0) {
        return -ENOENT;
    }
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, "disk", nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, "ctl", nullptr, 0, fuse_fill_dir_flags{});
    return 0;
}

int DoOpen(const char* path, struct fuse_file_info* fi) {
    if (std::strcmp(path, "/disk") != 0 && std::strcmp(path, "/ctl") != 0) {
        return -ENOENT;
    }
    fi->direct_io = 1;
    return 0;
}

int DoTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
    (void)size;
    (void)fi;
    return std::strcmp(path, "/ctl") == 0 ? 0 : -EPERM;
}

int DoRead(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)fi;
    if (std::strcmp(path, "/disk") != 0) {
        return 0;
    }
    if (Overlaps(static_cast<std::uint64_t>(offset), size, false)) {
        return -EIO;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n =
            pread(backing, buf + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            return -errno;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int DoWrite(const char* path, const char* buf, size_t size, off_t offset,
            struct fuse_file_info* fi) {
    (void)fi;
    if (std::strcmp(path, "/ctl") == 0) {
        char line[128];
        const size_t n = size < sizeof line - 1 ? size : sizeof line - 1;
        std::memcpy(line, buf, n);
        line[n] = '\0';
        char op[16] = "";
        std::uint64_t off = 0, len = 0;
        const int fields = std::sscanf(line, "%15s %" SCNu64 " %" SCNu64, op, &off, &len);
        const std::lock_guard<std::mutex> lock(rangeLock);
        if (fields >= 1 && std::strcmp(op, "none") == 0) {
            failReads = failWrites = false;
            failFlushes = 0;
        } else if (fields >= 2 && std::strcmp(op, "flush") == 0) {
            failFlushes = off;
        } else if (fields == 3 && (std::strcmp(op, "read") == 0 || std::strcmp(op, "write") == 0 ||
                                   std::strcmp(op, "both") == 0)) {
            failOffset = off;
            failLength = len;
            failReads = std::strcmp(op, "write") != 0;
            failWrites = std::strcmp(op, "read") != 0;
        } else {
            return -EINVAL;
        }
        return static_cast<int>(size);
    }
    if (std::strcmp(path, "/disk") != 0) {
        return -ENOENT;
    }
    if (Overlaps(static_cast<std::uint64_t>(offset), size, true)) {
        return -EIO;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n =
            pwrite(backing, buf + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            return -errno;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int DoFsync(const char* path, int datasync, struct fuse_file_info* fi) {
    (void)fi;
    if (std::strcmp(path, "/disk") == 0) {
        bool fail = false;
        {
            const std::lock_guard<std::mutex> lock(rangeLock);
            if (failFlushes > 0) {
                --failFlushes;
                fail = true;
            }
        }
        if (fail) {
            usleep(200 * 1000);
            return -EIO;
        }
    }
    return (datasync ? fdatasync(backing) : fsync(backing)) == 0 ? 0 : -errno;
}

fuse_operations Operations() {
    fuse_operations ops{};
    ops.getattr = DoGetattr;
    ops.truncate = DoTruncate;
    ops.open = DoOpen;
    ops.read = DoRead;
    ops.write = DoWrite;
    ops.fsync = DoFsync;
    ops.readdir = DoReaddir;
    return ops;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT\n", argv[0]);
        return 2;
    }
    backing = open(argv[1], O_RDWR | O_CLOEXEC);
    if (backing < 0) {
        std::perror(argv[1]);
        return 1;
    }
    // Single-threaded; daemonizes once the mount is in place, so the caller can attach a
    // loop device as soon as this returns.
    char single[] = "-s";
    char option[] = "-o";
    char fsname[] = "fsname=failing_disk";
    char* fuseArgv[] = {argv[0], argv[2], single, option, fsname, nullptr};
    const fuse_operations ops = Operations();
    return fuse_main(5, fuseArgv, &ops, nullptr);
}
