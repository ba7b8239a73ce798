/*
 * Keeps one run's journal as a text file beside a lock file in the state folder. Begin creates
 * both and holds an flock on the lock; each Record or Forget call changes the in-memory record and
 * rewrites the whole file through WriteFileCrashSafe; End removes both or leaves the journal
 * behind. Serialize and Parse define the lines: a magic line, one volume line, then reserve and
 * file lines with %XX-escaped fields. At a later start, FindLeftovers collects journals whose lock
 * can be taken, OpenVolumeRoot and RemoveRecordedFile delete the files they list, and Update
 * writes back or removes what remains.
 */
#include "platform/util/CrashJournal.h"

#include "platform/util/ProgramFolders.h"
#include "platform/util/SafeFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Set and restored by ScopedCrashJournal, so nested scopes fall back to the outer journal when
// they end.
CrashJournal* CurrentJournal = nullptr;

// Parse rejects any text whose first line is not exactly this.
constexpr const char* Magic = "voidmark-journal 1";
constexpr const char* JournalSuffix = ".journal";
constexpr const char* LockSuffix = ".lock";

// Paths and names on one line: bytes outside printable ASCII, spaces and '%' as %XX.
std::string Escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        // A space (0x20) becomes "%20" and '%' becomes "%25", so no escaped field holds whitespace
        // and Parse can split a line on it.
        if (c <= ' ' || c > '~' || c == '%') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Reverses Escape; false when a '%' is not followed by two hex digits, as in "a%4" or "%zz".
bool Unescape(const std::string& text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            return false;
        }
        // Two hex digits give 0 to 255, turned back into one byte.
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    return true;
}

// Creates each prefix ending before a '/' with mode 0700, then the whole path. For "/a/b" the
// search starts at 1, skipping the leading slash, and makes "/a" then "/a/b"; existing folders are
// accepted. The final lstat fails when the path is a symbolic link or a file.
bool MakeDirs(const std::string& dir) {
    std::string path;
    std::size_t at = 0;
    while (at != std::string::npos) {
        at = dir.find('/', at + 1);
        path = dir.substr(0, at);
        if (path.empty()) {
            continue;
        }
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// O_NOFOLLOW refuses a symbolic link, reads interrupted by a signal are retried, and the read
// gives up above 1 MiB.
bool ReadWholeFile(const std::string& path, std::string& text) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    text.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > (1u << 20)) {
            return false; // no journal of ours is this large
        }
    }
}

// Expects a path ending in ".journal": "/s/run-12-0000abcd.journal" gives
// "/s/run-12-0000abcd.lock".
std::string LockPathOf(const std::string& journalPath) {
    return journalPath.substr(0, journalPath.size() - std::strlen(JournalSuffix)) + LockSuffix;
}

} // namespace

std::string CrashJournal::Serialize(const JournalRecord& record) {
    std::ostringstream out;
    out << Magic << '\n';
    // An empty uuid is written as "-" because an empty field would vanish when Parse splits on
    // whitespace. The device is a plain decimal number and needs no escaping.
    out << "volume " << (record.volume.uuid.empty() ? "-" : Escape(record.volume.uuid)) << ' '
        << record.volume.device << ' ' << Escape(record.volume.mountPoint) << '\n';
    for (const auto& r : record.reserves) {
        out << "reserve " << Escape(r.kind) << ' ' << Escape(r.value) << '\n';
    }
    for (const auto& f : record.files) {
        out << "file " << Escape(f.name) << ' ' << f.inode << ' ' << f.birth << '\n';
    }
    return out.str();
}

bool CrashJournal::Parse(const std::string& text, JournalRecord& record) {
    // Starts from an empty record, so nothing the caller's record held before survives.
    record = JournalRecord{};
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != Magic) {
        return false;
    }
    bool haveVolume = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind, a, b, c;
        fields >> kind >> a >> b;
        // Only the first volume line is taken; a second one, or one with fewer than three fields,
        // falls to the final else and fails the parse.
        if (kind == "volume" && (fields >> c) && !haveVolume) {
            haveVolume = true;
            if (a != "-" && !Unescape(a, record.volume.uuid)) {
                return false;
            }
            char* end = nullptr;
            // The end check rejects trailing text such as "12x", and the empty check rejects a
            // missing number.
            record.volume.device = static_cast<dev_t>(std::strtoull(b.c_str(), &end, 10));
            if (b.empty() || *end != '\0' || !Unescape(c, record.volume.mountPoint)) {
                return false;
            }
        } else if (kind == "reserve" && !b.empty()) {
            JournalReserve r;
            if (!Unescape(a, r.kind) || !Unescape(b, r.value)) {
                return false;
            }
            record.reserves.push_back(r);
        } else if (kind == "file" && (fields >> c)) {
            JournalFile f;
            char* end = nullptr;
            char* end2 = nullptr;
            f.inode = static_cast<ino_t>(std::strtoull(b.c_str(), &end, 10));
            f.birth = std::strtoull(c.c_str(), &end2, 10);
            // A name that is empty, holds a '/' or is "." or ".." is refused, so a removal through
            // this record stays inside the volume's root folder.
            if (*end != '\0' || *end2 != '\0' || !Unescape(a, f.name) || f.name.empty() ||
                f.name.find('/') != std::string::npos || f.name == "." || f.name == "..") {
                return false;
            }
            record.files.push_back(f);
        } else {
            return false;
        }
    }
    // Text with no volume line is unreadable, even when every other line parsed.
    return haveVolume;
}

