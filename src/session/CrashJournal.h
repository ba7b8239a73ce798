// What a running wipe has changed on a volume, on disk before each change: the reserves it
// switched off (with their old values) and the temporary files it made (name, then inode).
// A run killed half way (kill -9, a power cut) leaves its journal behind, so the next start
// can give the reserves back and delete exactly those files. One journal per run in the
// state dir, beside a lock file that the running process holds: a journal whose lock can
// be taken belongs to a run that is gone. A journal is only read when it and the state
// dir belong to the user and nobody else may write them (see RunStateFile).
#pragma once

#include "engine/WipeJournal.h"
#include "platform/drives/FileSystemMark.h"
#include "platform/util/RunStateFile.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <tl/expected.hpp>
#include <vector>

struct JournalVolume {
    std::string uuid;       // of the file system, empty when it has none
    dev_t device = 0;       // block device, or st_dev where there is none
    std::string mountPoint; // where it was mounted during the run
    std::string root = "/"; // the folder of the volume that the mount showed
    // What tells this file system from another with its UUID; empty in journals of
    // earlier versions, which then go by UUID and device alone.
    FileSystemMark mark{};

    bool operator==(const JournalVolume&) const = default;
};

struct JournalReserve {
    std::string kind;  // "ext4" (reserved clusters) or "xfs" (reserve pool blocks)
    std::string value; // the value before the run

    bool operator==(const JournalReserve&) const = default;
};

struct JournalFile {
    std::string name;             // in the volume's root folder
    ino_t inode = 0;              // 0: about to be created, not known to exist
    unsigned long long birth = 0; // creation time in ns, 0 where the file system keeps none

    bool operator==(const JournalFile&) const = default;
};

// A format under way: the stage it entered last, so that a format that was killed is
// named at the next start with what the volume holds.
struct JournalFormat {
    std::string stage;              // "unmounting", "zeros", "mkfs", "mounting"
    bool full = false;              // a full format: zeros over the device before mkfs
    std::string fileSystem;         // being made
    std::string oldFileSystem;      // on the device before ("" when unknown)
    std::string device;             // its path ("/dev/sdb1")
    std::uint64_t diskSequence = 0; // of the device; 0 where the kernel keeps none

    bool operator==(const JournalFormat&) const = default;
};

// The volume was unmounted for its free extents to be written through the device: how to
// mount it again where it was, and check first that the device is still the volume's.
struct JournalAway {
    std::string device;             // "/dev/sdb1"
    dev_t deviceNumber = 0;         // its st_rdev
    std::uint64_t diskSequence = 0; // of its disk; 0: none known
    std::string fileSystem;         // the mount's type ("ext4")
    std::string options;            // the mount's generic options ("rw,nosuid,relatime")
    std::string fsOptions;          // the file system's own options; may be empty

    bool operator==(const JournalAway&) const = default;
};

struct JournalRecord {
    JournalVolume volume;
    std::vector<JournalReserve> reserves;
    std::vector<JournalFile> files;
    std::optional<JournalFormat> format;
    // Set while the volume is unmounted by the wipe.
    std::optional<JournalAway> away;
    // The user was told that the volume is not mounted, so a start need not say it again.
    bool noticed = false;

    bool operator==(const JournalRecord&) const = default;
};

class CrashJournal : public IWipeJournal {
public:
    CrashJournal() = default;
    // Leaves the journal on disk if something is still recorded (see End).
    ~CrashJournal() override;
    CrashJournal(const CrashJournal&) = delete;
    CrashJournal& operator=(const CrashJournal&) = delete;

    // Creates the journal of this run and takes its lock; why not when the state dir cannot
    // be written (full, not the user's own, a symbolic link); nothing is recorded then.
    tl::expected<void, std::string> Begin(const JournalVolume& volume);
    bool Active() const { return file_.Locked(); }

    // Each call is on disk when it returns (written crash-safe), so record before the
    // change it describes. A Record call is false, and the record stays as it was on disk,
    // when the journal is not active or cannot be written; OnWriteFailed then says why.
    bool RecordReserve(const std::string& kind, const std::string& oldValue) override;
    void ForgetReserve(const std::string& kind) override;
    bool RecordPendingFile(const std::string& name) override;
    void RecordFile(const std::string& name, ino_t inode, unsigned long long birth) override;
    void ForgetFile(const std::string& name) override;
    // The stage a format enters; dropped once the format returns (ForgetFormat).
    bool RecordFormat(const JournalFormat& format);
    void ForgetFormat();
    // Before the volume is unmounted, and once it is mounted again.
    bool RecordAway(const JournalAway& away);
    void ForgetAway();

    // Removes journal and lock when nothing is recorded any more; otherwise releases the
    // lock and keeps the journal, so the next start cleans what this run could not.
    void End();

    // A journal of a run that is gone, held (locked) while the object lives.
    struct Leftover {
        std::string path; // the journal file
        JournalRecord record;
        bool readable = true;
        // Why the journal is not believed (another owner ...; see RunStateFile); empty
        // when it is. Nothing of it is read then.
        std::string distrust;
        RunStateFile file;
    };
    // When the state dir cannot be believed, none is found and folderProblem says why.
    static std::vector<Leftover> FindLeftovers(std::string& folderProblem);
    // Writes what is still left of a leftover back, or removes it when nothing is.
    static bool Update(Leftover& leftover);

    // The text form; a round trip keeps every field. Parse is false for anything that is
    // not a whole journal; what the journal names is not judged here.
    static std::string Serialize(const JournalRecord& record);
    static bool Parse(const std::string& text, JournalRecord& record);

    // Raised when a change could not be written (sender, why). A forgotten file or reserve
    // that stays on disk only makes the next start find it gone or already given back.
    std::function<void(CrashJournal*, const std::string&)> OnWriteFailed;

private:
    // Writes record as the journal; on success it becomes the journal's record.
    bool Save(const JournalRecord& record);
    bool RecordFileAs(const std::string& name, ino_t inode, unsigned long long birth);

    RunStateFile file_;
    JournalRecord record_;
};
