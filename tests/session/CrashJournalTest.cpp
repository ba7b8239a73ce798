// The crash journal's text form, which the next start reads after a killed run: every field
// survives a round trip, the form of an earlier run still reads, and a damaged journal is
// refused whole rather than half read. Then the journal on disk: a run's journal is not a
// leftover while the run holds it, and is one once it ends with something recorded; a state
// folder that is not the user's own alone gets no journal.
#include "session/CrashJournal.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Format and away keep their default values, so a record built here has neither.
JournalRecord Record(JournalVolume volume, std::vector<JournalReserve> reserves,
                     std::vector<JournalFile> files, bool noticed = false) {
    JournalRecord record;
    record.volume = std::move(volume);
    record.reserves = std::move(reserves);
    record.files = std::move(files);
    record.noticed = noticed;
    return record;
}

JournalRecord WithFormat(JournalRecord record, JournalFormat format) {
    record.format = std::move(format);
    return record;
}

TEST(CrashJournal, EveryFieldSurvivesARoundTrip) {
    struct Case {
        const char* name;
        JournalRecord record;
    };
    // The cases reach the edges of the form: an empty uuid, the largest 64-bit inode, zero times,
    // and spaces, per cent signs, a tab and UTF-8 bytes in paths and names. They also cover a
    // subvolume, the noticed flag, marks and formats.
    const Case cases[] = {
        {"a volume and nothing recorded yet",
         Record({"6f1c2a9e-3b7d-4c55-9a0e-1d2f3a4b5c6d", 0x10301, "/mnt/d"}, {}, {})},
        {"a volume without a uuid", Record({"", 2049, "/media/usb"}, {}, {})},
        {"reserves of every kind and files pending and made",
         Record({"abcd-1234", 7, "/mnt/d"},
                {{"ext4", "4096"}, {"xfs", "8192"}, {"low-space-broadcast", "0"}},
                {{"0A1B2C3D.TMP", 0, 0},
                 {"7FFFFFFF.TMP", 123456789, 1700000000123456789ull},
                 {"00000000.TMP", 18446744073709551615ull, 0}})},
        {"spaces, per cent signs and UTF-8 in a mount point and names",
         Record({"", 9, "/media/Ünïcode drive 100%"}, {{"ext4", "12"}},
                {{"A B%.TMP", 12, 34}, {"\xE2\x80\x99\t.TMP", 56, 78}})},
        {"a subvolume mounted, and the user told it is not mounted",
         Record({"abcd-1234", 7, "/mnt/d", "/@data vol"}, {}, {{"0A1B2C3D.TMP", 5, 6}}, true)},
        {"the file system's mark",
         Record({"abcd-1234", 7, "/mnt/d", "/", {1797367681828600000ull, "77013ed7a5c1477b"}},
                {{"ext4", "4096"}}, {{"0A1B2C3D.TMP", 5, 6}})},
        {"a mark without drawn bytes, and one without a birth time",
         Record({"abcd-1234", 7, "/mnt/d", "/", {1797367681000000000ull, ""}}, {}, {})},
        {"a format under way", WithFormat(Record({"abcd-1234", 7, "/mnt/d"}, {}, {}),
                                          {"mkfs", true, "ext4", "xfs", "/dev/sd b1", 42})},
        {"a format of a device without a file system before, noticed",
         WithFormat(Record({"", 7, "/mnt/d"}, {}, {}, true),
                    {"mounting", false, "btrfs", "", "/dev/loop3", 0})},
    };
    // A volume unmounted for its free extents: how to mount it again.
    JournalRecord away =
        Record({"abcd-1234", 1793, "/mnt/my disk"}, {{"xfs", "8192"}}, {{"0A1B2C3D.TMP", 5, 6}});
    // The unmounted state holds a device path, numbers, a file system type, mount options, and the
    // file system's own options, empty here.
    away.away = JournalAway{"/dev/loop7", 1799, 42, "xfs", "rw,nosuid,relatime", ""};
    JournalRecord awayWithOptions = away;
    // The copy adds file system options and sets its disk sequence to 0, so both fields are shown
    // to round-trip.
    awayWithOptions.away->fsOptions = "attr2,inode64,logbsize=32k";
    awayWithOptions.away->diskSequence = 0;
    const Case awayCases[] = {{"a volume unmounted by the wipe", away},
                              {"and the file system's own options", awayWithOptions}};
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), std::begin(awayCases), std::end(awayCases));
    for (const auto& c : all) {
        SCOPED_TRACE(c.name);
        const std::string text = CrashJournal::Serialize(c.record);
        JournalRecord back;
        // Each record is parsed into a fresh record and must come back equal, field for field.
        ASSERT_TRUE(CrashJournal::Parse(text, back)) << text;
        EXPECT_EQ(back, c.record) << text;
    }
}

