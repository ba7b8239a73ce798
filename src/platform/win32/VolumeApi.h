// Drive letters and volume queries. Letters map to mount points: the symlinks c:, d: ...
// in <config dir>/dosdevices/ when that folder exists, otherwise C: is / and D:..Z: are
// the other mounted block-device file systems, each keeping its letter while it is mounted
// (DriveMap.h). A letter names a mounted file system: a mapped drive has no medium (calls
// on it fail with ERROR_NOT_READY) when its target is not the mount point of a mounted
// file system - a link to nowhere, a mount folder removed at unmount, or one left behind.
// An unmapped letter fails with ERROR_PATH_NOT_FOUND, or ERROR_INVALID_DRIVE for the drive
// itself ("Q:\").
#pragma once

#include "platform/win32/Win32Types.h"

#include <string>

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
