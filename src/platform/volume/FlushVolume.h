// Commits the pending changes of a whole volume. A file system can hand blocks freed by a
// deletion back to new files only once the change that freed them is committed (the ext4
// journal, the pinned extents of btrfs, the busy extents and deferred inode inactivation of
// xfs), so whoever measures free space in order to fill it flushes the volume first.
#pragma once

#include "platform/win32/Win32Types.h"

// rootPath: "D:\" or any path on the volume (a POSIX path is taken as it stands). Waits
// until the volume's changes are on the device. FALSE with the last error set when the
// path cannot be opened or the file system reports a failure.
BOOL FlushVolume(LPCSTR rootPath);
