/*
 * Keeps a line-based text journal of what a wipe has changed and writes it through a RunStateFile
 * after each change. Every Record or Forget call copies record_, edits the copy and hands it to
 * Save, which serializes the whole record and only after a successful write makes it record_, so
 * record_ matches what is on disk; ForgetFormat and ForgetAway instead drop their entry from
 * record_ first. Begin must come before any record is kept. End removes a file that records
 * nothing left to undo and otherwise leaves it for FindLeftovers at a later start, whose Update
 * rewrites or removes it after cleanup.
 */
#include "session/CrashJournal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

// The first line of every journal; Parse rejects any text whose first line is not exactly this.
constexpr const char* Magic = "voidmark-journal 1";
constexpr const char* JournalSuffix = ".journal";

// Paths and names on one line: bytes outside printable ASCII, spaces and '%' as %XX.
std::string Escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        // Spaces and control bytes are escaped so that a value never splits into two fields when
        // Parse reads it with >>, and '%' is escaped so that Unescape can tell an escape from a
        // literal; e.g. "my disk" becomes "my%20disk" and "50%" becomes "50%25".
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

// Reverses Escape, and is false for a '%' not followed by two hex digits, such as a trailing "%4"
// (i + 2 equals the size). Hex digits of either case decode, though Escape writes upper case.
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
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    return true;
}

