/*
 * Stands in for the system loader's run-time lookup. Only "kernel32" or "kernel32.dll", in any
 * letter case, yields a module handle: the address of a private byte used as a token.
 * GetProcAddress accepts only that token and hands out just the two disk-free-space calls. A
 * mutex-guarded set of hidden names is shared by the lookup and SetProcAddressHidden, so a test
 * can make either call look missing and drive a caller's fallback path.
 */
#include "platform/win32/ModuleApi.h"

#include "platform/win32/VolumeApi.h"
#include "platform/win32/Win32Errors.h"

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <strings.h>

namespace {

// The one module this system looks entry points up in.
const char kernelModule = 0;

// Names match exactly and case-sensitively, as strcmp does below.
std::mutex hiddenMutex;
std::set<std::string> hiddenProcs;

bool EqualsNoCase(const char* a, const char* b) {
    return ::strcasecmp(a, b) == 0;
}

} // namespace

HMODULE GetModuleHandleA(LPCSTR moduleName) {
    if (moduleName &&
        (EqualsNoCase(moduleName, "kernel32") || EqualsNoCase(moduleName, "kernel32.dll"))) {
        // No other pointer equals this address, so GetProcAddress can tell a handle from here
        // apart from any other value.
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
    // A null name, or a name in the hidden set, falls through to ERROR_PROC_NOT_FOUND.
    if (procName) {
        std::lock_guard<std::mutex> lock(hiddenMutex);
        if (hiddenProcs.count(procName) == 0) {
            if (std::strcmp(procName, "GetDiskFreeSpaceExA") == 0) {
                return reinterpret_cast<FARPROC>(&GetDiskFreeSpaceExA);
            }
            if (std::strcmp(procName, "GetDiskFreeSpaceA") == 0) {
                return reinterpret_cast<FARPROC>(&GetDiskFreeSpaceA);
            }
        }
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

void SetProcAddressHidden(LPCSTR procName, bool hidden) {
    std::lock_guard<std::mutex> lock(hiddenMutex);
    if (hidden) {
        // procName must not be null, since it becomes a std::string. Hiding a name twice, or
        // showing one never hidden, changes nothing.
        hiddenProcs.insert(procName);
    } else {
        hiddenProcs.erase(procName);
    }
}
