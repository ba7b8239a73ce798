#include "platform/drives/VolumeRootFolder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

VolumeRootFolder VolumeRootFolder::Open(const std::string& mountPoint, dev_t devno) {
    VolumeRootFolder folder;
    UniqueFd root(::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (root && ::fstat(root.Get(), &st) == 0 && st.st_dev == devno) {
        folder.root_ = std::move(root);
    }
    return folder;
}

VolumeRootFolder::FileResult VolumeRootFolder::RemoveRecordedFile(const std::string& name,
                                                                  ino_t inode,
                                                                  unsigned long long birth) const {
    FileResult result;
    struct statx st {};
    if (::statx(root_.Get(), name.c_str(), AT_SYMLINK_NOFOLLOW,
                STATX_TYPE | STATX_INO | STATX_SIZE | STATX_BTIME, &st) != 0) {
        if (errno == ENOENT) {
            result.state = FileState::Gone;
        } else {
            result.state = FileState::Failed;
            result.error = std::strerror(errno);
        }
        return result;
    }
    if (inode == 0) {
        result.state = FileState::NotRecorded;
        return result;
    }
    const unsigned long long born =
        (st.stx_mask & STATX_BTIME)
            ? static_cast<unsigned long long>(st.stx_btime.tv_sec) * 1000000000ull +
                  st.stx_btime.tv_nsec
            : 0;
    if (!S_ISREG(st.stx_mode) || st.stx_ino != inode || born != birth) {
        result.state = FileState::NotTheSame;
        return result;
    }
    if (::unlinkat(root_.Get(), name.c_str(), 0) != 0) {
        result.state = FileState::Failed;
        result.error = std::strerror(errno);
        return result;
    }
    result.state = FileState::Deleted;
    result.size = st.stx_size;
    return result;
}

void VolumeRootFolder::Flush() const {
    ::syncfs(root_.Get());
}
