// Questions about paths, drives and disks: reachable? sector size? free space?
#pragma once

#include <cstdint>
#include <string>

std::string AppendBackslash(const std::string& path);
bool FileOrFolderExists(const std::string& name);
// Tries to enter the path; restores the current directory and error mode in every case.
bool DriveAccessible(const std::string& path);
int GetBytesPerSector(const std::string& rootPath);          // -1 on failure
std::int64_t GetDriveFreeSpace(const std::string& rootPath); // -1 on failure
std::int32_t GetDriveFreeSpace32(const std::string& rootPath);
// Tests: forget the once-per-process lookup of GetDiskFreeSpaceExA.
void ResetDriveFreeSpaceLookup();
