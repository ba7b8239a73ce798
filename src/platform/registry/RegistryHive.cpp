#include "platform/registry/RegistryHive.h"

#include "platform/drives/CanonicalPath.h"
#include "platform/util/SystemCalls.h"
#include "platform/util/UniqueFd.h"
#include "platform/win32/Win32Errors.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

constexpr off_t MaxFileSize = static_cast<off_t>(RegFileFormat::MaxFileBytes);

std::string SystemText(int error) {
    return std::strerror(error);
}

std::string TooLargeText() {
    return "too large for a registry file (more than " +
           std::to_string(RegFileFormat::MaxFileBytes >> 20) + " MiB)";
}

std::string DirectoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads the whole hive file; 0 or an errno value (EFBIG beyond what a hive may hold).
int ReadHiveBytes(int fd, std::string& out) {
    auto read = ReadAll(fd, static_cast<std::size_t>(MaxFileSize));
    if (!read)
        return read.error();
    out = std::move(*read);
    return 0;
}

// mkdir -p; 0 or an errno value.
int MakeDirectories(const std::string& dir, mode_t mode) {
    for (std::size_t at = 1;; ++at) {
        at = dir.find('/', at);
        std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return errno;
        if (at == std::string::npos)
            return 0;
    }
}

// The tree as .reg entries: every key with values or subkeys below the root gets a section
// line, followed by its values. Walks with an explicit stack, so depth costs no stack.
// Returns false as soon as the text would pass the reader's limits (bytes counts it).
bool FlattenInto(const RegistryHive::Key& root, const std::string& rootName,
                 std::vector<RegFileEntry>& out) {
    struct Frame {
        const RegistryHive::Key* key;
        std::size_t next = 0; // the subkey to visit next
    };
    std::vector<std::string> path;
    std::vector<Frame> stack{{&root}};
    std::size_t bytes = std::strlen(RegFileFormat::Header) + 2;
    std::size_t keyNames = 0;
    auto emit = [&](const RegistryHive::Key& key) {
        if (path.empty() && key.ValueCount() == 0)
            return true;
        RegFileEntry section;
        section.kind = RegFileEntry::Kind::Key;
        section.root = rootName;
        section.path = path;
        bytes += rootName.size() + 4;
        for (const std::string& name : path)
            bytes += name.size() + 1;
        keyNames += path.size();
        out.push_back(std::move(section));
        for (const RegistryHive::Value* v : key.Values()) {
            RegFileEntry value;
            value.kind = RegFileEntry::Kind::Value;
            value.valueName = v->name;
            value.type = v->type;
            value.data = v->data;
            // A lower bound of the line's length: quoted name, and hex data at worst
            // takes three characters a byte (checked exactly once the text is made).
            bytes += v->name.size() + v->data.size() + 4;
            out.push_back(std::move(value));
        }
        return bytes <= RegFileFormat::MaxFileBytes &&
               keyNames <= RegFileFormat::MaxKeyNamesPerFile &&
               path.size() <= RegFileFormat::MaxKeyDepth;
    };
    if (!emit(root))
        return false;
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.key->SubkeyCount()) {
            stack.pop_back();
            if (!path.empty())
                path.pop_back();
            continue;
        }
        const RegistryHive::Key& sub = *top.key->Subkeys()[top.next++];
        path.push_back(sub.name);
        stack.push_back({&sub});
        if (!emit(sub))
            return false;
    }
    return true;
}

} // namespace

// ---- Key ----

RegistryHive::Key::~Key() {
    // Takes the subtrees apart level by level; each key destroyed here has no subkeys left.
    std::vector<std::unique_ptr<Key>> pending;
    for (auto& [folded, sub] : subkeys_)
        pending.push_back(std::move(sub));
    subkeys_.clear();
    while (!pending.empty()) {
        std::unique_ptr<Key> key = std::move(pending.back());
        pending.pop_back();
        for (auto& [folded, sub] : key->subkeys_)
            pending.push_back(std::move(sub));
        key->subkeys_.clear();
    }
}

