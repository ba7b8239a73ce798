// Drive letters and volume queries. Letters map to mount points: the symlinks c:, d: ...
// in <config dir>/dosdevices/ when that folder exists, otherwise C: is / and D:..Z: are
// the other mounted block-device file systems, each keeping its letter while it is mounted
// (DriveMap.h). A letter names a mounted file system: a mapped drive has no medium (calls
// on it fail with ERROR_NOT_READY) when its target is not the mount point of a mounted
// file system - a link to nowhere, a mount folder removed at unmount, or one left behind.
// An unmapped letter fails with ERROR_PATH_NOT_FOUND, or ERROR_INVALID_DRIVE for the drive
// itself ("Q:\").
#pragma once

#include "platform/Win32Types.h"

#include <optional>
#include <string>
#include <vector>

// $QUORVANE_CONFIG_DIR, else $XDG_CONFIG_HOME/quorvane (an absolute one only), else
// ~/.config/quorvane; "" when there is no home to put it in. Looked up on every call, as
// the environment may change.
std::string ConfigDir();

// The mount point (or folder) a letter maps to; nullopt when it maps nowhere.
std::optional<std::string> DriveMountPoint(char letter);
// "D:\A\B.TMP" -> "/mnt/d/A/B.TMP"; other paths unchanged; nullopt for an unmapped letter.
std::optional<std::string> TranslatePath(const std::string& windowsPath);

struct DriveInfo {
    char letter = 0;        // upper case
    std::string mountPoint; // as mapped
    bool mounted = false;   // false: no medium (no file system mounted at the target)
    std::string device;     // backing block device, empty if none
    std::string fileSystem; // as the mount table names it
    std::string label;      // file-system label, empty if none
};
// Every mapped letter, in letter order.
std::vector<DriveInfo> ListDrives();

// Bit 0 = A: ... bit 25 = Z: for each mapped letter.
DWORD GetLogicalDrives();

// Bytes per sector = the logical block size of the backing block device; fails with
// ERROR_NOT_SUPPORTED where the file system has none (tmpfs, a FUSE mount whose source
// names no device). A cluster is the fragment size in whole sectors, at least one; counts
// beyond 32 bits read as 0xFFFFFFFF.
BOOL GetDiskFreeSpaceA(LPCSTR rootPathName, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                       DWORD* numberOfFreeClusters, DWORD* totalNumberOfClusters);
// Free bytes available to the caller: f_bavail, but for root on ext2/3/4 f_bfree less the
// clusters ext4 holds back from everyone (root may fill the root reserve).
BOOL GetDiskFreeSpaceExA(LPCSTR directoryName, ULONGLONG* freeBytesAvailableToCaller,
                         ULONGLONG* totalNumberOfBytes, ULONGLONG* totalNumberOfFreeBytes);

// Run-time lookup of entry points, as the system's loader offers them.
using HMODULE = const void*;
using FARPROC = void (*)();
HMODULE GetModuleHandleA(LPCSTR moduleName); // "kernel32" is known
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
// Tests: make an entry point of "kernel32" look missing (or present again).
void SetProcAddressHidden(LPCSTR procName, bool hidden);
