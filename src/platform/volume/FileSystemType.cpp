/*
 * Builds one static table of the file systems this code can create and answers questions about
 * each row: whether a label fits, whether its mkfs tool is installed, which arguments mkfs and the
 * FUSE mount program get, and whether the running kernel lists the type. All builds the table on
 * its first call, as a function-local static, and every other function reads rows from it. The
 * pointers Find returns therefore stay valid until static objects are destroyed at exit.
 */
#include "platform/volume/FileSystemType.h"

#include "platform/util/Utf8.h"
#include "platform/volume/ExternalCommand.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
// Below this btrfs wants data and metadata mixed in the same block groups.
constexpr std::uint64_t BtrfsMixedBelow = 1024 * MiB;

// Each push_back adds one row. The three ext rows differ only in their name and in the tool name,
// which is built from it ("ext4" gives "mkfs.ext4").
std::vector<FileSystemType> MakeTable() {
    std::vector<FileSystemType> t;
    for (const char* ext : {"ext2", "ext3", "ext4"}) {
        t.push_back(
            {ext, std::string("mkfs.") + ext, {"-F", "-q"}, "-L", 16, 0, 1 * MiB, "", {}, false});
    }
    t.push_back({"xfs", "mkfs.xfs", {"-f", "-q"}, "-L", 12, 0, 300 * MiB, "", {}, false});
    t.push_back({"btrfs", "mkfs.btrfs", {"-f", "-q"}, "-L", 255, 0, 16 * MiB, "", {}, false});
    // -I: a loop device or a whole disk without a partition table is a valid target here;
    // the formatter has already checked that it is exactly the volume the letter maps to.
    t.push_back(
        {"vfat", "mkfs.vfat", {"-I"}, "-n", 11, 0, 1 * MiB, "fusefat", {"-o", "rw+"}, true});
    // The file system allows 15 characters, but mkfs.exfat takes 11 (it says "input string
    // is too long" beyond that): the tool's limit is the one that counts.
    t.push_back({"exfat", "mkfs.exfat", {}, "-L", 44, 11, 1 * MiB, "mount.exfat-fuse", {}, false});
    t.push_back({"ntfs", "mkfs.ntfs", {"-Q", "-F"}, "-L", 512, 128, 2 * MiB, "ntfs-3g", {}, false});
    return t;
}

} // namespace

const std::vector<FileSystemType>& FileSystemType::All() {
    static const std::vector<FileSystemType> table = MakeTable();
    return table;
}

const FileSystemType* FileSystemType::Find(const std::string& name) {
    for (const auto& fs : All()) {
        if (fs.name == name) {
            return &fs;
        }
    }
    return nullptr;
}

// The checks run in a fixed order. Validity comes first, so Utf16Length only ever counts
// well-formed text. The control-byte test can work byte by byte because every byte of a multi-byte
// UTF-8 character is 0x80 or higher. A label that passes every check, including an empty one,
// returns true and leaves whyNot untouched.
bool FileSystemType::CheckLabel(const std::string& label, std::string& whyNot) const {
    if (!IsValidUtf8(label)) {
        whyNot = "the label is not valid UTF-8";
        return false;
    }
    for (const unsigned char c : label) {
        if (c < 0x20 || c == 0x7F) {
            whyNot = "the label holds a control character";
            return false;
        }
    }
    // A row that sets a character limit counts the label in UTF-16 units and still applies the
    // byte limit; a row without one counts bytes only. Example: twelve "é" make 12 units and 24
    // bytes, so with a limit of 11 units the label fails on units. The message always names the
    // counted limit.
    const bool units = maxLabelUnits != 0;
    const std::size_t length = units ? Utf16Length(label) : label.size();
    const std::size_t limit = units ? maxLabelUnits : maxLabelBytes;
    if (length > limit || label.size() > maxLabelBytes) {
        whyNot = "the label is too long for " + name + " (at most " + std::to_string(limit) +
                 (units ? " characters)" : " bytes)");
        return false;
    }
    // These vfat rules run only after the length check. Zero bytes were rejected above, so strchr
    // is never asked about the terminating null, which it would otherwise find.
    if (name == "vfat") {
        for (const unsigned char c : label) {
            if (c >= 0x80) {
                whyNot = "a vfat label takes ASCII characters only";
                return false;
            }
            if (std::strchr("*?.,;:/\\|+=<>[]\"", c)) {
                whyNot = std::string("a vfat label cannot hold '") + static_cast<char>(c) + "'";
                return false;
            }
        }
        // Only a leading space is refused. An empty label passes.
        if (!label.empty() && label[0] == ' ') {
            whyNot = "a vfat label cannot start with a space";
            return false;
        }
    }
    return true;
}

// FindTool applies the same allow-list, folder and ownership checks that Run uses, so true here
// means the tool can be started.
bool FileSystemType::MkfsAvailable() const {
    return ExternalCommand::FindTool(mkfsTool).has_value();
}

std::vector<std::string> FileSystemType::MkfsArguments(const std::string& device,
                                                       const std::string& label,
                                                       std::uint64_t deviceSize) const {
    std::vector<std::string> args = mkfsOptions;
    // The argument order is fixed: the row's options, then --mixed for small btrfs, then the label
    // pair, then the device last. Example: a 512 MiB btrfs device labelled "data" gives -f -q
    // --mixed -L data followed by the device.
    if (name == "btrfs" && deviceSize < BtrfsMixedBelow) {
        args.push_back("--mixed");
    }
    // An empty label adds no option at all, so the tool falls back to its own default label.
    if (!label.empty()) {
        args.push_back(labelOption);
        args.push_back(label);
    }
    args.push_back(device);
    return args;
}

// A line of /proc/filesystems is either "nodev" followed by the name, or just the name after a
// tab. With one field, first is the name. Example: "nodev proc" is refused because of nodev, while
// "\text4" matches ext4. If the file cannot be opened, the loop never runs and the result is
// false.
bool FileSystemType::KernelSupported() const {
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string first, second;
        fields >> first >> second;
        const std::string& type = second.empty() ? first : second;
        if (type == name && first != "nodev") {
            return true;
        }
    }
    return false;
}

// The fsname is appended to the value after the first "-o". Example: vfat with {"-o","rw+"} and
// /dev/loop0 gives -o rw+,fsname=/dev/loop0 /dev/loop0 followed by the mount point. When there is
// no "-o" with a value after it, a new -o pair is added instead.
std::vector<std::string> FileSystemType::FuseMountArguments(const std::string& device,
                                                            const std::string& mountPoint) const {
    std::vector<std::string> args = fuseMountOptions;
    // A comma would split the option list; such a device is simply not named.
    if (fuseNeedsFsname && device.find(',') == std::string::npos) {
        auto o = std::find(args.begin(), args.end(), "-o");
        if (o != args.end() && o + 1 != args.end()) {
            *(o + 1) += ",fsname=" + device;
        } else {
            args.push_back("-o");
            args.push_back("fsname=" + device);
        }
    }
    args.push_back(device);
    args.push_back(mountPoint);
    return args;
}