std::string RegistryHive::FoldName(const std::string& name) {
    std::string folded = name;
    for (char& c : folded)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return folded;
}

const std::vector<RegistryHive::Key*>& RegistryHive::Key::Subkeys() const {
    if (subkeyOrderStale_) {
        subkeyOrder_.clear();
        subkeyOrder_.reserve(subkeys_.size());
        for (const auto& [folded, sub] : subkeys_)
            subkeyOrder_.push_back(sub.get());
        subkeyOrderStale_ = false;
    }
    return subkeyOrder_;
}

const std::vector<const RegistryHive::Value*>& RegistryHive::Key::Values() const {
    if (valueOrderStale_) {
        valueOrder_.clear();
        valueOrder_.reserve(valueList_.size());
        for (const Value& v : valueList_)
            valueOrder_.push_back(&v);
        valueOrderStale_ = false;
    }
    return valueOrder_;
}

RegistryHive::Key* RegistryHive::Key::FindSubkey(const std::string& name) const {
    auto it = subkeys_.find(FoldName(name));
    return it == subkeys_.end() ? nullptr : it->second.get();
}

RegistryHive::Key& RegistryHive::Key::AddSubkey(const std::string& name) {
    auto [it, added] = subkeys_.try_emplace(FoldName(name));
    if (added) {
        it->second = std::make_unique<Key>();
        it->second->name = name;
        subkeyOrderStale_ = true;
    }
    return *it->second;
}

bool RegistryHive::Key::RemoveSubkey(const std::string& name) {
    auto it = subkeys_.find(FoldName(name));
    if (it == subkeys_.end())
        return false;
    subkeys_.erase(it);
    subkeyOrderStale_ = true;
    return true;
}

const RegistryHive::Value* RegistryHive::Key::FindValue(const std::string& name) const {
    auto it = values_.find(FoldName(name));
    return it == values_.end() ? nullptr : &*it->second;
}

void RegistryHive::Key::SetValue(const std::string& name, DWORD type, const std::string& data) {
    auto [it, added] = values_.try_emplace(FoldName(name));
    if (!added) {
        it->second->type = type;
        it->second->data = data;
        return;
    }
    it->second = valueList_.insert(valueList_.end(), Value{name, type, data});
    valueOrderStale_ = true;
}

bool RegistryHive::Key::RemoveValue(const std::string& name) {
    auto it = values_.find(FoldName(name));
    if (it == values_.end())
        return false;
    valueList_.erase(it->second);
    values_.erase(it);
    valueOrderStale_ = true;
    return true;
}

void RegistryHive::Apply(Key& root, const std::vector<RegFileEntry>& entries,
                         const std::string& rootName, bool deletions) {
    using Kind = RegFileEntry::Kind;
    Key* current = nullptr; // the key of the last section line; null: pass its values over
    for (const RegFileEntry& entry : entries) {
        if (entry.kind == Kind::Value || entry.kind == Kind::DeleteValue) {
            if (!current)
                continue;
            if (entry.kind == Kind::Value)
                current->SetValue(entry.valueName, entry.type, entry.data);
            else if (deletions)
                current->RemoveValue(entry.valueName);
            continue;
        }
        current = nullptr;
        if (entry.root != rootName)
            continue;
        if (entry.kind == Kind::DeleteKey) {
            if (!deletions)
                continue;
            Key* parent = &root;
            for (std::size_t k = 0; parent && k + 1 < entry.path.size(); ++k)
                parent = parent->FindSubkey(entry.path[k]);
            if (parent && !entry.path.empty())
                parent->RemoveSubkey(entry.path.back());
            continue;
        }
        current = &root;
        for (const std::string& name : entry.path)
            current = &current->AddSubkey(name);
    }
}

// ---- files ----

