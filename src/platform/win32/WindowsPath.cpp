/*
 * Turns a drive-letter path into a POSIX one. The mount table is loaded once and the drive map is
 * built from that same copy, so the letter lookup and the mount-point check agree.
 */
#include "platform/win32/WindowsPath.h"

#include "platform/drives/DriveMap.h"
#include "platform/drives/MountTable.h"

DWORD ResolveWindowsPath(const std::string& path, std::string& posixPath) {
    char letter = 0;
    std::string rest;
    if (!SplitDrivePath(path, letter, rest)) {
        posixPath = path;
        return ERROR_SUCCESS;
    }
    const MountTable mounts = MountTable::Load();
    const DriveMap map = DriveMap::Current(mounts);
    const DriveMapping* drive = map.Find(letter);
    if (!drive) {
        // An empty rest, or a lone separator, means the drive itself, as in "Q:" or "Q:\".
        const bool driveItself = rest.empty() || rest == "\\" || rest == "/";
        return driveItself ? ERROR_INVALID_DRIVE : ERROR_PATH_NOT_FOUND;
    }
    std::string mountPoint;
    if (!map.MountOf(*drive, mounts, &mountPoint)) {
        return ERROR_NOT_READY;
    }
    // The resolved mount point, so that a link re-pointed after this check cannot send the
    // call elsewhere.
    posixPath = JoinDrivePath(mountPoint, rest);
    return ERROR_SUCCESS;
}