// A decimal number that fills the whole text.
bool ParseNumber(const std::string& text, unsigned long long& value) {
    // At most 20 digits, the length of the largest 64-bit value; a 20-digit text above it, such as
    // 99999999999999999999, makes strtoull set ERANGE, and errno is cleared first because strtoull
    // never resets it.
    if (text.empty() || text.size() > 20 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

// "-" for none, else an even number of lower-case hex digits.
bool ParseHex(const std::string& text, std::string& hex) {
    if (text == "-") {
        hex.clear();
        return true;
    }
    hex = text;
    // Upper-case digits and odd lengths fail, so only the form Serialize writes is accepted; e.g.
    // "abc" fails for its length.
    return !text.empty() && text.size() % 2 == 0 &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

std::string CrashJournal::Serialize(const JournalRecord& record) {
    std::ostringstream out;
    out << Magic << '\n';
    // An empty UUID is written as "-" because an empty field would shift every later field; Parse
    // maps "-" back to empty. The device number is plain decimal.
    out << "volume " << (record.volume.uuid.empty() ? "-" : Escape(record.volume.uuid)) << ' '
        << record.volume.device << ' ' << Escape(record.volume.mountPoint) << '\n';
    // Only a root other than "/" gets a line, so a journal without one parses back to the default
    // "/".
    if (record.volume.root != "/") {
        out << "root " << Escape(record.volume.root) << '\n';
    }
    // Written only for a non-empty mark, so a record without one round-trips to an empty mark.
    if (const FileSystemMark& mark = record.volume.mark; !mark.Empty()) {
        out << "identity " << mark.rootBirth << ' ' << (mark.drawn.empty() ? "-" : mark.drawn)
            << '\n';
    }
    for (const auto& r : record.reserves) {
        out << "reserve " << Escape(r.kind) << ' ' << Escape(r.value) << '\n';
    }
    for (const auto& f : record.files) {
        out << "file " << Escape(f.name) << ' ' << f.inode << ' ' << f.birth << '\n';
    }
    // Fields in the order Parse reads them: stage, full or quick, file system, old file system or
    // "-", device, disk sequence.
    if (const auto& f = record.format) {
        out << "format " << Escape(f->stage) << ' ' << (f->full ? "full" : "quick") << ' '
            << Escape(f->fileSystem) << ' '
            << (f->oldFileSystem.empty() ? "-" : Escape(f->oldFileSystem)) << ' '
            << Escape(f->device) << ' ' << f->diskSequence << '\n';
    }
    if (record.away) {
        const JournalAway& a = *record.away;
        const auto field = [](const std::string& text) {
            return text.empty() ? std::string("-") : Escape(text);
        };
        // Empty device, file system and option texts become "-"; Parse turns them back, but
        // rejects the line when device or file system comes back empty.
        out << "away " << field(a.device) << ' ' << a.deviceNumber << ' ' << a.diskSequence << ' '
            << field(a.fileSystem) << ' ' << field(a.options) << ' ' << field(a.fsOptions) << '\n';
    }
    if (record.noticed) {
        out << "noticed\n";
    }
    return out.str();
}

bool CrashJournal::Parse(const std::string& text, JournalRecord& record) {
    // Reset first so that anything the text does not name keeps its default, such as root "/" and
    // no format.
    record = JournalRecord{};
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != Magic) {
        return false;
    }
    // Volume, root and identity, like format, away and noticed, may appear only once: a repeated
    // line falls through to the final else and fails the parse. Reserve and file lines may repeat.
    bool haveVolume = false;
    bool haveRoot = false;
    bool haveIdentity = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind, a, b, c;
        // A field that is missing leaves its string empty, which the branches use to test how many
        // fields a line has; e.g. a "noticed" line must have nothing after it.
        fields >> kind >> a >> b;
        // Needs at least four fields; the device must be decimal to the end of its field, checked
        // by end landing on the terminator.
        if (kind == "volume" && (fields >> c) && !haveVolume) {
            haveVolume = true;
            if (a != "-" && !Unescape(a, record.volume.uuid)) {
                return false;
            }
            char* end = nullptr;
            record.volume.device = static_cast<dev_t>(std::strtoull(b.c_str(), &end, 10));
            if (b.empty() || *end != '\0' || !Unescape(c, record.volume.mountPoint)) {
                return false;
            }
        } else if (kind == "root" && !a.empty() && b.empty() && !haveRoot) {
            haveRoot = true;
            if (!Unescape(a, record.volume.root) || record.volume.root.empty()) {
                return false;
            }
        } else if (kind == "identity" && !b.empty() && !(fields >> c) && !haveIdentity) {
            haveIdentity = true;
            FileSystemMark& mark = record.volume.mark;
            if (!ParseNumber(a, mark.rootBirth) || !ParseHex(b, mark.drawn)) {
                return false;
            }
        } else if (kind == "format" && !record.format) {
            JournalFormat f;
            std::string fs, old, device, sequence, extra;
            fields >> fs >> old >> device >> sequence;
            unsigned long long seq = 0;
            // A seventh field, an empty stage, file system or device, a second word other than
            // full or quick, or a sequence that is not a number rejects the line.
            if (fields >> extra || !Unescape(a, f.stage) || f.stage.empty() ||
                (b != "full" && b != "quick") || !Unescape(fs, f.fileSystem) ||
                f.fileSystem.empty() || (old != "-" && !Unescape(old, f.oldFileSystem)) ||
                !Unescape(device, f.device) || f.device.empty() || !ParseNumber(sequence, seq)) {
                return false;
            }
            f.full = b == "full";
            f.diskSequence = seq;
            record.format = f;
        } else if (kind == "away" && !record.away) {
            std::string d, e, f, extra;
            // Exactly seven fields: device, number, sequence, file system, options, file-system
            // options.
            if (!(fields >> c >> d >> e >> f) || (fields >> extra)) {
                return false;
            }
            JournalAway away;
            const auto field = [](const std::string& text, std::string& out) {
                if (text == "-") {
                    out.clear();
                    return true;
                }
                return Unescape(text, out);
            };
            unsigned long long number = 0;
            unsigned long long sequence = 0;
            if (!ParseNumber(b, number) || !ParseNumber(c, sequence) || !field(a, away.device) ||
                !field(d, away.fileSystem) || !field(e, away.options) ||
                !field(f, away.fsOptions) || away.device.empty() || away.fileSystem.empty()) {
                return false;
            }
            away.deviceNumber = static_cast<dev_t>(number);
            away.diskSequence = sequence;
            record.away = away;
        } else if (kind == "noticed" && a.empty() && !record.noticed) {
            record.noticed = true;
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
            if (*end != '\0' || *end2 != '\0' || !Unescape(a, f.name) || f.name.empty()) {
                return false;
            }
            record.files.push_back(f);
        } else {
            return false;
        }
    }
    // A journal without a volume line is not whole, even when every line parsed.
    return haveVolume;
}

// End keeps the file when anything still needs undoing, so destroying the object does not lose it.
CrashJournal::~CrashJournal() {
    End();
}

tl::expected<void, std::string> CrashJournal::Begin(const JournalVolume& volume) {
    // Ends any journal this object already holds before creating a new one.
    End();
    JournalRecord record;
    record.volume = volume;
    // The file starts with the volume alone; record_ is set only after it exists, so a failed
    // Begin leaves record_ empty.
    if (auto created = file_.Create(JournalSuffix, Serialize(record)); !created) {
        return created;
    }
    record_ = record;
    return {};
}

bool CrashJournal::Save(const JournalRecord& record) {
    if (!Active()) {
        return false;
    }
    // On a failed write record_ stays as before, still matching the file; the caller learns why
    // only through OnWriteFailed.
    if (const auto written = file_.Write(Serialize(record)); !written) {
        if (OnWriteFailed) {
            OnWriteFailed(this, written.error());
        }
        return false;
    }
    record_ = record;
    return true;
}

bool CrashJournal::RecordReserve(const std::string& kind, const std::string& oldValue) {
    JournalRecord record = record_;
    auto& r = record.reserves;
    // One entry per kind: an earlier entry of the same kind is replaced, e.g. {ext4: 5} after
    // RecordReserve("ext4", "7") becomes {ext4: 7}.
    r.erase(std::remove_if(r.begin(), r.end(), [&](const auto& x) { return x.kind == kind; }),
            r.end());
    r.push_back({kind, oldValue});
    return Save(record);
}

void CrashJournal::ForgetReserve(const std::string& kind) {
    JournalRecord record = record_;
    auto& r = record.reserves;
    auto at = std::remove_if(r.begin(), r.end(), [&](const auto& x) { return x.kind == kind; });
    // Nothing is written when the kind was not recorded; a failed write leaves the reserve in
    // record_ as well as on disk.
    if (at != r.end()) {
        r.erase(at, r.end());
        Save(record);
    }
}

bool CrashJournal::RecordPendingFile(const std::string& name) {
    // Inode 0 and birth 0 mark a file about to be created, recorded before it exists so that a
    // crash in between still names it.
    return RecordFileAs(name, 0, 0);
}

void CrashJournal::RecordFile(const std::string& name, ino_t inode, unsigned long long birth) {
    RecordFileAs(name, inode, birth);
}

bool CrashJournal::RecordFileAs(const std::string& name, ino_t inode, unsigned long long birth) {
    JournalRecord record = record_;
    auto& files = record.files;
    auto at =
        std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.name == name; });
    // A name already listed is updated in place, so a pending entry becomes the created file
    // without a second entry.
    if (at == files.end()) {
        files.push_back({name, inode, birth});
    } else {
        at->inode = inode;
        at->birth = birth;
    }
    return Save(record);
}

