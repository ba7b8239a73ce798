/*
 * Keeps, per drive letter, one open descriptor on the folder the letter resolved to, in a
 * process-wide map guarded by a mutex. A DriveRootHold fills the map entry in its constructor and
 * removes and closes it in its destructor. HeldDriveRootFor reads the map so file calls can work
 * relative to that descriptor. StillNamed compares the letter's current folder with the device and
 * inode recorded at hold time.
 */
#include "platform/DriveRootHold.h"

#include "platform/DriveMap.h"
#include "platform/SystemCalls.h"

#include <cctype>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace {

struct HeldRoot {
    int fd;
    std::string rootPath;
};

std::mutex holdsMutex;
std::map<char, HeldRoot> holds;

char Upper(char letter) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
}

} // namespace

DriveRootHold::DriveRootHold(char letter) : letter_(Upper(letter)) {
    std::string path;
    if (ResolveWindowsPath(std::string(1, letter_) + ":\\", path) != ERROR_SUCCESS) {
        return;
    }
    // Trailing slashes are dropped so "/mnt/d/" becomes "/mnt/d" and "/.." can be appended; "/"
    // itself is kept whole.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    ISystemCalls& sc = SystemCalls();
    const int fd = sc.Open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    // The duplicate check runs after opening, under the lock, so two holds racing for one letter
    // leave one entry. The loser closes its descriptor and stays unheld, so its destructor touches
    // nothing.
    std::lock_guard<std::mutex> lock(holdsMutex);
    if (holds.count(letter_)) {
        sc.Close(fd);
        return;
    }
    struct stat self {
    }, parent{};
    const std::string up = path == "/" ? "/" : path + "/..";
    if (sc.Fstat(fd, &self) != 0) {
        sc.Close(fd);
        return;
    }
    // A folder is a mount root when it is "/" or its device differs from its parent's; if the
    // parent cannot be looked up, it is not counted as one.
    mountRoot_ =
        path == "/" || (sc.Lstat(up.c_str(), &parent) == 0 && self.st_dev != parent.st_dev);
    device_ = self.st_dev;
    inode_ = self.st_ino;
    fd_ = fd;
    rootPath_ = path;
    holds[letter_] = HeldRoot{fd, path};
}

bool DriveRootHold::StillNamed() const {
    if (fd_ < 0) {
        return false;
    }
    std::string path;
    struct stat now {};
    // Appending "/." makes Lstat resolve the letter's target even when that target is a symbolic
    // link, so the folder it now leads to is the one compared.
    return ResolveWindowsPath(std::string(1, letter_) + ":\\", path) == ERROR_SUCCESS &&
           SystemCalls().Lstat((path + "/.").c_str(), &now) == 0 && now.st_dev == device_ &&
           now.st_ino == inode_;
}

DriveRootHold::~DriveRootHold() {
    if (fd_ < 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(holdsMutex);
        holds.erase(letter_);
    }
    SystemCalls().Close(fd_);
}

int HeldDriveRootFor(const std::string& path, std::string& name, std::string& rootPath) {
    char letter = 0;
    std::string rest;
    if (!SplitDrivePath(path, letter, rest) || rest.size() < 2 ||
        (rest[0] != '\\' && rest[0] != '/')) {
        return -1;
    }
    const std::string file = rest.substr(1);
    if (file.find_first_of("\\/") != std::string::npos || file == "." || file == "..") {
        return -1; // not directly in the root
    }
    std::lock_guard<std::mutex> lock(holdsMutex);
    const auto it = holds.find(Upper(letter));
    if (it == holds.end()) {
        return -1;
    }
    name = file;
    rootPath = it->second.rootPath;
    // The descriptor stays owned by the hold, which closes it when destroyed. Example:
    // "D:\NAME.TMP" gives name "NAME.TMP", while "D:\" and "D:\A\B" give -1.
    return it->second.fd;
}
