// How the volume formatter makes each file system it can make: the mkfs tool and its
// arguments, the least size it takes and how the FUSE program is told to mount the result.
// Each recipe belongs to one FileSystemFacts row, which says what the file system is (label
// rules, FUSE program, copy-on-write ...); a row without a recipe is one the formatter never
// makes.
#pragma once

#include "platform/drives/FileSystemFacts.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class MkfsRecipe {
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

    static const std::vector<MkfsRecipe>& All();
    // The recipe of a facts row; null for a file system the formatter does not make.
    static const MkfsRecipe* For(const FileSystemFacts& facts);
    // By the row's name; null for a name with no row or no recipe.
    static const MkfsRecipe* Find(std::string_view name);

    // Arguments for the mkfs tool; label empty for none.
    std::vector<std::string> MkfsArguments(const std::string& device, const std::string& label,
                                           std::uint64_t deviceSize) const;
    // True when the running kernel lists the type in /proc/filesystems.
    bool KernelSupported() const;
    // Arguments for the FUSE mount program.
    std::vector<std::string> FuseMountArguments(const std::string& device,
                                                const std::string& mountPoint) const;
};
