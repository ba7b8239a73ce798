/*
 * Holds the table of mkfs recipes and its lookups. Each recipe is tied to its FileSystemFacts row
 * by pointer: For finds a recipe by the identity of that row, and Find goes from a name to a facts
 * row to a recipe. MkfsArguments and FuseMountArguments build argument vectors from the row's own
 * fields, and KernelSupported reads /proc/filesystems. The table is allocated on the first call to
 * All and never freed.
 */
#include "platform/volume/MkfsRecipe.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

const FileSystemFacts* Facts(const char* name) {
    return FileSystemFacts::Find(name);
}

std::vector<MkfsRecipe> MakeTable() {
    std::vector<MkfsRecipe> t;
    for (const char* ext : {"ext2", "ext3", "ext4"}) {
        // Designated initializers leave unnamed fields at their defaults. With smallDeviceBelow at
        // 0, no device counts as small, so these rows never add smallDeviceOptions, and
        // fuseNeedsFsname stays false.
        t.push_back({.facts = Facts(ext),
                     .mkfsTool = std::string("mkfs.") + ext,
                     .mkfsOptions = {"-F", "-q"},
                     .labelOption = "-L",
                     .minimumSize = 1 * MiB});
    }
    t.push_back({.facts = Facts("xfs"),
                 .mkfsTool = "mkfs.xfs",
                 .mkfsOptions = {"-f", "-q"},
                 .labelOption = "-L",
                 .minimumSize = 300 * MiB});
    // Below 1 GiB btrfs wants data and metadata mixed in the same block groups.
    t.push_back({.facts = Facts("btrfs"),
                 .mkfsTool = "mkfs.btrfs",
                 .mkfsOptions = {"-f", "-q"},
                 .labelOption = "-L",
                 .minimumSize = 16 * MiB,
                 .smallDeviceBelow = 1024 * MiB,
                 .smallDeviceOptions = {"--mixed"}});
    // -I: a loop device or a whole disk without a partition table is a valid target here;
    // the formatter has already checked that it is exactly the volume the letter maps to.
    t.push_back({.facts = Facts("vfat"),
                 .mkfsTool = "mkfs.vfat",
                 .mkfsOptions = {"-I"},
                 .labelOption = "-n",
                 .minimumSize = 1 * MiB,
                 .fuseMountOptions = {"-o", "rw+"},
                 .fuseNeedsFsname = true});
    // exfat has no mkfs options, so its arguments are only the label pair and the device.
    t.push_back({.facts = Facts("exfat"),
                 .mkfsTool = "mkfs.exfat",
                 .labelOption = "-L",
                 .minimumSize = 1 * MiB});
    t.push_back({.facts = Facts("ntfs"),
                 .mkfsTool = "mkfs.ntfs",
                 .mkfsOptions = {"-Q", "-F"},
                 .labelOption = "-L",
                 .minimumSize = 2 * MiB});
    return t;
}

} // namespace

const std::vector<MkfsRecipe>& MkfsRecipe::All() {
    // Never destroyed: the clean-up at exit (a lost display) still reads it after the
    // static objects are gone.
    static const auto* const table = new std::vector<MkfsRecipe>(MakeTable());
    return *table;
}

// The match is by address, not by name: a copy of a facts row finds no recipe. The search is
// linear over the few rows.
const MkfsRecipe* MkfsRecipe::For(const FileSystemFacts& facts) {
    for (const auto& recipe : All()) {
        if (recipe.facts == &facts) {
            return &recipe;
        }
    }
    return nullptr;
}

// Returns null both for a name with no facts row and for a row with no recipe.
const MkfsRecipe* MkfsRecipe::Find(std::string_view name) {
    const FileSystemFacts* facts = FileSystemFacts::Find(name);
    return facts ? For(*facts) : nullptr;
}

std::vector<std::string> MkfsRecipe::MkfsArguments(const std::string& device,
                                                   const std::string& label,
                                                   std::uint64_t deviceSize) const {
    std::vector<std::string> args = mkfsOptions;
    // deviceSize is unsigned and smallDeviceBelow defaults to 0, so only btrfs, with its 1 GiB
    // threshold, ever adds options. Example: 256 MiB gives -f -q --mixed; exactly 1 GiB gives no
    // --mixed.
    if (deviceSize < smallDeviceBelow) {
        args.insert(args.end(), smallDeviceOptions.begin(), smallDeviceOptions.end());
    }
    if (!label.empty()) {
        args.push_back(labelOption);
        args.push_back(label);
    }
    args.push_back(device);
    return args;
}

bool MkfsRecipe::KernelSupported() const {
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string first, second;
        fields >> first >> second;
        const std::string& type = second.empty() ? first : second;
        // The parsing matches FileSystemType::KernelSupported. A "nodev" type never counts, and a
        // file that cannot be read gives false.
        if (type == Name() && first != "nodev") {
            return true;
        }
    }
    return false;
}

std::vector<std::string> MkfsRecipe::FuseMountArguments(const std::string& device,
                                                        const std::string& mountPoint) const {
    std::vector<std::string> args = fuseMountOptions;
    // A comma would split the option list; such a device is simply not named.
    if (fuseNeedsFsname && device.find(',') == std::string::npos) {
        // Example for vfat on /dev/sdb1: the args become -o rw+,fsname=/dev/sdb1 /dev/sdb1
        // followed by the mount point.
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