// The one errno table, with the registry's own answers in front of it: a store on a
// read-only file system, or a symbolic link where it creates files (refused, never
// followed), is access denied (the table says ERROR_WRITE_PROTECT and
// ERROR_CANT_RESOLVE_FILENAME); an errno the registry's callers have no answer for is
// ERROR_CANTWRITE.
LONG RegistryHive::ErrorFromErrno(int error) {
    switch (error) {
    case EROFS:
    case ELOOP:
        return ERROR_ACCESS_DENIED;
    case 0:
    case EACCES:
    case EPERM:
    case ENOENT:
    case ENOTDIR:
    case ENOSPC:
    case EDQUOT:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case EIO:
        return static_cast<LONG>(Win32ErrorFromErrno(error));
    default:
        return ERROR_CANTWRITE;
    }
}

RegistryHive::Stamp RegistryHive::StampOf(const struct stat& st) {
    Stamp s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtimeSec = st.st_mtim.tv_sec;
    s.mtimeNsec = st.st_mtim.tv_nsec;
    return s;
}

struct RegistryHive::Loaded {
    std::unique_ptr<Key> root = std::make_unique<Key>();
    UniqueFd fd; // the file, held open; none when missing or unreadable
    mode_t mode = 0;
    int readError = 0;      // errno when the file exists but cannot be read
    bool malformed = false; // read, but not a sound hive
    std::string error;      // "PATH:LINE: why" or "PATH: why"
};

tl::expected<std::string, CodedError> RegistryHive::ReadWholeFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        int e = errno;
        return tl::unexpected(CodedError{ErrorFromErrno(e), path + ": " + SystemText(e)});
    }
    std::string bytes;
    struct stat st;
    int e = ::fstat(fd.Get(), &st) != 0 ? errno : 0;
    if (e == 0 && !S_ISREG(st.st_mode))
        e = EISDIR;
    if (e == 0 && st.st_size > MaxFileSize)
        e = EFBIG;
    if (e == 0)
        e = ReadHiveBytes(fd.Get(), bytes);
    if (e == 0)
        return bytes;
    return tl::unexpected(CodedError{
        e == EFBIG || e == EISDIR ? static_cast<LONG>(ERROR_INVALID_DATA) : ErrorFromErrno(e),
        path + ": " +
            (e == EISDIR  ? std::string("not a regular file")
             : e == EFBIG ? TooLargeText()
                          : SystemText(e))});
}

RegistryHive::Loaded RegistryHive::Load(const std::string& path, const std::string& rootName) {
    Loaded loaded;
    loaded.fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!loaded.fd) {
        if (errno != ENOENT) {
            loaded.readError = errno;
            loaded.error = path + ": cannot read: " + SystemText(errno);
        }
        return loaded;
    }
    struct stat st;
    if (::fstat(loaded.fd.Get(), &st) != 0) {
        loaded.readError = errno;
        loaded.error = path + ": cannot read: " + SystemText(errno);
        loaded.fd.Reset();
        return loaded;
    }
    loaded.mode = st.st_mode & 0666;
    if (!S_ISREG(st.st_mode)) {
        loaded.malformed = true;
        loaded.error = path + ": not a regular file";
        return loaded;
    }
    std::string bytes;
    int e = st.st_size > MaxFileSize ? EFBIG : ReadHiveBytes(loaded.fd.Get(), bytes);
    if (e == EFBIG) {
        loaded.malformed = true;
        loaded.error = path + ": " + TooLargeText();
        return loaded;
    }
    if (e != 0) {
        loaded.readError = e;
        loaded.error = path + ": cannot read: " + SystemText(e);
        loaded.fd.Reset();
        return loaded;
    }
    if (bytes.empty())
        return loaded; // an empty file (made by touch, or emptied by another tool) holds no
                       // keys; it is not damaged
    RegFileParseResult parsed = RegFileFormat::Parse(bytes);
    int errorLine = parsed.errorLine;
    std::string why = parsed.error;
    for (const RegFileEntry& entry : parsed.entries) {
        std::string wrong;
        const bool isKey =
            entry.kind == RegFileEntry::Kind::Key || entry.kind == RegFileEntry::Kind::DeleteKey;
        if (isKey && entry.root != rootName)
            wrong = "key of " + entry.root + " in the " + rootName + " file";
        else if (entry.kind == RegFileEntry::Kind::DeleteKey ||
                 entry.kind == RegFileEntry::Kind::DeleteValue)
            wrong = "deletion in a registry hive file (only files to import may delete)";
        if (!wrong.empty() && (errorLine == 0 || entry.line < errorLine)) {
            errorLine = entry.line;
            why = wrong;
        }
    }
    Apply(*loaded.root, parsed.entries, rootName, false);
    if (errorLine != 0) {
        loaded.malformed = true;
        loaded.error = path + ":" + std::to_string(errorLine) + ": " + why;
    }
    return loaded;
}