void CrashJournal::ForgetFile(const std::string& name) {
    JournalRecord record = record_;
    auto& f = record.files;
    auto at = std::remove_if(f.begin(), f.end(), [&](const auto& x) { return x.name == name; });
    // As with reserves, an unlisted name writes nothing.
    if (at != f.end()) {
        f.erase(at, f.end());
        Save(record);
    }
}

bool CrashJournal::RecordFormat(const JournalFormat& format) {
    JournalRecord record = record_;
    record.format = format;
    return Save(record);
}

void CrashJournal::ForgetFormat() {
    if (record_.format) {
        // Forgotten also when it cannot be written: End removes a journal that records
        // nothing else, which needs no room.
        record_.format.reset();
        Save(record_);
    }
}

bool CrashJournal::RecordAway(const JournalAway& away) {
    JournalRecord record = record_;
    record.away = away;
    return Save(record);
}

void CrashJournal::ForgetAway() {
    if (record_.away) {
        // Forgotten also when it cannot be written, as a format's record is.
        record_.away.reset();
        Save(record_);
    }
}

void CrashJournal::End() {
    if (!Active()) {
        return;
    }
    // A noticed flag alone does not keep the journal; only reserves, files, a format or an away
    // entry leave something for the next start to undo.
    if (record_.reserves.empty() && record_.files.empty() && !record_.format && !record_.away) {
        file_.Remove();
    }
    file_.Release();
    record_ = JournalRecord{};
}

std::vector<CrashJournal::Leftover> CrashJournal::FindLeftovers(std::string& folderProblem) {
    std::vector<Leftover> leftovers;
    for (RunStateFile::Leftover& found :
         RunStateFile::FindLeftovers(JournalSuffix, folderProblem)) {
        Leftover leftover;
        // The path is read before file is moved out of found.
        leftover.path = found.file.Path();
        leftover.distrust = found.distrust;
        // A distrusted journal is never parsed (the && stops before Parse) and counts as
        // unreadable.
        leftover.readable = leftover.distrust.empty() && Parse(found.text, leftover.record);
        leftover.file = std::move(found.file);
        leftovers.push_back(std::move(leftover));
    }
    return leftovers;
}

bool CrashJournal::Update(Leftover& leftover) {
    // The same emptiness test as End: once cleanup has emptied every entry the journal is removed,
    // otherwise what is left is written back.
    if (leftover.record.reserves.empty() && leftover.record.files.empty() &&
        !leftover.record.format && !leftover.record.away) {
        return leftover.file.Remove();
    }
    return leftover.file.Write(Serialize(leftover.record)).has_value();
}
