/*
 * Finds, releases and restores the space a file system holds back from ordinary writers. For ext4
 * this is a cluster count written to a control file; for xfs it is a block pool set through
 * XfsReserve. Find records the kind, the target and the current value, Release writes "0" there,
 * and Restore writes the saved value back and forgets all three. Find calls Restore first, so any
 * reserve still released is given back before a new one is recorded. RestoreRecorded and
 * DefaultValue work from values passed in, and UnreachableSpace estimates the bytes a reserve
 * keeps out of reach.
 */
#include "platform/volume/ReservedSpace.h"

#include "platform/drives/DriveMap.h"
#include "platform/volume/Ext4Reserve.h"
#include "platform/volume/XfsReserve.h"

#include <charconv>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// A failed translation gives an empty string, which every caller treats as "no volume": ReserveOf
// returns None and statvfs is skipped.
std::string PosixPath(const std::string& path) {
    auto translated = TranslatePath(path);
    return translated ? *translated : std::string();
}

// The reserve the file system holding path keeps, by its statfs magic.
ReserveKind ReserveOf(const std::string& path) {
    struct statfs sf {};
    if (path.empty() || ::statfs(path.c_str(), &sf) != 0) {
        return ReserveKind::None;
    }
    // A magic number with no facts row means no reserve is handled.
    const FileSystemFacts* facts = FileSystemFacts::FindMagic(sf.f_type);
    return facts ? facts->reserve : ReserveKind::None;
}

// A reserve's value: a decimal number that fits 64 bits, nothing else.
std::optional<std::uint64_t> Count(const std::string& text) {
    // Examples: "42" gives 42. "", "-1", "42 " and "18446744073709551616" (out of range) all give
    // nullopt.
    std::uint64_t n = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, n);
    if (text.empty() || error != std::errc() || at != end) {
        return std::nullopt;
    }
    return n;
}

} // namespace

// xfs is given the parsed number, while ext4 is given the text exactly as it came. An unparseable
// xfs value, or the kind None, returns false.
bool ReservedSpace::Set(ReserveKind kind, const std::string& where, const std::string& value) {
    switch (kind) {
    case ReserveKind::Ext4Clusters:
        return Ext4Reserve::Write(where, value).has_value();
    case ReserveKind::XfsPool: {
        const auto blocks = Count(value);
        return blocks && XfsReserve::Set(where, *blocks).has_value();
    }
    case ReserveKind::None:
        break;
    }
    return false;
}

std::optional<ReservedSpace::Value> ReservedSpace::Find(const std::string& rootPath) {
    Restore();
    // A caller that is not root gets nullopt, but only after Restore has already cleared any
    // earlier record.
    if (::geteuid() != 0) {
        return std::nullopt;
    }
    const std::string path = PosixPath(rootPath);
    const ReserveKind kind = ReserveOf(path);
    std::string where;
    std::string value;
    switch (kind) {
    case ReserveKind::XfsPool: {
        const auto blocks = XfsReserve::Get(path);
        // A pool of zero records nothing. A later Release then returns false, because savedValue_
        // is empty.
        if (!blocks || *blocks == 0) {
            return std::nullopt; // none, or nothing held back: nothing to restore
        }
        where = path;
        value = std::to_string(*blocks);
        break;
    }
    case ReserveKind::Ext4Clusters: {
        const auto file = Ext4Reserve::ControlFile(path);
        if (!file) {
            return std::nullopt;
        }
        const auto clusters = Ext4Reserve::Read(*file);
        // The ext4 value is kept as the text read from the control file, and "0" means nothing is
        // held back.
        if (!clusters || *clusters == "0") {
            return std::nullopt;
        }
        where = *file;
        value = *clusters;
        break;
    }
    case ReserveKind::None:
        return std::nullopt;
    }
    // State is recorded only once a non-zero reserve has been read, and the returned Value carries
    // that saved text.
    kind_ = kind;
    where_ = where;
    savedValue_ = value;
    return Value{kind_, savedValue_};
}