// ---- hive ----

RegistryHive::RegistryHive(std::string rootName)
    : rootName_(std::move(rootName)), root_(std::make_unique<Key>()) {}

RegistryHive::~RegistryHive() = default;

void RegistryHive::SetPath(const std::string& path, mode_t newFileMode) {
    newFileMode_ = newFileMode;
    if (path == path_)
        return;
    path_ = path;
    Install(std::make_unique<Key>(), UniqueFd(), "");
    loaded_ = false;
    writeError_.clear();
}

void RegistryHive::Install(std::unique_ptr<Key> root, UniqueFd fd, const std::string& loadError) {
    root_ = std::move(root);
    fd_ = std::move(fd);
    stamp_ = Stamp{};
    if (fd_) {
        struct stat st;
        if (::fstat(fd_.Get(), &st) == 0)
            stamp_ = StampOf(st);
    }
    loadError_ = loadError;
    loaded_ = true;
}

const RegistryHive::Key& RegistryHive::Read() {
    if (path_.empty())
        return *root_;
    // Zeroed, so that a file that cannot be looked at (the folder turned unreadable or
    // into a file) never matches the stamp and is reloaded, which says what is wrong.
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) {
        if (!loaded_ || fd_ || !loadError_.empty())
            Install(std::make_unique<Key>(), UniqueFd(), "");
        return *root_;
    }
    // The held descriptor keeps the loaded file's inode alive, so an equal stamp means
    // the very same file, unchanged since it was loaded.
    if (loaded_ && fd_ && StampOf(st) == stamp_)
        return *root_;
    Loaded loaded = Load(path_, rootName_);
    Install(std::move(loaded.root), std::move(loaded.fd), loaded.error);
    return *root_;
}

std::string RegistryHive::Error() const {
    return loadError_.empty() ? writeError_ : loadError_;
}

// ---- transaction ----

RegistryHive::Transaction::~Transaction() {
    replacement_.reset(); // an uncommitted new file is removed under the lock
    lockFd_.Reset();      // releases the lock
}

tl::unexpected<CodedError> RegistryHive::Transaction::Fail(LONG code, std::string text) {
    hive_.writeError_ = text;
    return tl::unexpected(CodedError{code, std::move(text)});
}

