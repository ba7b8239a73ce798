/*
 * Reads the two parts of a FileSystemMark for a mounted file system, and compares a recorded mark
 * with a fresh one. Read takes the root folder's birth time through statx on a descriptor the
 * caller already holds. DrawnBytes takes the superblock bytes the facts row names, but only after
 * checking that the opened device is the one backing the mount.
 */
#include "platform/drives/FileSystemMark.h"

#include "platform/drives/FileSystemFacts.h"
#include "platform/util/UniqueFd.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The drawn bytes of the device behind entry, as hex; empty when the table names none or
// the source is not the very block device the mount is backed by.
std::string DrawnBytes(const MountEntry& entry) {
    const FileSystemFacts* facts = FileSystemFacts::FindMountType(entry.fileSystem);
    if (!facts) {
        // When the mount type names no row, such as a bare fuseblk, the row is looked up by the
        // file system found on the source device.
        facts = FileSystemFacts::Find(MountTable::FileSystemOn(entry.source));
    }
    const auto backing = MountTable::BackingDevice(entry);
    if (!facts || facts->drawnAtCreation.length == 0 || !backing ||
        entry.source.rfind("/dev/", 0) != 0) {
        return {};
    }
    UniqueFd device(::open(entry.source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    // O_NOFOLLOW, the block-device test and the rdev comparison together mean the bytes come only
    // from the device the mount is backed by; anything else yields empty.
    if (!device || ::fstat(device.Get(), &st) != 0 || !S_ISBLK(st.st_mode) ||
        st.st_rdev != *backing) {
        return {};
    }
    std::vector<unsigned char> bytes(facts->drawnAtCreation.length);
    const ssize_t n = ::pread(device.Get(), bytes.data(), bytes.size(),
                              static_cast<off_t>(facts->drawnAtCreation.offset));
    if (n != static_cast<ssize_t>(bytes.size())) {
        return {};
    }
    std::string hex;
    for (unsigned char b : bytes) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", b);
        hex += buf;
    }
    return hex;
}

} // namespace

FileSystemMark FileSystemMark::Read(int folder, const MountEntry& entry) {
    FileSystemMark mark;
    struct statx st {};
    // A file system that keeps no birth time leaves STATX_BTIME out of stx_mask, so rootBirth
    // stays 0. Worked: 5 s and 7 ns give 5000000007.
    if (::statx(folder, "", AT_EMPTY_PATH, STATX_BTIME, &st) == 0 && (st.stx_mask & STATX_BTIME)) {
        mark.rootBirth = static_cast<unsigned long long>(st.stx_btime.tv_sec) * 1000000000ull +
                         st.stx_btime.tv_nsec;
    }
    mark.drawn = DrawnBytes(entry);
    return mark;
}

bool FileSystemMark::Fits(const FileSystemMark& now) const {
    // The check is asymmetric: a part recorded here but missing from now fails, while a part
    // missing here is ignored.
    return (rootBirth == 0 || rootBirth == now.rootBirth) && (drawn.empty() || drawn == now.drawn);
}
