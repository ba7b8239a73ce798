#include "session/CrashJournal.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

constexpr const char* Magic = "voidmark-journal 1";
constexpr const char* JournalSuffix = ".journal";

// Paths and names on one line: bytes outside printable ASCII, spaces and '%' as %XX.
std::string Escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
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

} // namespace

std::string CrashJournal::Serialize(const JournalRecord& record) {
    std::ostringstream out;
    out << Magic << '\n';
    out << "volume " << (record.volume.uuid.empty() ? "-" : Escape(record.volume.uuid)) << ' '
        << record.volume.device << ' ' << Escape(record.volume.mountPoint) << '\n';
    if (record.volume.root != "/") {
        out << "root " << Escape(record.volume.root) << '\n';
    }
    for (const auto& r : record.reserves) {
        out << "reserve " << Escape(r.kind) << ' ' << Escape(r.value) << '\n';
    }
    for (const auto& f : record.files) {
        out << "file " << Escape(f.name) << ' ' << f.inode << ' ' << f.birth << '\n';
    }
    if (record.away) {
        const JournalAway& a = *record.away;
        const auto field = [](const std::string& text) {
            return text.empty() ? std::string("-") : Escape(text);
        };
        out << "away " << field(a.device) << ' ' << a.deviceNumber << ' ' << a.diskSequence << ' '
            << field(a.fileSystem) << ' ' << field(a.options) << ' ' << field(a.fsOptions) << '\n';
    }
    if (record.noticed) {
        out << "noticed\n";
    }
    return out.str();
}

bool CrashJournal::Parse(const std::string& text, JournalRecord& record) {
    record = JournalRecord{};
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != Magic) {
        return false;
    }
    bool haveVolume = false;
    bool haveRoot = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind, a, b, c;
        fields >> kind >> a >> b;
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
        } else if (kind == "away" && !record.away) {
            std::string d, e, f;
            if (!(fields >> c >> d >> e >> f)) {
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
            char* end = nullptr;
            char* end2 = nullptr;
            away.deviceNumber = static_cast<dev_t>(std::strtoull(b.c_str(), &end, 10));
            away.diskSequence = std::strtoull(c.c_str(), &end2, 10);
            if (*end != '\0' || *end2 != '\0' || !field(a, away.device) ||
                !field(d, away.fileSystem) || !field(e, away.options) ||
                !field(f, away.fsOptions) || away.device.empty() || away.fileSystem.empty()) {
                return false;
            }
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
    return haveVolume;
}

CrashJournal::~CrashJournal() {
    End();
}

bool CrashJournal::Begin(const JournalVolume& volume, std::string& why) {
    End();
    JournalRecord record;
    record.volume = volume;
    if (const auto created = file_.Create(JournalSuffix, Serialize(record)); !created) {
        why = created.error();
        return false;
    }
    record_ = record;
    return true;
}

bool CrashJournal::Save() {
    // A journal that cannot be written leaves only the next start blind.
    return Active() && file_.Write(Serialize(record_));
}

void CrashJournal::RecordReserve(const std::string& kind, const std::string& oldValue) {
    if (!Active()) {
        return;
    }
    ForgetReserve(kind);
    record_.reserves.push_back({kind, oldValue});
    Save();
}

void CrashJournal::ForgetReserve(const std::string& kind) {
    auto& r = record_.reserves;
    auto at = std::remove_if(r.begin(), r.end(), [&](const auto& x) { return x.kind == kind; });
    if (at != r.end()) {
        r.erase(at, r.end());
        Save();
    }
}

void CrashJournal::RecordPendingFile(const std::string& name) {
    RecordFile(name, 0, 0);
}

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

void CrashJournal::RecordAway(const JournalAway& away) {
    if (!Active()) {
        return;
    }
    record_.away = away;
    Save();
}

void CrashJournal::ForgetAway() {
    if (record_.away) {
        record_.away.reset();
        Save();
    }
}

void CrashJournal::End() {
    if (!Active()) {
        return;
    }
    if (record_.reserves.empty() && record_.files.empty() && !record_.away) {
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
        leftover.path = found.file.Path();
        leftover.distrust = found.distrust;
        leftover.readable = leftover.distrust.empty() && Parse(found.text, leftover.record);
        leftover.file = std::move(found.file);
        leftovers.push_back(std::move(leftover));
    }
    return leftovers;
}

bool CrashJournal::Update(Leftover& leftover) {
    if (leftover.record.reserves.empty() && leftover.record.files.empty() &&
        !leftover.record.away) {
        return leftover.file.Remove();
    }
    return leftover.file.Write(Serialize(leftover.record));
}