tl::expected<void, CodedError> RegistryHive::Transaction::Begin() {
    const std::string& path = hive_.path_;
    auto fail = [&](const std::string& what, int error) {
        return Fail(ErrorFromErrno(error), path + ": " + what + ": " + SystemText(error));
    };
    if (path.empty()) {
        return Fail(ERROR_PATH_NOT_FOUND,
                    "no folder for the registry (neither QUORVANE_CONFIG_DIR nor HOME is set)");
    }
    // A hive that is a symbolic link (settings kept elsewhere, as dotfile managers do) is
    // written through: the link stays and its target is replaced crash-safely beside
    // itself. Only a link and a target of the user's own: a privileged process must never
    // be sent by a link that someone else controls to replace another file.
    writePath_ = path;
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        const auto target = CanonicalPath(path);
        struct stat st {};
        if (!target || ::stat(target->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return Fail(ERROR_ACCESS_DENIED,
                        path + ": not written: a symbolic link to no regular file");
        }
        if (link.st_uid != ::geteuid() || st.st_uid != ::geteuid()) {
            return Fail(ERROR_ACCESS_DENIED, path + ": not written: a symbolic link, it or its "
                                                    "target owned by another user");
        }
        writePath_ = *target;
    }
    const std::string dir = DirectoryOf(writePath_);
    const std::string lockPath = writePath_ + ".lock";
    auto openLock = [&] {
        return UniqueFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    };
    lockFd_ = openLock();
    if (!lockFd_ && errno == ENOENT) {
        // A hive others may read lives in a folder others may enter.
        mode_t dirMode = (hive_.newFileMode_ & 0044) ? 0755 : 0700;
        if (int e = MakeDirectories(dir, dirMode); e != 0)
            return fail("cannot create the folder", e);
        lockFd_ = openLock();
    }
    if (!lockFd_)
        return fail("cannot lock", errno);
    while (::flock(lockFd_.Get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return fail("cannot lock", errno);
    }
    folderFd_.Reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd_)
        return fail("cannot open the folder", errno);
    // Writers replace the file only under the lock: any new file left beside it is a
    // dead writer's.
    RemoveStaleReplacements(folderFd_.Get(), BaseNameOf(writePath_));

    Loaded loaded = Load(path, hive_.rootName_);
    if (loaded.readError != 0) {
        hive_.Install(std::make_unique<Key>(), UniqueFd(), loaded.error);
        return tl::unexpected(CodedError{ErrorFromErrno(loaded.readError), loaded.error});
    }
    if (loaded.malformed) {
        // Reads keep showing what can be read; the file itself is never replaced.
        hive_.Install(std::move(loaded.root), std::move(loaded.fd), loaded.error);
        return tl::unexpected(CodedError{ERROR_BADDB, loaded.error});
    }
    mode_ = loaded.fd ? loaded.mode : hive_.newFileMode_;
    root_ = std::move(loaded.root);
    return {};
}

tl::expected<void, CodedError> RegistryHive::Transaction::Prepare() {
    if (!changed_)
        return {};
    const std::string& path = hive_.path_;
    std::vector<RegFileEntry> entries;
    std::string text;
    if (FlattenInto(*root_, hive_.rootName_, entries))
        text = RegFileFormat::Write(entries);
    if (text.empty() || text.size() > RegFileFormat::MaxFileBytes) {
        // Never a file that the next start could not read: that would cost every setting.
        return Fail(ERROR_FILE_TOO_LARGE,
                    path + ": not written: the registry would grow beyond what a " +
                        "registry file may hold (" +
                        std::to_string(RegFileFormat::MaxFileBytes >> 20) + " MiB, " +
                        std::to_string(RegFileFormat::MaxKeyNamesPerFile) + " key names)");
    }

    auto prepared = FileReplacement::Prepare(folderFd_.Get(), BaseNameOf(writePath_), text, mode_,
                                             SystemCalls());
    if (!prepared) {
        const int e = prepared.error().code;
        return Fail(ErrorFromErrno(e), path + ": cannot write: " + SystemText(e));
    }
    replacement_.emplace(std::move(*prepared));
    return {};
}

tl::expected<void, CodedError> RegistryHive::Transaction::Commit() {
    if (!changed_)
        return {};
    const std::string& path = hive_.path_;
    // A folder that cannot be flushed after the rename still holds the new file: the change
    // is made, only its survival of a crash is not assured.
    if (const auto committed = replacement_->Commit(); !committed && !committed.error().inPlace) {
        const int e = committed.error().code;
        return Fail(ErrorFromErrno(e), path + ": cannot replace: " + SystemText(e));
    }
    hive_.Install(std::move(root_), replacement_->TakeFile(), "");
    replacement_.reset();
    hive_.writeError_.clear();
    root_ = std::make_unique<Key>();
    return {};
}
