#include "platform/drives/PrivateDriveMap.h"

#include "platform/util/ProgramFolders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

PrivateDriveMap::~PrivateDriveMap() {
    Remove();
    if (hadConfig_) {
        ::setenv("QUORVANE_CONFIG_DIR", oldConfig_.c_str(), 1);
    } else {
        ::unsetenv("QUORVANE_CONFIG_DIR");
    }
    if (hadState_) {
        ::setenv("QUORVANE_STATE_DIR", oldState_.c_str(), 1);
    } else {
        ::unsetenv("QUORVANE_STATE_DIR");
    }
}

void PrivateDriveMap::Remove() {
    if (folder_.empty()) {
        return;
    }
    const std::string devices = folder_ + "/dosdevices";
    for (char c = 'a'; c <= 'z'; ++c) {
        ::unlink((devices + "/" + c + ":").c_str());
    }
    ::rmdir(devices.c_str());
    // The drive map may keep its record of automatic letters there; there are none.
    ::unlink((folder_ + "/drive-letters").c_str());
    ::rmdir(folder_.c_str());
    folder_.clear();
}

tl::expected<void, std::string> PrivateDriveMap::Map(char letter, const std::string& mountPoint) {
    if (letter < 'A' || letter > 'Z' || (!mountPoint.empty() && mountPoint[0] != '/')) {
        return tl::make_unexpected(std::string("no drive letter and mount point to map"));
    }
    if (folder_.empty()) {
        // The journals stay where this process keeps them now.
        const std::string state = StateDir();
        if (const char* old = std::getenv("QUORVANE_CONFIG_DIR")) {
            hadConfig_ = true;
            oldConfig_ = old;
        }
        if (const char* old = std::getenv("QUORVANE_STATE_DIR")) {
            hadState_ = true;
            oldState_ = old;
        }
        char name[] = "/tmp/voidmark-helper.XXXXXX";
        if (!::mkdtemp(name)) {
            return tl::make_unexpected(std::string("cannot make a private drive map: ") +
                                       std::strerror(errno));
        }
        folder_ = name;
        if (::mkdir((folder_ + "/dosdevices").c_str(), 0700) != 0) {
            const std::string why = std::strerror(errno);
            Remove();
            return tl::make_unexpected("cannot make a private drive map: " + why);
        }
        if (!state.empty()) {
            ::setenv("QUORVANE_STATE_DIR", state.c_str(), 1);
        }
        ::setenv("QUORVANE_CONFIG_DIR", folder_.c_str(), 1);
    }
    const std::string link = folder_ + "/dosdevices/" + static_cast<char>(letter - 'A' + 'a') + ":";
    ::unlink(link.c_str());
    if (::symlink(mountPoint.c_str(), link.c_str()) != 0) {
        return tl::make_unexpected(std::string("cannot map drive ") + letter +
                                   ": to the mount point: " + std::strerror(errno));
    }
    return {};
}
