// Every mapped letter with what is mounted there, for lists and pickers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DriveInfo {
    char letter = 0;             // upper case
    std::string mountPoint;      // as mapped
    bool mounted = false;        // false: no medium (no file system mounted at the target)
    std::string device;          // backing block device, empty if none
    std::string fileSystem;      // as the mount table names it
    std::string label;           // file-system label, empty if none
    std::uint64_t sizeBytes = 0; // of the device, else of the file system; 0 when unknown
};
// Every mapped letter, in letter order.
std::vector<DriveInfo> ListDrives();
