// The file systems the volume formatter can create: for each, its mkfs tool and arguments,
// its label rules and, where the kernel has no driver, the FUSE program that mounts it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class FileSystemType {
public:
    std::string name;                     // as blkid names it: ext4, xfs, vfat ...
    std::string mkfsTool;                 // on the ExternalCommand allow-list
    std::vector<std::string> mkfsOptions; // before the label and the device
    std::string labelOption;              // "-L", "-n" ...
    std::size_t maxLabelBytes = 0;        // in bytes; see CheckLabel for the whole rule
    std::size_t maxLabelUnits = 0;        // in UTF-16 units where the tool counts those, else 0
    std::uint64_t minimumSize = 0;        // smaller devices are refused before anything is done
    std::string fuseMountTool;            // empty: mounted by the kernel
    std::vector<std::string> fuseMountOptions;
    // The FUSE program keeps no device in the mount table unless told with -o fsname=.
    bool fuseNeedsFsname = false;

    // Null for a name with no entry.
    static const FileSystemType* Find(const std::string& name);
    static const std::vector<FileSystemType>& All();

    // Whether the mkfs tool takes label as given, so that a label is refused before the
    // device is touched rather than by mkfs after the zeros: valid UTF-8 without control
    // characters, within the length the file system counts (bytes, or UTF-16 units for
    // exFAT and NTFS, as their tools count), and for FAT the characters mkfs.fat takes (no
    // lower-ASCII punctuation it reserves, nothing beyond ASCII, no leading space).
    // whyNot names the rule broken.
    bool CheckLabel(const std::string& label, std::string& whyNot) const;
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
