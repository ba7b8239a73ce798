// What a running wipe has changed on a volume, on disk before each change: the reserves it
// switched off (with their old values) and the temporary files it made (name, then inode).
// A run killed half way (kill -9, a power cut) leaves its journal behind, so the next start
// can give the reserves back and delete exactly those files. One journal per run in the
// state dir, beside a lock file that the running process holds: a journal whose lock can
// be taken belongs to a run that is gone.
#pragma once

#include "platform/util/UniqueFd.h"

#include <string>
#include <sys/types.h>
#include <vector>

struct JournalVolume {
    std::string uuid;       // of the file system, empty when it has none
    dev_t device = 0;       // block device, or st_dev where there is none
    std::string mountPoint; // where it was mounted during the run
};

struct JournalReserve {
    std::string kind;  // "ext4" (reserved clusters) or "xfs" (reserve pool blocks)
    std::string value; // the value before the run
};

struct JournalFile {
    std::string name;             // in the volume's root folder
    ino_t inode = 0;              // 0: about to be created, not known to exist
    unsigned long long birth = 0; // creation time in ns, 0 where the file system keeps none
};

struct JournalRecord {
    JournalVolume volume;
    std::vector<JournalReserve> reserves;
    std::vector<JournalFile> files;
};

class CrashJournal {
public:
    CrashJournal() = default;
    // Leaves the journal on disk if something is still recorded (see End).
    ~CrashJournal();
    CrashJournal(const CrashJournal&) = delete;
    CrashJournal& operator=(const CrashJournal&) = delete;

    // Creates the journal of this run and takes its lock. False (with why) when the state
    // dir cannot be written; nothing is recorded then.
    bool Begin(const JournalVolume& volume, std::string& why);
    bool Active() const { return lock_.Valid(); }

    // Each call is on disk when it returns (written crash-safe), so record before the
    // change it describes. Without an active journal they do nothing.
    void RecordReserve(const std::string& kind, const std::string& oldValue);
    void ForgetReserve(const std::string& kind);
    void RecordPendingFile(const std::string& name);
    void RecordFile(const std::string& name, ino_t inode, unsigned long long birth);
    void ForgetFile(const std::string& name);

    // Removes journal and lock when nothing is recorded any more; otherwise releases the
    // lock and keeps the journal, so the next start cleans what this run could not.
    void End();

    // The journal that the wipe in progress writes to (installed by ScopedCrashJournal);
    // null when none.
    static CrashJournal* Current();

    // A journal of a run that is gone, held (locked) while the object lives.
    struct Leftover {
        std::string path; // the journal file
        JournalRecord record;
        bool readable = true;
        UniqueFd lock;
    };
    static std::vector<Leftover> FindLeftovers();
    // Writes what is still left of a leftover back, or removes it when nothing is.
    static bool Update(Leftover& leftover);

    // The root folder of the file system mounted at mountPoint whose files carry st_dev
    // devno (not what may be mounted over it); invalid when it cannot be opened as that.
    static UniqueFd OpenVolumeRoot(const std::string& mountPoint, dev_t devno);
    enum class FileState { Gone, Deleted, NotTheSame, NotRecorded, Failed };
    struct FileResult {
        FileState state = FileState::Gone;
        unsigned long long size = 0; // of a deleted file
        std::string error;           // of a failure
    };
    // Deletes a recorded file from the root folder only when it is still the one recorded
    // (a regular file with the same inode and creation time; an inode number is reused once
    // its file is gone). A record without an inode (the run was killed while creating it)
    // is never deleted: NotRecorded.
    static FileResult RemoveRecordedFile(const UniqueFd& root, const JournalFile& file);
    // Commits the deletions, so the space is free before reserves are given back.
    static void FlushVolume(const UniqueFd& root);

    // The text form (tests; a round trip keeps every field).
    static std::string Serialize(const JournalRecord& record);
    static bool Parse(const std::string& text, JournalRecord& record);

private:
    bool Save();

    std::string path_;
    UniqueFd lock_;
    JournalRecord record_;
};

// Makes journal the current one for a scope.
class ScopedCrashJournal {
public:
    explicit ScopedCrashJournal(CrashJournal& journal);
    ~ScopedCrashJournal();
    ScopedCrashJournal(const ScopedCrashJournal&) = delete;
    ScopedCrashJournal& operator=(const ScopedCrashJournal&) = delete;

private:
    CrashJournal* previous_;
};
