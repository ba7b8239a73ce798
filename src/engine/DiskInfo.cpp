/*
 * Answers questions about paths and drives through Win32 calls: whether a name exists, whether a
 * drive can be entered, its sector size and its free space. Free space prefers
 * GetDiskFreeSpaceExA, looked up once per process from kernel32 under a mutex and kept behind a
 * flag. When that entry is missing, it falls back to the 32-bit product that GetDiskFreeSpaceA
 * offers. ResetDriveFreeSpaceLookup clears the kept entry so the next call looks it up again. A
 * failing Win32 call gives -1, not an exception.
 */
#include "engine/DiskInfo.h"

#include "platform/util/SavedCurrentDirectory.h"
#include "platform/util/ScopeExit.h"
#include "platform/win32/FileApi.h"
#include "platform/win32/ModuleApi.h"
#include "platform/win32/VolumeApi.h"

#include <mutex>

std::string AppendBackslash(const std::string& path) {
    // An empty path stays empty rather than becoming a lone backslash; "C:" becomes "C:\".
    if (path.empty() || path.back() == '\\') {
        return path;
    }
    return path + "\\";
}

bool FileOrFolderExists(const std::string& name) {
    WIN32_FIND_DATAA findData;
    // FindFirstFileA takes the name as a search pattern, so a name with wildcards counts as
    // existing when anything matches; the handle is closed at once.
    const HANDLE search = FindFirstFileA(name.c_str(), &findData);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    FindClose(search);
    return true;
}

namespace {

using GetDiskFreeSpaceExProc = BOOL (*)(LPCSTR, ULONGLONG*, ULONGLONG*, ULONGLONG*);

std::mutex lookupMutex;
bool lookupMade = false;
GetDiskFreeSpaceExProc getDiskFreeSpaceEx = nullptr;

GetDiskFreeSpaceExProc DiskFreeSpaceExEntry() {
    std::lock_guard<std::mutex> lock(lookupMutex);
    if (!lookupMade) {
        // The flag is set before the lookup, so a missing entry (null) is not looked up again
        // until ResetDriveFreeSpaceLookup.
        lookupMade = true;
        if (HMODULE kernel = GetModuleHandleA("kernel32")) {
            getDiskFreeSpaceEx = reinterpret_cast<GetDiskFreeSpaceExProc>(
                GetProcAddress(kernel, "GetDiskFreeSpaceExA"));
        }
    }
    return getDiskFreeSpaceEx;
}

} // namespace

bool DriveAccessible(const std::string& path) {
    // The error mode and the current directory go back, also when the test throws. The
    // directory is held by handle, so one that cannot be named (deleted) is returned to as
    // well, and the process never stays inside the drive it tested.
    const SavedCurrentDirectory directory;
    // SEM_FAILCRITICALERRORS keeps the system from showing its critical-error box, for example for
    // a drive with no medium, so the failure comes back as FALSE.
    const UINT previousMode = SetErrorMode(SEM_FAILCRITICALERRORS);
    const ScopeExit restoreMode([previousMode] { SetErrorMode(previousMode); });
    return SetCurrentDirectoryA(path.c_str()) != FALSE;
}

int GetBytesPerSector(const std::string& rootPath) {
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    if (!GetDiskFreeSpaceA(rootPath.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                           &totalClusters)) {
        return -1;
    }
    return static_cast<int>(bytesPerSector);
}

std::int64_t GetDriveFreeSpace(const std::string& rootPath) {
    if (GetDiskFreeSpaceExProc entry = DiskFreeSpaceExEntry()) {
        ULONGLONG availableToCaller = 0, totalBytes = 0, totalFree = 0;
        if (!entry(rootPath.c_str(), &availableToCaller, &totalBytes, &totalFree)) {
            return -1;
        }
        // The bytes available to the caller, which per-user quotas can make smaller than the total
        // free bytes.
        return static_cast<std::int64_t>(availableToCaller);
    }
    return GetDriveFreeSpace32(rootPath);
}

std::int32_t GetDriveFreeSpace32(const std::string& rootPath) {
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    if (!GetDiskFreeSpaceA(rootPath.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                           &totalClusters)) {
        return -1;
    }
    // 32-bit arithmetic as the old call offers it: the product modulo 2^32, read signed.
    const std::uint32_t product = sectorsPerCluster * bytesPerSector * freeClusters;
    // For example, 8 sectors of 512 bytes times 2^20 free clusters is exactly 2^32, which wraps to
    // 0; 2^31 would read as negative.
    return static_cast<std::int32_t>(product);
}

void ResetDriveFreeSpaceLookup() {
    std::lock_guard<std::mutex> lock(lookupMutex);
    // Both are cleared under the lookup's own lock, so a concurrent lookup sees either the old
    // state or a fresh one.
    lookupMade = false;
    getDiskFreeSpaceEx = nullptr;
}
