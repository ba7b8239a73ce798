// Run-time lookup of entry points, as the system's loader offers them: the caller finds out
// whether the system has a call before it uses it.
#pragma once

#include "platform/win32/Win32Types.h"

// Run-time lookup of entry points, as the system's loader offers them.
using HMODULE = const void*;
using FARPROC = void (*)();
HMODULE GetModuleHandleA(LPCSTR moduleName); // "kernel32" is known
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
// Tests: make an entry point of "kernel32" look missing (or present again).
void SetProcAddressHidden(LPCSTR procName, bool hidden);
