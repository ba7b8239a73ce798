// The file systems the volume formatter can create: for each, its mkfs tool and arguments,
// the least size it takes and how its FUSE program is told to mount it. What the file
// system is (label rules, FUSE program, copy-on-write ...) is its FileSystemFacts row.
#pragma once

#include "platform/drives/FileSystemFacts.h"

#include <cstdint>
#include <string>
#include <vector>

class FileSystemType {
public:
    const FileSystemFacts* facts = nullptr; // never null in the table
    std::string mkfsTool{};                 // on the ExternalCommand allow-list
    std::vector<std::string> mkfsOptions{}; // before the label and the device
    std::string labelOption{};              // "-L", "-n" ...
    std::uint64_t minimumSize = 0;          // smaller devices are refused before anything is done
    // Devices smaller than smallDeviceBelow also get smallDeviceOptions.
    std::uint64_t smallDeviceBelow = 0;
    std::vector<std::string> smallDeviceOptions{};
    std::vector<std::string> fuseMountOptions{}; // for facts->fuseProgram
    // The FUSE program keeps no device in the mount table unless told with -o fsname=.
    bool fuseNeedsFsname = false;

    const std::string& Name() const { return facts->name; }

    // Null for a name with no entry.
    static const FileSystemType* Find(const std::string& name);
    static const std::vector<FileSystemType>& All();

    // Whether the mkfs tool is installed where ExternalCommand looks for it.
    bool MkfsAvailable() const;
    // Arguments for the mkfs tool; label empty for none.
    std::vector<std::string> MkfsArguments(const std::string& device, const std::string& label,
                                           std::uint64_t deviceSize) const;
    // True when the running kernel lists the type in /proc/filesystems.
    bool KernelSupported() const;
    // Arguments for the FUSE mount program.
    std::vector<std::string> FuseMountArguments(const std::string& device,
                                                const std::string& mountPoint) const;
};