CrashJournal::~CrashJournal() {
    End();
}

bool CrashJournal::Begin(const JournalVolume& volume, std::string& why) {
    // Closes any journal this object still holds before starting a new one.
    End();
    const std::string dir = StateDir();
    if (dir.empty() || !MakeDirs(dir)) {
        // errno is saved before lstat can overwrite it.
        const int error = errno;
        struct stat st {};
        const bool notAFolder = !dir.empty() && ::lstat(dir.c_str(), &st) == 0;
        why = "cannot make the state folder " + (dir.empty() ? std::string("(no home)") : dir) +
              ": " +
              (notAFolder
                   ? std::string(S_ISLNK(st.st_mode) ? "it is a symbolic link" : "it is a file") +
                         ", not a folder"
                   : std::string(std::strerror(error)));
        return false;
    }
    std::random_device random;
    char name[64];
    // The process id plus 32 random bits; O_EXCL below fails on a name clash rather than sharing
    // another run's lock.
    std::snprintf(name, sizeof name, "/run-%d-%08x", static_cast<int>(::getpid()), random());
    const std::string base = dir + name;
    UniqueFd lock(::open((base + LockSuffix).c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock || ::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        why = "cannot create a lock in " + dir + ": " + std::strerror(errno);
        return false;
    }
    path_ = base + JournalSuffix;
    record_ = JournalRecord{};
    record_.volume = volume;
    // The journal is written only once the lock is held, so FindLeftovers never sees this journal
    // with a free lock while the run is alive.
    if (!WriteFileCrashSafe(path_, Serialize(record_), why)) {
        ::unlink((base + LockSuffix).c_str());
        path_.clear();
        return false;
    }
    // lock_ is moved in only on success, and Active() depends on it, so the journal counts as
    // active only once its file exists.
    lock_ = std::move(lock);
    return true;
}

bool CrashJournal::Save() {
    std::string ignored; // a journal that cannot be written leaves only the next start blind
    return Active() && WriteFileCrashSafe(path_, Serialize(record_), ignored);
}

// Keeps one entry per kind: an older entry for the same kind is removed before the new value is
// appended and saved.
void CrashJournal::RecordReserve(const std::string& kind, const std::string& oldValue) {
    if (!Active()) {
        return;
    }
    ForgetReserve(kind);
    record_.reserves.push_back({kind, oldValue});
    Save();
}

// Saves only when an entry was removed; with no active journal Save does nothing.
void CrashJournal::ForgetReserve(const std::string& kind) {
    auto& r = record_.reserves;
    auto at = std::remove_if(r.begin(), r.end(), [&](const auto& x) { return x.kind == kind; });
    if (at != r.end()) {
        r.erase(at, r.end());
        Save();
    }
}

// Inode 0 marks a file about to be created; RemoveRecordedFile never deletes such an entry.
void CrashJournal::RecordPendingFile(const std::string& name) {
    RecordFile(name, 0, 0);
}

// Entries are matched by name, so a pending entry later given its inode and birth time stays one
// entry.
void CrashJournal::RecordFile(const std::string& name, ino_t inode, unsigned long long birth) {
    if (!Active()) {
        return;
    }
    auto& files = record_.files;
    auto at =
        std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.name == name; });
    if (at == files.end()) {
        files.push_back({name, inode, birth});
    } else {
        at->inode = inode;
        at->birth = birth;
    }
    Save();
}

void CrashJournal::ForgetFile(const std::string& name) {
    auto& f = record_.files;
    auto at = std::remove_if(f.begin(), f.end(), [&](const auto& x) { return x.name == name; });
    if (at != f.end()) {
        f.erase(at, f.end());
        Save();
    }
}

void CrashJournal::End() {
    if (!Active()) {
        return;
    }
    // The files are removed only when nothing is recorded; otherwise the journal stays on disk for
    // the next start to clean. The journal goes before its lock, so a kill between the two leaves
    // only a lock file, which FindLeftovers does not list.
    if (record_.reserves.empty() && record_.files.empty()) {
        ::unlink(path_.c_str());
        ::unlink(LockPathOf(path_).c_str());
    }
    // Afterwards Active() is false, so later Record and Forget calls do nothing.
    lock_.Reset();
    path_.clear();
    record_ = JournalRecord{};
}

