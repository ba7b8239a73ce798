#include "engine/DiskInfo.h"

#include "platform/FileApi.h"
#include "platform/VolumeApi.h"

#include <mutex>

std::string AppendBackslash(const std::string& path) {
    if (path.empty() || path.back() == '\\') {
        return path;
    }
    return path + "\\";
}

bool FileOrFolderExists(const std::string& name) {
    WIN32_FIND_DATAA findData;
    const HANDLE search = FindFirstFileA(name.c_str(), &findData);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    FindClose(search);
    return true;
}

namespace {

// Puts the current directory back first, then the error mode, also when the test throws.
class CurrentDirectoryGuard {
public:
    CurrentDirectoryGuard() {
        // Linux folders may be deeper than MAX_PATH: then ask again with the size needed,
        // since a directory that cannot be remembered could not be restored.
        std::string buffer(MAX_PATH, '\0');
        DWORD length = GetCurrentDirectoryA(MAX_PATH, buffer.data());
        if (length >= MAX_PATH) {
            buffer.assign(length, '\0');
            length = GetCurrentDirectoryA(length, buffer.data());
        }
        if (length > 0 && length < buffer.size()) {
            saved_.assign(buffer.data(), length);
        }
        previousMode_ = SetErrorMode(SEM_FAILCRITICALERRORS);
    }
    ~CurrentDirectoryGuard() {
        if (!saved_.empty()) {
            SetCurrentDirectoryA(saved_.c_str());
        }
        SetErrorMode(previousMode_);
    }
    CurrentDirectoryGuard(const CurrentDirectoryGuard&) = delete;
    CurrentDirectoryGuard& operator=(const CurrentDirectoryGuard&) = delete;

private:
    std::string saved_;
    UINT previousMode_ = 0;
};

using GetDiskFreeSpaceExProc = BOOL (*)(LPCSTR, ULONGLONG*, ULONGLONG*, ULONGLONG*);

std::mutex lookupMutex;
bool lookupMade = false;
GetDiskFreeSpaceExProc getDiskFreeSpaceEx = nullptr;

GetDiskFreeSpaceExProc DiskFreeSpaceExEntry() {
    std::lock_guard<std::mutex> lock(lookupMutex);
    if (!lookupMade) {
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
    CurrentDirectoryGuard guard;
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
    return static_cast<std::int32_t>(product);
}

void ResetDriveFreeSpaceLookup() {
    std::lock_guard<std::mutex> lock(lookupMutex);
    lookupMade = false;
    getDiskFreeSpaceEx = nullptr;
}
