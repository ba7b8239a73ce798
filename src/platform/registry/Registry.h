// The registry: a hierarchical typed key/value store, one hive per root, persisted in
// the Windows .reg text format. Every change is written through crash-safe under a
// file lock. Calls follow the Win32 result conventions (ERROR_SUCCESS or a code).
//
// HKEY_CURRENT_USER lives in user.reg in the config dir, HKEY_LOCAL_MACHINE in
// /etc/quorvane/system.reg; both in $QUORVANE_CONFIG_DIR when it is set (looked up on
// every call). Codes beyond the usual ones: ERROR_KEY_DELETED for a handle whose key was
// deleted (by this or another process); a change the hive file cannot take fails with
// ERROR_ACCESS_DENIED (read-only place), ERROR_DISK_FULL and the like, or ERROR_BADDB
// (malformed hive file, see RegHiveError), and then nothing has changed, in the file or
// in what the calls return. Storing a value identical to the stored one, or creating a
// key that exists, writes nothing and so succeeds in read-only places too.
#pragma once

#include "platform/registry/RegistryHive.h"
#include "platform/win32/CodedError.h"
#include "platform/win32/Win32Types.h"

#include <tl/expected.hpp>

#include <functional>
#include <string>

struct RegistryKey;
using HKEY = RegistryKey*;
using REGSAM = DWORD;

extern const HKEY HKEY_CURRENT_USER;
extern const HKEY HKEY_LOCAL_MACHINE;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, HKEY* result);
LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR className, DWORD options,
                     REGSAM desired, void* securityAttributes, HKEY* result, DWORD* disposition);
LONG RegCloseKey(HKEY key);
// data may be null to ask for type and size; too small a buffer gives ERROR_MORE_DATA
// with *dataSize set to the size needed. Strings come with their terminating zero.
LONG RegQueryValueExA(HKEY key, LPCSTR valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* dataSize);
LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD dataSize);
LONG RegDeleteValueA(HKEY key, LPCSTR valueName);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some); subKey "" is
// key itself.
LONG RegDeleteKeyA(HKEY key, LPCSTR subKey);
// Subkeys in case-insensitive name order, values in creation order.
// *nameSize is in: buffer size, out: length without the zero. A name that does not fit
// gives ERROR_MORE_DATA with *nameSize = the buffer size it needs (zero included).
LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, DWORD* nameSize, DWORD* reserved,
                   LPSTR className, DWORD* classSize, void* lastWriteTime);
LONG RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, DWORD* valueNameSize, DWORD* reserved,
                   DWORD* type, BYTE* data, DWORD* dataSize);
LONG RegQueryInfoKeyA(HKEY key, LPSTR className, DWORD* classSize, DWORD* reserved, DWORD* subKeys,
                      DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values,
                      DWORD* maxValueNameLen, DWORD* maxValueLen, DWORD* securityDescriptor,
                      void* lastWriteTime);

// Merges a .reg file into the hives. The whole file is parsed first: a malformed file
// changes nothing and fails with ERROR_INVALID_DATA and "FILE:LINE: what is wrong".
// Otherwise each hive it touches is changed in one locked write; when a hive cannot be
// written (ERROR_ACCESS_DENIED, ERROR_BADDB, ...) the failure says why and neither hive
// changes.
//
// check, when given, sees each hive's tree as the import would leave it, before anything is
// written (root is HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE): it returns "" to go on, or
// why the result cannot be kept, which refuses the import (ERROR_INVALID_DATA, "FILE:
// why"), and neither hive changes.
using RegImportCheck = std::function<std::string(HKEY root, const RegistryHive::Key& merged)>;
tl::expected<void, CodedError> RegImportFile(const std::string& path,
                                             const RegImportCheck& check = {});

// What is wrong with the hive file behind key's root, for showing to a person: "PATH:LINE:
// what is wrong" when the file is malformed (it is then read as far as it is sound and
// never overwritten: changes fail with ERROR_BADDB), "PATH: why" when it cannot be read,
// else why the last change to it could not be written. "" when all is well.
std::string RegHiveError(HKEY key);

// The file that holds key's root: user.reg or system.reg.
std::string RegHivePath(HKEY key);
