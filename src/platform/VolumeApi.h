// Drive letters and volume queries. Letters map to mount points: the symlinks c:, d: ...
// in <config dir>/dosdevices/ when that folder exists, otherwise C: is / and D:..Z: are
// the other mounted block-device file systems in mount-point order.
#pragma once

#include "platform/Win32Types.h"

#include <optional>
#include <string>
#include <vector>

// $QUORVANE_CONFIG_DIR, else $XDG_CONFIG_HOME/quorvane, else ~/.config/quorvane.
std::string ConfigDir();

// The mount point (or folder) a letter maps to; nullopt when it maps nowhere.
std::optional<std::string> DriveMountPoint(char letter);
// "D:\A\B.TMP" -> "/mnt/d/A/B.TMP"; other paths unchanged; nullopt for an unmapped letter.
std::optional<std::string> TranslatePath(const std::string& windowsPath);

struct DriveInfo {
    char letter = 0;         // upper case
    std::string mountPoint;  // as mapped
    bool mounted = false;    // a mapped mount point that is not mounted has no medium
    std::string device;      // backing block device, empty if none
    std::string fileSystem;  // as the mount table names it
    std::string label;       // file-system label, empty if none
};
// Every mapped letter, in letter order.
std::vector<DriveInfo> ListDrives();

// Bit 0 = A: ... bit 25 = Z: for each mapped letter.
DWORD GetLogicalDrives();

// Bytes per sector = the logical block size of the backing block device; fails where
// the file system has no block device. Clusters are the file system's fragment size.
BOOL GetDiskFreeSpaceA(LPCSTR rootPathName, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                       DWORD* numberOfFreeClusters, DWORD* totalNumberOfClusters);
// Free bytes available to the caller (root may use the root-reserved blocks).
BOOL GetDiskFreeSpaceExA(LPCSTR directoryName, ULONGLONG* freeBytesAvailableToCaller,
                         ULONGLONG* totalNumberOfBytes, ULONGLONG* totalNumberOfFreeBytes);

// Run-time lookup of entry points, as the system's loader offers them.
using HMODULE = const void*;
using FARPROC = void (*)();
HMODULE GetModuleHandleA(LPCSTR moduleName); // "kernel32" is known
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
// Tests: make an entry point of "kernel32" look missing (or present again).
void SetProcAddressHidden(LPCSTR procName, bool hidden);
