// The thread's last error, the errno -> Win32 code table and the system texts of codes.
#pragma once

#include "platform/win32/Win32Types.h"

#include <string>

DWORD GetLastError();
void SetLastError(DWORD errorCode);
// The Win32 code for an errno value (ENOSPC -> ERROR_DISK_FULL, EDQUOT ->
// ERROR_DISK_QUOTA_EXCEEDED, ...); an errno
// with no counterpart becomes ERROR_APPLICATION_ERRNO_BIT | errno.
DWORD Win32ErrorFromErrno(int error);
// The system's text for a Win32 code, as FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM) gives
// it: one sentence ending in ".\r\n"; empty when the system has no text for the code.
std::string FormatMessageText(DWORD errorCode);
