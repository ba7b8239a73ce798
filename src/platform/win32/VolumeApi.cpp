// Volume queries over statvfs and the mount table, and the run-time entry-point lookup.
#include "platform/win32/VolumeApi.h"

#include "platform/drives/DriveMap.h"
#include "platform/drives/FileSystemFacts.h"
#include "platform/drives/MountTable.h"
#include "platform/util/SystemCalls.h"
#include "platform/win32/FileApi.h"
#include "platform/win32/WindowsPath.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

// One bit per mapped letter, counted from 'A'. For example, C: and D: set bits 2 and 3, giving
// 0xC. The last error is cleared even on success.
DWORD GetLogicalDrives() {
    DWORD bits = 0;
    const DriveMap map = DriveMap::Current();
    for (const DriveMapping& drive : map.Drives()) {
        bits |= 1u << (drive.letter - 'A');
    }
    SetLastError(ERROR_SUCCESS);
    return bits;
}

namespace {

// Resolves and statvfs()es the folder of a volume query; false with the last error set.
bool QueryVolume(LPCSTR pathName, std::string& path, struct statvfs& st) {
    // A null path queries ".", which passes through unresolved, so the current directory's file
    // system answers.
    const DWORD resolved = ResolveWindowsPath(pathName ? pathName : ".", path);
    if (resolved != ERROR_SUCCESS) {
        SetLastError(resolved);
        return false;
    }
    if (SystemCalls().Statvfs(path.c_str(), &st) != 0) {
        SetLastError(Win32ErrorFromErrno(errno));
        return false;
    }
    // When statvfs leaves f_frsize at 0, f_bsize stands in, so the byte products and the cluster
    // size below are not zero.
    if (st.f_frsize == 0) {
        st.f_frsize = st.f_bsize;
    }
    return true;
}

// The free bytes the caller can fill. Root may use the root reserve of ext2/3/4 (f_bfree
// counts it, f_bavail does not), but not the clusters ext4 holds back from everyone.
unsigned long long FreeBytesForCaller(const std::string& path, const struct statvfs& st) {
    const unsigned long long frsize = st.f_frsize;
    const unsigned long long available = st.f_bavail * frsize;
    // A non-root caller, or a volume with no blocks beyond f_bavail, gets f_bavail alone, without
    // reading the mount table.
    if (::geteuid() != 0 || st.f_bfree <= st.f_bavail) {
        return available;
    }
    const MountTable mounts = MountTable::Load();
    const MountEntry* entry = mounts.FindContaining(path);
    const FileSystemFacts* facts =
        entry ? FileSystemFacts::FindMountType(entry->fileSystem) : nullptr;
    // The mount is looked up only when the caller is root and f_bfree exceeds f_bavail. If no
    // mount contains the path, or its type has no root reserve, f_bavail stands.
    if (!facts || !facts->rootReserve) {
        return available;
    }
    const unsigned long long free = st.f_bfree * frsize;
    const unsigned long long held = MountTable::Ext4ReservedBytes(*entry, frsize);
    // With frsize 4096, bavail 1000, bfree 1500 and 400 blocks held, free is 6144000 and held is
    // 1638400, giving 4505600 (1100 blocks), above available (4096000). If held reaches free, the
    // difference is 0 and available wins.
    return std::max(available, free > held ? free - held : 0ull);
}

DWORD ClampToDword(unsigned long long value) {
    return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(value);
}

} // namespace

BOOL GetDiskFreeSpaceA(LPCSTR rootPathName, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                       DWORD* numberOfFreeClusters, DWORD* totalNumberOfClusters) {
    std::string path;
    struct statvfs st {};
    if (!QueryVolume(rootPathName, path, st)) {
        return FALSE;
    }
    // The sector size comes only from the block device behind the mount that contains the path.
    // Without one, the call fails rather than guess.
    std::optional<unsigned> sector;
    const MountTable mounts = MountTable::Load();
    if (const MountEntry* entry = mounts.FindContaining(path)) {
        if (auto device = MountTable::BackingDevice(*entry)) {
            sector = MountTable::LogicalBlockSize(*device);
        }
    }
    if (!sector) {
        SetLastError(ERROR_NOT_SUPPORTED); // no block device: tmpfs, fusefat by name, ...
        return FALSE;
    }
    // With frsize 4096 and sector 512, a cluster is 8 sectors (4096 bytes). With frsize 1024 and
    // sector 4096, the quotient 0 is raised to 1, so a cluster is 4096 bytes.
    const unsigned long long perCluster = std::max<unsigned long long>(1, st.f_frsize / *sector);
    const unsigned long long clusterBytes = perCluster * *sector;
    if (sectorsPerCluster) {
        *sectorsPerCluster = static_cast<DWORD>(perCluster);
    }
    if (bytesPerSector) {
        *bytesPerSector = *sector;
    }
    // Free clusters round down: a partly free cluster is not counted.
    if (numberOfFreeClusters) {
        *numberOfFreeClusters = ClampToDword(FreeBytesForCaller(path, st) / clusterBytes);
    }
    if (totalNumberOfClusters) {
        *totalNumberOfClusters =
            ClampToDword(static_cast<unsigned long long>(st.f_blocks) * st.f_frsize / clusterBytes);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Unlike GetDiskFreeSpaceA, this needs no backing device. Each out-pointer may be null. Total free
// bytes include the root reserve whoever calls, while the caller's share goes through
// FreeBytesForCaller.
BOOL GetDiskFreeSpaceExA(LPCSTR directoryName, ULONGLONG* freeBytesAvailableToCaller,
                         ULONGLONG* totalNumberOfBytes, ULONGLONG* totalNumberOfFreeBytes) {
    std::string path;
    struct statvfs st {};
    if (!QueryVolume(directoryName, path, st)) {
        return FALSE;
    }
    if (freeBytesAvailableToCaller) {
        *freeBytesAvailableToCaller = FreeBytesForCaller(path, st);
    }
    if (totalNumberOfBytes) {
        *totalNumberOfBytes = static_cast<ULONGLONG>(st.f_blocks) * st.f_frsize;
    }
    if (totalNumberOfFreeBytes) {
        *totalNumberOfFreeBytes = static_cast<ULONGLONG>(st.f_bfree) * st.f_frsize;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