TEST(CrashJournal, ReadsTheFormAnEarlierRunWrote) {
    // %20 in the mount point decodes to a space.
    const std::string text = "voidmark-journal 1\n"
                             "volume 1234-ABCD 1793 /mnt/my%20disk\n"
                             "reserve ext4 2048\n"
                             "file 0A1B2C3D.TMP 12 1700000000000000001\n"
                             "file 0A1B2C3E.TMP 0 0\n";
    JournalRecord record;
    ASSERT_TRUE(CrashJournal::Parse(text, record));
    EXPECT_EQ(record,
              Record({"1234-ABCD", 1793, "/mnt/my disk"}, {{"ext4", "2048"}},
                     {{"0A1B2C3D.TMP", 12, 1700000000000000001ull}, {"0A1B2C3E.TMP", 0, 0}}));
    // Serializing it again gives the same text byte for byte. A record with none of the later
    // fields is therefore written in the earlier form.
    EXPECT_EQ(CrashJournal::Serialize(record), text);
}

TEST(CrashJournal, RefusesADamagedJournalWhole) {
    const std::string magic = "voidmark-journal 1\n";
    const std::string volume = "volume - 2049 /mnt/d\n";
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"another format", "voidmark-journal 2\n" + volume},
        {"no volume", magic},
        {"no volume before the end", magic + "file A.TMP 1 2\n"},
        {"two volumes", magic + volume + "volume - 2050 /mnt/e\n"},
        {"a device that is no number", magic + "volume - 20x9 /mnt/d\n"},
        {"a volume without a mount point", magic + "volume - 2049\n"},
        {"an escape cut short", magic + "volume - 2049 /mnt/d%2\n"},
        {"an escape that is no hex", magic + "volume - 2049 /mnt/d%G0\n"},
        {"a reserve without a value", magic + volume + "reserve ext4\n"},
        {"a file without its creation time", magic + volume + "file A.TMP 12\n"},
        {"an inode that is no number", magic + volume + "file A.TMP 1x 0\n"},
        {"a creation time that is no number", magic + volume + "file A.TMP 1 0x\n"},
        {"two roots", magic + volume + "root /a\nroot /b\n"},
        {"a root without a folder", magic + volume + "root\n"},
        {"noticed twice", magic + volume + "noticed\nnoticed\n"},
        {"noticed with a value", magic + volume + "noticed yes\n"},
        {"a line of an unknown kind", magic + volume + "delete A.TMP\n"},
        {"an empty line", magic + volume + "\n"},
        {"two marks", magic + volume + "identity 1 -\nidentity 2 -\n"},
        {"a mark without its drawn bytes", magic + volume + "identity 1\n"},
        {"a birth time that is no number", magic + volume + "identity 1x -\n"},
        {"drawn bytes that are no hex", magic + volume + "identity 1 7g\n"},
        {"drawn bytes cut short", magic + volume + "identity 1 abc\n"},
        {"a mark with more", magic + volume + "identity 1 ab cd\n"},
        {"a format of no kind", magic + volume + "format mkfs some ext4 - /dev/sdb 0\n"},
        {"a format without its disk sequence",
         magic + volume + "format mkfs full ext4 - /dev/sdb\n"},
        {"two formats",
         magic + volume +
             "format mkfs full ext4 - /dev/sdb 0\nformat zeros full ext4 - /dev/sdb 0\n"},
        {"away without the options", magic + volume + "away /dev/loop7 1799 42 xfs\n"},
        {"away with a device that is no number",
         magic + volume + "away /dev/loop7 17x9 42 xfs rw -\n"},
        {"away twice", magic + volume + "away /dev/a 1 0 xfs rw -\naway /dev/a 1 0 xfs rw -\n"},
        {"away with more", magic + volume + "away /dev/a 1 0 xfs rw - more\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JournalRecord record;
        // A field is preset before parsing, but only Parse's false return is checked.
        record.volume.mountPoint = "left over from before";
        EXPECT_FALSE(CrashJournal::Parse(c.text, record)) << c.text;
    }
}

// QUORVANE_STATE_DIR set to a fresh folder for the scope.
class ScopedStateDir {
public:
    // Any existing value is kept so the destructor can put it back.
    ScopedStateDir() {
        if (const char* saved = std::getenv("QUORVANE_STATE_DIR")) {
            saved_ = saved;
        }
        ::setenv("QUORVANE_STATE_DIR", (folder_.Path() + "/state").c_str(), 1);
    }
    // The destructor body runs before the members are destroyed, so the variable is restored
    // before the temporary folder goes.
    ~ScopedStateDir() {
        if (saved_) {
            ::setenv("QUORVANE_STATE_DIR", saved_->c_str(), 1);
        } else {
            ::unsetenv("QUORVANE_STATE_DIR");
        }
    }
    std::string Path() const { return folder_.Path() + "/state"; }

private:
    ScopedTempDir folder_;
    std::optional<std::string> saved_;
};

