// A drive map of one letter for this process only: a private config folder whose
// dosdevices/ holds the one link letter -> mount point, made the process's config folder for
// as long as the object lives. The crash journals stay where they were (the state folder is
// pinned first), so a killed run is still found by the next start. voidmark-helper runs as
// root with root's environment, where the window's letters (its user's) mean nothing: it
// maps the confirmed letter to the confirmed mount point, and every check that the volume
// there is the confirmed one still runs.
#pragma once

#include <string>
#include <tl/expected.hpp>

class PrivateDriveMap {
public:
    // The folders live in /tmp as voidmark-helper.<pid>.XXXXXX, each locked (flock) by the
    // process that made it for as long as it lives.
    static constexpr const char* FolderPrefix = "voidmark-helper.";

    PrivateDriveMap() = default;
    // Removes the folder and puts the environment back.
    ~PrivateDriveMap();
    PrivateDriveMap(const PrivateDriveMap&) = delete;
    PrivateDriveMap& operator=(const PrivateDriveMap&) = delete;

    // letter: A..Z; mountPoint: an absolute path, or empty: the letter maps nowhere (nothing
    // was mounted there when the user confirmed). May be called again to map another.
    tl::expected<void, std::string> Map(char letter, const std::string& mountPoint);

    // Removes the folders that processes killed before they could (SIGKILL, a crash) left in
    // /tmp: only a real folder (no symlink) owned by this user, whose process is gone and
    // whose lock nobody holds. Returns how many it removed.
    static int RemoveLeftBehind();

private:
    void Remove();

    std::string folder_;
    int lockFd_ = -1; // the folder, locked while this object owns it
    bool hadConfig_ = false, hadState_ = false;
    std::string oldConfig_, oldState_;
};
