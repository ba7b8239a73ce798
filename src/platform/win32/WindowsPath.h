// Windows paths ("D:\\A\\B") at the boundary of the file calls: the drive map turns them into
// POSIX paths, with the Win32 code a call fails with when it cannot.
#pragma once

#include "platform/win32/Win32Types.h"

#include <string>

// The POSIX path for a path given to a file call. Returns ERROR_SUCCESS; for an unmapped
// letter ERROR_INVALID_DRIVE when the path is the drive itself ("Q:", "Q:\"), else
// ERROR_PATH_NOT_FOUND; ERROR_NOT_READY when the drive has no medium. Paths without a
// drive letter pass through unchanged.
DWORD ResolveWindowsPath(const std::string& path, std::string& posixPath);
