/*
 * Builds the list of protected folders, stats each one and records three identities for it: the
 * folder's st_dev, the devno of the mount holding it, and the block device behind that mount.
 * Mount and Device then match a candidate against any of these identities. A folder that cannot be
 * stat'ed is dropped. The same home may be listed more than once, which does no harm because each
 * lookup stops at the first match.
 */
#include "platform/volume/ProtectedVolumes.h"

#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct ProtectedPath {
    std::string path;
    std::string what;
};

// The folders whose volumes are never formatted. Through sudo or pkexec HOME is root's:
// the home of the user who ran it is found by the uid those programs pass on.
std::vector<ProtectedPath> ProtectedPaths() {
    std::vector<ProtectedPath> paths = {{"/", "the root file system"},
                                        {"/boot", "the boot file system"},
                                        {"/boot/efi", "the EFI system partition"},
                                        {"/usr", "the file system holding the system's programs"},
                                        {"/var", "the file system holding the system's data"},
                                        {"/proc/self/exe", "the volume holding this program"}};
    // HOME counts only when it is set and not empty.
    if (const char* home = std::getenv("HOME"); home && *home) {
        paths.push_back({home, "the volume holding the home folder"});
    }
    // Both the real and the effective uid are used, since they differ when the program runs
    // setuid.
    for (uid_t uid : {getuid(), geteuid()}) {
        if (const passwd* pw = getpwuid(uid); pw && pw->pw_dir) {
            paths.push_back({pw->pw_dir, "the volume holding the home folder"});
        }
    }
    for (const char* variable : {"SUDO_UID", "PKEXEC_UID"}) {
        const char* value = std::getenv(variable);
        // Only all-digit values of at most 9 digits are accepted. An empty value or something like
        // "12abc" is skipped, and strtoul cannot go beyond 999999999.
        if (!value || !*value || std::strspn(value, "0123456789") != std::strlen(value) ||
            std::strlen(value) > 9) {
            continue;
        }
        if (const passwd* pw = getpwuid(static_cast<uid_t>(std::strtoul(value, nullptr, 10)));
            pw && pw->pw_dir) {
            // The first letter of the variable's name is enough to tell SUDO_UID from PKEXEC_UID.
            paths.push_back({pw->pw_dir, std::string("the home folder of the user who ran ") +
                                             (variable[0] == 'S' ? "sudo" : "pkexec")});
        }
    }
    return paths;
}

} // namespace

ProtectedVolumes ProtectedVolumes::Find(const MountTable& mounts) {
    ProtectedVolumes result;
    for (const auto& p : ProtectedPaths()) {
        struct stat st {};
        // A folder that does not exist here, such as /boot/efi on a BIOS system, is skipped rather
        // than treated as an error.
        if (stat(p.path.c_str(), &st) != 0) {
            continue;
        }
        // Both optionals stay empty when no mount contains the path, and an empty optional never
        // equals a dev_t in the lookups below.
        Volume volume{st.st_dev, std::nullopt, std::nullopt, p.what};
        if (const MountEntry* holder = mounts.FindContaining(p.path)) {
            volume.holderDevno = holder->devno;
            volume.device = MountTable::BackingDevice(*holder);
        }
        result.volumes_.push_back(std::move(volume));
    }
    return result;
}

std::optional<std::string> ProtectedVolumes::Mount(dev_t fileDev, dev_t devno) const {
    for (const Volume& volume : volumes_) {
        // The folder's st_dev is compared with both numbers of the mount, so a mount whose table
        // devno is the same file system as the folder also matches.
        if (volume.fileDev == fileDev || volume.fileDev == devno || volume.holderDevno == devno) {
            return volume.what;
        }
    }
    return std::nullopt;
}

std::optional<std::string> ProtectedVolumes::Device(dev_t device) const {
    for (const Volume& volume : volumes_) {
        // Matches either the folder's own file system number or the block device behind its
        // holding mount.
        if (volume.fileDev == device || volume.device == device) {
            return volume.what;
        }
    }
    return std::nullopt;
}
