// The version-information calls over the version record that the build embeds in a program
// file (see VersionRecord): the size of a file's record, a copy of it, and queries into the
// copy by sub-block path ("\", "\VarFileInfo\Translation", "\StringFileInfo\<lc>\<key>").
#pragma once

#include "platform/win32/Win32Types.h"

// Flags of TFixedVersionInfo::FileFlags.
constexpr DWORD VS_FF_DEBUG = 0x01;
constexpr DWORD VS_FF_PRERELEASE = 0x02;
constexpr DWORD VS_FF_PATCHED = 0x04;
constexpr DWORD VS_FF_PRIVATEBUILD = 0x08;
constexpr DWORD VS_FF_INFOINFERRED = 0x10;
constexpr DWORD VS_FF_SPECIALBUILD = 0x20;

// Last errors of the calls below when the file is readable but holds no sound record.
constexpr DWORD ERROR_VERSION_BAD_FORMAT = 11;  // not an ELF file of ours, or damaged
constexpr DWORD ERROR_VERSION_NOT_FOUND = 1812; // no version record in the file

// Bytes a copy of the record of fileName needs, or 0 (see GetLastError) when the file cannot
// be read or holds no sound record. *handle, when given, is set to 0.
DWORD GetFileVersionInfoSizeA(LPCSTR fileName, DWORD* handle);
// Copies the record of fileName into data (at most len bytes). FALSE when the file cannot be
// read, holds no record any more, the record is damaged, or len is smaller than the record.
BOOL GetFileVersionInfoA(LPCSTR fileName, DWORD handle, DWORD len, void* data);
// Finds subBlock in a copy made by GetFileVersionInfoA (only such a copy: the length is taken
// from its header, which GetFileVersionInfoA checked); *buffer points into block.
//   "\"                               the fixed numbers (TFixedVersionInfo); len in bytes,
//                                     0 when the record carries none
//   "\VarFileInfo\Translation"        language and code-page words; len in bytes; FALSE
//                                     when the record lists no translation
//   "\StringFileInfo\<lc>\<key>"      a zero-terminated string; len in characters with
//                                     the zero; FALSE when table or key is missing
// FALSE also for any other sub-block and for a damaged copy.
BOOL VerQueryValueA(const void* block, LPCSTR subBlock, void** buffer, UINT* len);
