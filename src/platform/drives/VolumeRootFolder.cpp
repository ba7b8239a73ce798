#include "platform/drives/VolumeRootFolder.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

VolumeRootFolder VolumeRootFolder::Open(const MountEntry& entry) {
    VolumeRootFolder folder;
    UniqueFd root(::open(entry.target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct statx st {};
    if (!root || ::statx(root.Get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0) {
        return folder;
    }
    // Kernels before 5.8 tell no mount ID: the device number is all there is then.
    const bool same = (st.stx_mask & STATX_MNT_ID)
                          ? st.stx_mnt_id == static_cast<std::uint64_t>(entry.id)
                          : makedev(st.stx_dev_major, st.stx_dev_minor) == entry.devno;
    if (same) {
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
                STATX_TYPE | STATX_MODE | STATX_UID | STATX_NLINK | STATX_INO | STATX_SIZE |
                    STATX_BTIME,
                &st) != 0) {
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
    // The program's own file as it made it: a regular file of this user, readable and
    // writable by nobody else, with no other name (a hard link made by somebody else would
    // lose its data with this name), and the very inode and birth recorded.
    if (!S_ISREG(st.stx_mode) || (st.stx_mode & 07777) != 0600 || st.stx_uid != ::geteuid() ||
        st.stx_nlink != 1 || st.stx_ino != inode || born != birth) {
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