CrashJournal* CrashJournal::Current() {
    return CurrentJournal;
}

// Lists the state folder's ".journal" files. For each, it opens (creating when missing) its lock
// and tries a non-blocking flock: a live run holds it and its journal is skipped. A journal that
// was taken keeps its lock in the Leftover, so two starts never clean the same journal at once.
std::vector<CrashJournal::Leftover> CrashJournal::FindLeftovers() {
    std::vector<Leftover> leftovers;
    const std::string dir = StateDir();
    DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str());
    if (!d) {
        return leftovers;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > std::strlen(JournalSuffix) &&
            name.compare(name.size() - std::strlen(JournalSuffix), std::string::npos,
                         JournalSuffix) == 0) {
            names.push_back(name);
        }
    }
    ::closedir(d);
    // Sorting gives the leftovers a fixed order whatever order readdir returns.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        Leftover leftover;
        leftover.path = dir + "/" + name;
        // A run that is alive holds its lock; a journal without a lock file is from a run
        // that ended between writing both, or was left by hand: it is ours to clean.
        leftover.lock.Reset(::open(LockPathOf(leftover.path).c_str(),
                                   O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!leftover.lock || ::flock(leftover.lock.Get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        std::string text;
        if (!ReadWholeFile(leftover.path, text) && errno == ENOENT) {
            continue; // its run ended cleanly while we looked
        }
        // A journal that could not be read or parsed is still returned, with readable false.
        leftover.readable = Parse(text, leftover.record);
        leftovers.push_back(std::move(leftover));
    }
    return leftovers;
}

// With no reserves and no files left, the journal and its lock are removed; a journal already gone
// counts as removed. Otherwise the remaining record is rewritten.
bool CrashJournal::Update(Leftover& leftover) {
    if (leftover.record.reserves.empty() && leftover.record.files.empty()) {
        bool removed = ::unlink(leftover.path.c_str()) == 0 || errno == ENOENT;
        ::unlink(LockPathOf(leftover.path).c_str());
        return removed;
    }
    std::string ignored;
    return WriteFileCrashSafe(leftover.path, Serialize(leftover.record), ignored);
}

// Remembers the current journal, which the destructor puts back.
ScopedCrashJournal::ScopedCrashJournal(CrashJournal& journal) : previous_(CurrentJournal) {
    CurrentJournal = &journal;
}

ScopedCrashJournal::~ScopedCrashJournal() {
    CurrentJournal = previous_;
}

UniqueFd CrashJournal::OpenVolumeRoot(const std::string& mountPoint, dev_t devno) {
    // O_NOFOLLOW refuses a mount point that is a symbolic link.
    UniqueFd root(::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // The st_dev check rejects a root that now belongs to another device, such as a file system
    // mounted over the one journalled.
    if (!root || ::fstat(root.Get(), &st) != 0 || st.st_dev != devno) {
        return UniqueFd();
    }
    return root;
}

CrashJournal::FileResult CrashJournal::RemoveRecordedFile(const UniqueFd& root,
                                                          const JournalFile& file) {
    FileResult result;
    // Looks the name up relative to the root without following a symbolic link.
    struct statx st {};
    if (::statx(root.Get(), file.name.c_str(), AT_SYMLINK_NOFOLLOW,
                STATX_TYPE | STATX_INO | STATX_SIZE | STATX_BTIME, &st) != 0) {
        // ENOENT means the file is already gone; any other error is reported with its text.
        if (errno == ENOENT) {
            result.state = FileState::Gone;
        } else {
            result.state = FileState::Failed;
            result.error = std::strerror(errno);
        }
        return result;
    }
    // Existence is checked first, so a pending entry whose file never appeared counts as Gone
    // rather than NotRecorded.
    if (file.inode == 0) {
        result.state = FileState::NotRecorded;
        return result;
    }
    // Creation time in ns when the file system reports it, 0 otherwise, matching how birth is
    // recorded: 5 s and 7 ns give 5000000007.
    const unsigned long long birth =
        (st.stx_mask & STATX_BTIME)
            ? static_cast<unsigned long long>(st.stx_btime.tv_sec) * 1000000000ull +
                  st.stx_btime.tv_nsec
            : 0;
    // Type, inode and creation time must all match; an inode number alone could belong to a newer
    // file.
    if (!S_ISREG(st.stx_mode) || st.stx_ino != file.inode || birth != file.birth) {
        result.state = FileState::NotTheSame;
        return result;
    }
    if (::unlinkat(root.Get(), file.name.c_str(), 0) != 0) {
        result.state = FileState::Failed;
        result.error = std::strerror(errno);
        return result;
    }
    result.state = FileState::Deleted;
    // The size is taken from the statx made before the unlink.
    result.size = st.stx_size;
    return result;
}

// The result of syncfs is not checked.
void CrashJournal::FlushVolume(const UniqueFd& root) {
    ::syncfs(root.Get());
}
