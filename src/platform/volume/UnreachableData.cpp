/*
 * Gathers deleted data on a volume that a free-space wipe cannot reach. It scans /proc for regular
 * files that other processes still hold open after their last link is gone. When running as root
 * on a file system with subvolume devices, it lists btrfs snapshots through the btrfs tool. It
 * decides from the volume's facts whether small files may sit in metadata, reading the ext
 * superblock when that depends on the inline_data feature. Without facts, Find reports only the
 * open deleted files.
 */
#include "platform/volume/UnreachableData.h"

#include "platform/drives/FileSystemFacts.h"
#include "platform/util/UniqueFd.h"
#include "platform/volume/ExternalCommand.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The link of a descriptor whose file lost its last name ends with this text; cutting it off gives
// the former path.
constexpr std::string_view DeletedSuffix = " (deleted)";

// The ext2/3/4 superblock: 1024 bytes in, its magic at 0x38, the incompatible features at
// 0x60; inline_data is incompatible feature 0x8000.
constexpr off_t SuperblockOffset = 1024;
constexpr std::size_t MagicAt = 0x38, IncompatAt = 0x60;
constexpr unsigned ExtMagic = 0xEF53, InlineDataFeature = 0x8000;

// True only for a non-empty run of decimal digits, so ".", ".." and named /proc entries are
// skipped.
bool IsNumber(const char* name) {
    return *name != '\0' && std::strspn(name, "0123456789") == std::strlen(name);
}

// Empty when the process has gone or its comm cannot be read.
std::string CommandName(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The deleted files on volume held open by other processes, one entry per file and process.
std::vector<OpenDeletedFile> OpenDeletedFiles(const VolumeIdentity& volume) {
    std::vector<OpenDeletedFile> found;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) {
        return found;
    }
    // This process's own descriptors are not reported.
    const std::string self = std::to_string(::getpid());
    while (const dirent* process = ::readdir(proc.get())) {
        if (!IsNumber(process->d_name) || self == process->d_name) {
            continue;
        }
        const std::string fdFolder = std::string("/proc/") + process->d_name + "/fd";
        std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(fdFolder.c_str()), ::closedir);
        if (!fds) {
            continue; // gone, or another user's without root
        }
        // Within one process a file open through several descriptors counts once; the same file in
        // another process gets its own entry.
        std::vector<std::pair<dev_t, ino_t>> seen;
        while (const dirent* fd = ::readdir(fds.get())) {
            if (!IsNumber(fd->d_name)) {
                continue;
            }
            const std::string link = fdFolder + "/" + fd->d_name;
            char target[PATH_MAX];
            // readlink writes no terminator, so n alone bounds the path.
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) {
                continue;
            }
            const std::string path(target, static_cast<std::size_t>(n));
            struct stat st {};
            // stat follows the link to the open file itself; st_nlink 0 confirms no name is left,
            // since the suffix alone could be part of a real file name.
            if (!path.ends_with(DeletedSuffix) || ::stat(link.c_str(), &st) != 0 ||
                !S_ISREG(st.st_mode) || st.st_nlink != 0) {
                continue;
            }
            const std::pair<dev_t, ino_t> file{st.st_dev, st.st_ino};
            if (std::find(seen.begin(), seen.end(), file) != seen.end() ||
                !OnVolume(st.st_dev, volume)) {
                continue;
            }
            seen.push_back(file);
            // st_blocks counts 512-byte units: 8 blocks give 4096 bytes.
            found.push_back({static_cast<pid_t>(std::stol(process->d_name)),
                             CommandName(process->d_name),
                             path.substr(0, path.size() - DeletedSuffix.size()),
                             static_cast<std::uint64_t>(st.st_blocks) * 512});
        }
    }
    return found;
}

std::vector<std::string> Snapshots(const std::string& mountPoint) {
    const ExternalCommand::Result listed =
        ExternalCommand::Run("btrfs", {"subvolume", "list", "-s", mountPoint});
    // A failing or missing tool yields no snapshots rather than an error.
    return listed.Succeeded() ? UnreachableData::ParseSnapshotList(listed.output)
                              : std::vector<std::string>{};
}

} // namespace

std::vector<std::string> UnreachableData::ParseSnapshotList(const std::string& listing) {
    std::vector<std::string> paths;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        // The path is the last field and may hold spaces.
        const auto at = line.find(" path ");
        // "ID 257 gen 9 top level 5 path snaps/a b" gives "snaps/a b"; at + 6 skips " path ".
        if (line.starts_with("ID ") && at != std::string::npos) {
            paths.push_back(line.substr(at + 6));
        }
    }
    return paths;
}

bool UnreachableData::Ext4InlineData(const std::string& devicePath) {
    // An unopenable device or a short read gives false, as if the feature were absent.
    UniqueFd fd(::open(devicePath.c_str(), O_RDONLY | O_CLOEXEC));
    unsigned char block[1024];
    if (!fd || ::pread(fd.Get(), block, sizeof block, SuperblockOffset) !=
                   static_cast<ssize_t>(sizeof block)) {
        return false;
    }
    // Assembles a little-endian field from its highest byte down, independent of host byte order:
    // bytes 53 EF at 0x38 give 0xEF53.
    auto le = [&](std::size_t at, int bytes) {
        unsigned value = 0;
        for (int i = bytes - 1; i >= 0; --i) {
            value = value << 8 | block[at + static_cast<std::size_t>(i)];
        }
        return value;
    };
    return le(MagicAt, 2) == ExtMagic && (le(IncompatAt, 4) & InlineDataFeature) != 0;
}

UnreachableData UnreachableData::Find(const VolumeIdentity& volume, const FileSystemFacts* facts) {
    UnreachableData data;
    data.openDeleted = OpenDeletedFiles(volume);
    if (!facts) {
        return data;
    }
    // Listing snapshots is attempted only as root.
    if (facts->subvolumeDevices && ::geteuid() == 0) {
        data.snapshots = Snapshots(volume.mountPoint);
    }
    switch (facts->smallFilesInMetadata) {
    case InlineFiles::Never:
        break;
    case InlineFiles::Always:
        data.smallFilesInMetadata = true;
        break;
    case InlineFiles::WithInlineDataFeature:
        // Without a device path there is no superblock to read, so false.
        data.smallFilesInMetadata = !volume.devicePath.empty() && Ext4InlineData(volume.devicePath);
        break;
    }
    return data;
}
