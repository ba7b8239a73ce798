// Volume queries over statvfs and the mount table, and the run-time entry-point lookup.
#include "platform/VolumeApi.h"

#include "platform/DriveMap.h"
#include "platform/FileApi.h"
#include "platform/SystemCalls.h"
#include "platform/volume/MountTable.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

// Sources are tried in order, and an empty variable counts as unset. XDG_CONFIG_HOME must also
// start with '/'. Without HOME, the password entry of the effective user supplies the home folder.
std::string ConfigDir() {
    if (const char* dir = std::getenv("QUORVANE_CONFIG_DIR"); dir && *dir) {
        return dir;
    }
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        return std::string(xdg) + "/quorvane";
    }
    std::string home;
    if (const char* env = std::getenv("HOME"); env && *env) {
        home = env;
    } else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    }
    return home.empty() ? std::string() : home + "/.config/quorvane";
}

std::vector<DriveInfo> ListDrives() {
    const MountTable mounts = MountTable::Load();
    const DriveMap map = DriveMap::Current(mounts);
    std::vector<DriveInfo> result;
    for (const DriveMapping& drive : map.Drives()) {
        DriveInfo info;
        info.letter = drive.letter;
        info.mountPoint = drive.target;
        const MountEntry* entry = map.MountOf(drive, mounts);
        info.mounted = entry != nullptr;
        if (entry) {
            info.fileSystem = entry->fileSystem;
            if (MountTable::BackingDevice(*entry)) {
                // The device is reported only for a mount that has a backing device and whose
                // source is a path under /dev/; otherwise it stays empty.
                info.device = entry->source.rfind("/dev/", 0) == 0 ? entry->source : "";
            }
            info.label = MountTable::Label(info.device);
        }
        result.push_back(std::move(info));
    }
    return result;
}

DWORD GetLogicalDrives() {
    DWORD bits = 0;
    const DriveMap map = DriveMap::Current();
    for (const DriveMapping& drive : map.Drives()) {
        // Letters come upper case from the map, so C: and D: set bits 2 and 3, 0xC in all.
        bits |= 1u << (drive.letter - 'A');
    }
    // Success is set explicitly, so a caller reading the last error never sees one left by an
    // earlier call.
    SetLastError(ERROR_SUCCESS);
    return bits;
}

namespace {

// Resolves and statvfs()es the folder of a volume query; false with the last error set.
bool QueryVolume(LPCSTR pathName, std::string& path, struct statvfs& st) {
    // A null path means the current folder, as "." resolves there.
    const DWORD resolved = ResolveWindowsPath(pathName ? pathName : ".", path);
    if (resolved != ERROR_SUCCESS) {
        SetLastError(resolved);
        return false;
    }
    if (SystemCalls().Statvfs(path.c_str(), &st) != 0) {
        SetLastError(Win32ErrorFromErrno(errno));
        return false;
    }
    // A zero fragment size is replaced by the block size, since every byte count and cluster size
    // below multiplies or divides by it.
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
    // Non-root callers, and file systems with no gap between free and available blocks, get
    // f_bavail.
    if (::geteuid() != 0 || st.f_bfree <= st.f_bavail) {
        return available;
    }
    const MountTable mounts = MountTable::Load();
    const MountEntry* entry = mounts.FindContaining(path);
    if (!entry || (entry->fileSystem != "ext2" && entry->fileSystem != "ext3" &&
                   entry->fileSystem != "ext4")) {
        return available;
    }
    const unsigned long long free = st.f_bfree * frsize;
    const unsigned long long held = MountTable::Ext4ReservedBytes(*entry, frsize);
    // Example for root on ext4: bavail 900, bfree 1000, 4096-byte fragments and 40960 bytes held
    // back. That gives 3686400 available and 4055040 after the hold, and the larger is returned. A
    // hold at or above the free bytes counts as 0 before the max.
    return std::max(available, free > held ? free - held : 0ull);
}

DWORD ClampToDword(unsigned long long value) {
    // Values beyond 32 bits saturate: 2^32 reads as 0xFFFFFFFF.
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
    // Example: 4096-byte fragments on 512-byte sectors give 8 sectors per cluster. A fragment
    // smaller than a sector gives 0, raised to 1, making a cluster one sector.
    const unsigned long long perCluster = std::max<unsigned long long>(1, st.f_frsize / *sector);
    const unsigned long long clusterBytes = perCluster * *sector;
    if (sectorsPerCluster) {
        *sectorsPerCluster = static_cast<DWORD>(perCluster);
    }
    if (bytesPerSector) {
        *bytesPerSector = *sector;
    }
    // Free clusters round down, so a partly free cluster is not counted.
    if (numberOfFreeClusters) {
        *numberOfFreeClusters = ClampToDword(FreeBytesForCaller(path, st) / clusterBytes);
    }
    // The total is computed in 64 bits before dividing, so large volumes only saturate at the
    // clamp.
    if (totalNumberOfClusters) {
        *totalNumberOfClusters =
            ClampToDword(static_cast<unsigned long long>(st.f_blocks) * st.f_frsize / clusterBytes);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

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
    // Total free bytes include the root reserve, unlike the caller's free bytes above.
    if (totalNumberOfFreeBytes) {
        *totalNumberOfFreeBytes = static_cast<ULONGLONG>(st.f_bfree) * st.f_frsize;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace {

// The one module this system looks entry points up in.
const char kernelModule = 0;

// Names hidden by SetProcAddressHidden; guarded by hiddenMutex because lookups and changes may
// come from different threads.
std::mutex hiddenMutex;
std::set<std::string> hiddenProcs;

bool EqualsNoCase(const char* a, const char* b) {
    return ::strcasecmp(a, b) == 0;
}

} // namespace

HMODULE GetModuleHandleA(LPCSTR moduleName) {
    if (moduleName &&
        (EqualsNoCase(moduleName, "kernel32") || EqualsNoCase(moduleName, "kernel32.dll"))) {
        // Module names compare without case. The handle is kernelModule's address; only that
        // identity matters, because GetProcAddress compares addresses.
        return &kernelModule;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    if (module != &kernelModule) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (procName) {
        std::lock_guard<std::mutex> lock(hiddenMutex);
        // Procedure names compare with case, unlike module names, and a hidden name fails as if it
        // were absent.
        if (hiddenProcs.count(procName) == 0) {
            if (std::strcmp(procName, "GetDiskFreeSpaceExA") == 0) {
                return reinterpret_cast<FARPROC>(&GetDiskFreeSpaceExA);
            }
            if (std::strcmp(procName, "GetDiskFreeSpaceA") == 0) {
                return reinterpret_cast<FARPROC>(&GetDiskFreeSpaceA);
            }
        }
    }
    // A null name, a hidden one, or any name other than the two above gets ERROR_PROC_NOT_FOUND.
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

// procName becomes a std::string, so it must not be null. Hiding a name twice, or showing one that
// is not hidden, changes nothing.
void SetProcAddressHidden(LPCSTR procName, bool hidden) {
    std::lock_guard<std::mutex> lock(hiddenMutex);
    if (hidden) {
        hiddenProcs.insert(procName);
    } else {
        hiddenProcs.erase(procName);
    }
}
