/*
 * Turns a drive path into its POSIX path, opens it read-only and calls syncfs on that descriptor,
 * reporting the outcome through the Win32 last error.
 */
#include "platform/volume/FlushVolume.h"

#include "platform/drives/DriveMap.h"
#include "platform/util/SystemCalls.h"
#include "platform/win32/FileApi.h"
#include "platform/win32/VolumeApi.h"

#include <cerrno>
#include <fcntl.h>

BOOL FlushVolume(LPCSTR rootPath) {
    const auto path = TranslatePath(rootPath ? rootPath : "");
    // A null, unmapped or empty path fails before anything is opened.
    if (!path || path->empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    ISystemCalls& calls = SystemCalls();
    // Read-only suffices: syncfs needs only a descriptor on the volume.
    const int fd = calls.Open(path->c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(Win32ErrorFromErrno(errno));
        return FALSE;
    }
    const int result = calls.Syncfs(fd);
    // errno is saved before Close, because Close may overwrite it.
    const int error = errno;
    calls.Close(fd);
    if (result != 0) {
        SetLastError(Win32ErrorFromErrno(error));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