bool ReservedSpace::Release() {
    // Release acts at most once per recorded value and does nothing without one.
    if (released_ || savedValue_.empty()) {
        return false;
    }
    released_ = Set(kind_, where_, "0");
    // When the write of "0" fails, the record is forgotten. The reserve was left unchanged, so a
    // second Release returns false and Restore writes nothing.
    if (!released_) {
        kind_ = ReserveKind::None;
        where_.clear();
        savedValue_.clear();
    }
    return released_;
}

bool ReservedSpace::Restore() {
    // The saved value is written back only after a successful Release. The state is cleared
    // whether or not that write succeeds, so a repeated Restore does nothing and returns false.
    const bool restored = released_ && Set(kind_, where_, savedValue_);
    released_ = false;
    kind_ = ReserveKind::None;
    where_.clear();
    savedValue_.clear();
    return restored;
}

bool ReservedSpace::RestoreRecorded(ReserveKind kind, const std::string& mountPoint,
                                    const std::string& value) {
    // Both the value and the file system are checked first. The value must parse, and the file
    // system now mounted there must still be of the recorded kind, so a count is never written
    // into a different type of volume mounted at the same place since.
    if (!Count(value) || ReserveOf(mountPoint) != kind) {
        return false;
    }
    switch (kind) {
    case ReserveKind::XfsPool:
        // xfs takes the mount point itself, while ext4 takes the control file found from it.
        return Set(kind, mountPoint, value);
    case ReserveKind::Ext4Clusters: {
        const auto file = Ext4Reserve::ControlFile(mountPoint);
        return file && Set(kind, *file, value);
    }
    case ReserveKind::None:
        break;
    }
    return false;
}

std::optional<std::uint64_t> ReservedSpace::DefaultValue(ReserveKind kind,
                                                         const std::string& mountPoint,
                                                         const std::string& device) {
    // nullopt when the mount point no longer holds a file system of this kind.
    if (ReserveOf(mountPoint) != kind) {
        return std::nullopt;
    }
    switch (kind) {
    case ReserveKind::XfsPool:
        return XfsReserve::DefaultValue(mountPoint);
    case ReserveKind::Ext4Clusters:
        return Ext4Reserve::ControlFile(mountPoint) ? Ext4Reserve::DefaultValue(mountPoint, device)
                                                    : std::nullopt;
    case ReserveKind::None:
        break;
    }
    return std::nullopt;
}

ReservedSpace::Unreachable ReservedSpace::UnreachableSpace(const std::string& rootPath) {
    const std::string path = PosixPath(rootPath);
    struct statvfs sv {};
    if (path.empty() || ::statvfs(path.c_str(), &sv) != 0) {
        return {std::nullopt, false};
    }
    const ReserveKind kind = ReserveOf(path);
    // xfs is computed entirely by XfsReserve from the same statvfs data.
    if (kind == ReserveKind::XfsPool) {
        return XfsReserve::UnreachableSpace(path, sv);
    }
    std::int64_t bytes = 0;
    if (::geteuid() != 0 && sv.f_bfree > sv.f_bavail) {
        // statfs counts every free block in f_bfree: the root reserve and what ext4 holds
        // back are exactly the difference.
        bytes += static_cast<std::int64_t>(sv.f_bfree - sv.f_bavail) * sv.f_frsize;
    } else if (kind == ReserveKind::Ext4Clusters) {
        // Root may use the root reserve; what ext4 still holds back stays out of reach.
        const auto file = Ext4Reserve::ControlFile(path);
        // If the control file is missing or unreadable, or its text is not a number, Count fails
        // and nothing is added. Example: "256" clusters with an f_bsize of 4096 gives 1048576
        // bytes.
        const auto clusters = file ? Ext4Reserve::Read(*file).value_or("") : std::string();
        if (const auto count = Count(clusters)) {
            bytes += static_cast<std::int64_t>(*count) * static_cast<std::int64_t>(sv.f_bsize);
        }
    }
    return {bytes, false};
}