// Any problem text makes the calling test fail, and the leftovers are returned for further checks.
std::vector<CrashJournal::Leftover> FindLeftovers() {
    std::string problem;
    auto leftovers = CrashJournal::FindLeftovers(problem);
    EXPECT_EQ(problem, "");
    return leftovers;
}

TEST(CrashJournal, ARunsJournalIsALeftoverOnlyOnceTheRunLetsItGo) {
    ScopedStateDir state;
    const JournalVolume volume{"", 2049, "/mnt/d"};
    {
        CrashJournal journal;
        const auto begun = journal.Begin(volume);
        // Begin's result converts to true on success. On failure, error() holds the reason.
        ASSERT_TRUE(begun) << begun.error();
        journal.RecordReserve("ext4", "4096");
        journal.RecordPendingFile("0A1B2C3D.TMP");
        // One file is recorded after being pending. Another is made pending and then forgotten, so
        // only the first should appear in the leftover.
        journal.RecordFile("0A1B2C3D.TMP", 12, 34);
        journal.RecordPendingFile("0A1B2C3E.TMP");
        journal.ForgetFile("0A1B2C3E.TMP");
        // While the journal object lives, its run holds the journal, so no finder sees it.
        EXPECT_TRUE(FindLeftovers().empty()) << "the run still holds it";
    }
    auto leftovers = FindLeftovers();
    ASSERT_EQ(leftovers.size(), 1u);
    EXPECT_TRUE(leftovers[0].readable);
    // After the destructor, the journal reads back with the reserve and the one recorded file.
    EXPECT_EQ(leftovers[0].record, Record(volume, {{"ext4", "4096"}}, {{"0A1B2C3D.TMP", 12, 34}}));
    // The first finder's leftovers still hold the journal, so a second search finds nothing.
    EXPECT_TRUE(FindLeftovers().empty()) << "held by the first finder";

    // Cleaned up: the journal and its lock go.
    leftovers[0].record.reserves.clear();
    leftovers[0].record.files.clear();
    // Updating with an empty record removes the journal and its lock.
    EXPECT_TRUE(CrashJournal::Update(leftovers[0]));
    // Clearing the vector releases the hold the finder had.
    leftovers.clear();
    EXPECT_TRUE(ListFolder(state.Path()).empty());

    // A run that ends with nothing recorded leaves nothing behind.
    {
        CrashJournal journal;
        const auto begun = journal.Begin(volume);
        ASSERT_TRUE(begun) << begun.error();
        journal.RecordPendingFile("0A1B2C3D.TMP");
        // A pending file that was then forgotten leaves nothing recorded, so the destructor leaves
        // nothing behind.
        journal.ForgetFile("0A1B2C3D.TMP");
    }
    EXPECT_TRUE(ListFolder(state.Path()).empty());
}

} // namespace

namespace {

TEST(CrashJournal, NoJournalInAStateFolderThatIsNotTheUsersOwnAlone) {
    struct Case {
        const char* name;
        void (*spoil)(const std::string& folder); // given the state folder, made beforehand
        const char* why;
        bool needsRoot;
    };
    const Case cases[] = {
        {"a symbolic link",
         [](const std::string& folder) {
             // The real folder is moved to .real, and a symbolic link to it is placed at its name.
             ASSERT_EQ(rename(folder.c_str(), (folder + ".real").c_str()), 0);
             ASSERT_EQ(symlink((folder + ".real").c_str(), folder.c_str()), 0);
         },
         " is a symbolic link", false},
        {"writable by its group",
         [](const std::string& folder) { ASSERT_EQ(chmod(folder.c_str(), 0770), 0); },
         " can be written by other users", false},
        {"writable by anybody",
         [](const std::string& folder) { ASSERT_EQ(chmod(folder.c_str(), 01777), 0); },
         " can be written by other users", false},
        {"another user's",
         [](const std::string& folder) { ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0); },
         " belongs to another user (uid 65534)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) {
            continue; // only root can give a folder away
        }
        ScopedStateDir state;
        // The folder is first made owner-only, and each case then spoils it in one way.
        ASSERT_EQ(mkdir(state.Path().c_str(), 0700), 0);
        c.spoil(state.Path());
        CrashJournal journal;
        const auto begun = journal.Begin({"", 2049, "/mnt/d"});
        ASSERT_FALSE(begun);
        // The refusal names the folder and gives the case's reason.
        EXPECT_EQ(begun.error(), "the state folder " + state.Path() + c.why);
        // After a refused Begin, the journal stays inactive and every record call returns false.
        EXPECT_FALSE(journal.Active());
        EXPECT_FALSE(journal.RecordPendingFile("0A1B2C3D.TMP"));
        EXPECT_FALSE(journal.RecordReserve("ext4", "4096"));
        // No file appears in the folder or, for the link case, in the link's target.
        EXPECT_TRUE(ListFolder(state.Path()).empty()); // nothing written, followed or not
        EXPECT_TRUE(ListFolder(state.Path() + ".real").empty());
    }
}

} // namespace
