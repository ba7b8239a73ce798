// What recovery believes and where it acts, on real volumes: a journal that another user
// could have written, or that names anything but the wipe's own temporary files and
// reserves no larger than the file system's default, is reported and changes nothing; a
// record waits (said once, listed on demand) while its very volume is not mounted at its
// root, even with an impostor in its place, and is cleaned when that volume returns.
#include "session/LeftoverRecovery.h"

#include "TestEnvironment.h"
#include "platform/drives/FileSystemMark.h"
#include "platform/drives/MountTable.h"
#include "platform/drives/VolumeIdentity.h"
#include "session/CrashJournal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Derives the sysfs file from the device's last path component, e.g. "/dev/loop3" gives
// /sys/fs/ext4/loop3/reserved_clusters; a device with no '/' keeps its whole name, since npos + 1
// wraps to 0.
std::string ReservedClustersFile(const LoopVolume& volume) {
    const std::string& device = volume.Device();
    return "/sys/fs/ext4/" + device.substr(device.rfind('/') + 1) + "/reserved_clusters";
}

// Reads only the first whitespace-separated token, so a trailing newline is dropped; a missing or
// empty file gives "", which the tests check against where it matters.
std::string ReadValue(const std::string& file) {
    std::ifstream in(file);
    std::string value;
    in >> value;
    return value;
}

// The read-back assertion catches a sysfs write the kernel refused at the point of writing; a
// failed ASSERT here returns only from this helper, not from the calling test.
void WriteValue(const std::string& file, const std::string& value) {
    std::ofstream(file) << value << '\n';
    ASSERT_EQ(ReadValue(file), value);
}

// lstat, so a symbolic link counts as present in its own right and its target is never followed.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Writes a file as the wipe makes its temporary files (the user's, mode 0600) and tells it
// as the wipe records them.
JournalFile Plant(const std::string& path, const std::string& recordedName) {
    // 64 KiB of data, so the file holds real blocks on the volume rather than being empty.
    std::ofstream(path) << std::string(64 * 1024, 'x');
    EXPECT_EQ(chmod(path.c_str(), 0600), 0);
    struct statx st {};
    // The inode and birth time come from statx without following links; birth is packed as
    // nanoseconds, e.g. 2 s and 5 ns gives 2000000005, the form RecordFile is given below.
    EXPECT_EQ(statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &st), 0);
    return {recordedName, static_cast<ino_t>(st.stx_ino),
            static_cast<unsigned long long>(st.stx_btime.tv_sec) * 1000000000ull +
                st.stx_btime.tv_nsec};
}

JournalVolume VolumeOf(const LoopVolume& volume) {
    struct stat device {};
    EXPECT_EQ(stat(volume.Device().c_str(), &device), 0);
    // The record keys the volume three ways: the UUID read from the device, the device number of
    // its node (st_rdev), and where it is mounted now.
    return {MountTable::Uuid(volume.Device()), device.st_rdev, volume.MountPoint()};
}

// Leaves the journal of a run killed with the reserve switched off and the file made.
void LeaveJournal(const JournalVolume& volume, const std::string& reserve,
                  const JournalFile& file) {
    CrashJournal journal;
    const auto begun = journal.Begin(volume);
    // If Begin fails, the ASSERT returns from this helper before anything is recorded, and the
    // reason is shown.
    ASSERT_TRUE(begun) << begun.error();
    journal.RecordReserve("ext4", reserve);
    journal.RecordFile(file.name, file.inode, file.birth);
}

// Each line gets its own newline, so one string can be searched across all lines and printed on a
// failure.
std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + '\n';
    }
    return text;
}

// Each case leaves a journal for the mounted volume, zeroes the ext4 reserve, optionally spoils
// the journal or its folder, then runs recovery at start. A believed journal must delete the file
// and restore the reserve. Any other must leave both exactly as they were, report one line, and
// report the same line again on the next start.
TEST(LeftoverRecovery, AJournalThatIsNotBelievedChangesNothing) {
    LoopVolume::Options options;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    const std::string reserve = ReservedClustersFile(*volume);
    // The default reserve is read before any case zeroes it; it must be a non-zero number so that
    // zeroing and restoring it are both observable.
    const std::string defaultReserve = ReadValue(reserve);
    ASSERT_NE(defaultReserve, "");
    ASSERT_NE(defaultReserve, "0");
    const std::string root = volume->MountPoint();
    // The folder lets the slash case plant a real file at sub/0A1B2C3D.TMP, so only the recorded
    // name can cause the refusal.
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);

    using Spoil = std::function<void(const std::string& state, const std::string& journal)>;
    struct Case {
        const char* name;
        std::string recorded; // the file's name in the journal, from the volume's root
        std::string reserve;  // the recorded ext4 reserve
        Spoil spoil;
        std::string line; // what recovery says; "" for a journal that is believed
    };
    // One more than the default, e.g. a default of 1024 gives "1025", the smallest value that is
    // too large.
    const std::string tooLarge = std::to_string(std::stoull(defaultReserve) + 1);
    // The first case is the baseline that is believed; every other case changes exactly one thing
    // about it.
    const Case cases[] = {
        {"the user's own journal, naming the wipe's own", "0A1B2C3D.TMP", defaultReserve, nullptr,
         ""},
        {"a journal of another user", "0A1B2C3D.TMP", defaultReserve,
         [](const std::string&, const std::string& journal) {
             // Hands the journal to uid 65534, the owner the expected message names.
             ASSERT_EQ(chown(journal.c_str(), 65534, 65534), 0);
         },
         "was left alone: it belongs to another user (uid 65534)."},
        {"a journal its group may write", "0A1B2C3D.TMP", defaultReserve,
         [](const std::string&, const std::string& journal) {
             ASSERT_EQ(chmod(journal.c_str(), 0660), 0);
         },
         "was left alone: it can be written by other users."},
        {"a state folder of another user", "0A1B2C3D.TMP", defaultReserve,
         [](const std::string& state, const std::string&) {
             ASSERT_EQ(chown(state.c_str(), 65534, 65534), 0);
         },
         "Crash journals were left alone: the state folder "},
        {"a state folder anybody may write", "0A1B2C3D.TMP", defaultReserve,
         [](const std::string& state, const std::string&) {
             ASSERT_EQ(chmod(state.c_str(), 0777), 0);
         },
         " can be written by other users."},
        {"a state folder that is a symbolic link", "0A1B2C3D.TMP", defaultReserve,
         [](const std::string& state, const std::string&) {
             ASSERT_EQ(rename(state.c_str(), (state + ".real").c_str()), 0);
             // The real folder moves aside and a link takes its old path, so the journal stays
             // reachable, but only through the link.
             ASSERT_EQ(symlink((state + ".real").c_str(), state.c_str()), 0);
         },
         " is a symbolic link."},
        {"a name that is not a temporary file's", "victim.txt", defaultReserve, nullptr,
         "was left alone: it names victim.txt, which is not a temporary file of this program."},
        {"a name in lower case", "0a1b2c3d.TMP", defaultReserve, nullptr,
         "it names 0a1b2c3d.TMP, which is not a temporary file"},
        {"a name with a slash", "sub/0A1B2C3D.TMP", defaultReserve, nullptr,
         "it names sub/0A1B2C3D.TMP, which is not a temporary file"},
        {"a reserve above the file system's default", "0A1B2C3D.TMP", tooLarge, nullptr,
         "was left alone: it would set the ext4 reserve of " + root + " to " + tooLarge +
             ", more than the file system's default of " + defaultReserve + "."},
        {"a low-disk-space warning setting the switch cannot have", "0A1B2C3D.TMP", defaultReserve,
         [](const std::string&, const std::string& journal) {
             // Appended after what LeaveJournal wrote, so the journal is otherwise sound and only
             // this extra record is at fault.
             std::ofstream(journal, std::ios::app) << "reserve low-space-broadcast 67108864\n";
         },
         "was left alone: it gives the low-disk-space warning setting the value 67108864, which it "
         "cannot have."},
        {"a volume to mount that a wipe never unmounts", "0A1B2C3D.TMP", defaultReserve,
         [](const std::string&, const std::string& journal) {
             // An "away" record names a volume to mount again; here it is a btrfs mount that the
             // expected message says no wipe ever unmounts.
             std::ofstream(journal, std::ios::app) << "away /dev/loop0 1792 0 btrfs rw -\n";
         },
         "was left alone: it would mount /dev/loop0 as btrfs, which a wipe of this program "
         "never unmounts."},
        {"a volume to mount from no device node", "0A1B2C3D.TMP", defaultReserve,
         [](const std::string&, const std::string& journal) {
             // The same kind of record, naming a plain path instead of a device node.
             std::ofstream(journal, std::ios::app) << "away /tmp/image 1792 0 ext4 rw -\n";
         },
         "was left alone: it would mount /tmp/image as ext4"},
        {"a reserve that is no number", "0A1B2C3D.TMP", "0x10", nullptr,
         "was left alone: it gives the ext4 reserve the value 0x10, which it cannot have."},
        // A wipe records a reserve only when it holds something back.
        {"a reserve of 0", "0A1B2C3D.TMP", "0", nullptr,
         "was left alone: it gives the ext4 reserve the value 0, which it cannot have."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh config folder per case, so no journal or lock from an earlier case is seen.
        ScopedConfigDir config;
        const std::string state = config.Path() + "/state";
        const std::string file = root + "/" + c.recorded;
        LeaveJournal(VolumeOf(*volume), c.reserve, Plant(file, c.recorded));
        const std::vector<std::string> journals = ListFolder(state);
        // The state folder must hold exactly the journal and its lock; the spoilers take the first
        // entry as the journal.
        ASSERT_EQ(journals.size(), 2u) << "the journal and its lock";
        // Zeroing stands for a run killed while the reserve was switched off, so a restore to the
        // default shows that recovery acted.
        WriteValue(reserve, "0");
        // Spoiling comes after the journal is complete and the reserve is zeroed, so recovery
        // meets the journal only in its spoiled form.
        if (c.spoil) {
            c.spoil(state, state + "/" + journals[0]);
        }

        const std::vector<std::string> lines =
            LeftoverRecovery::Run(LeftoverRecovery::Mode::AtStart);
        if (c.line.empty()) {
            EXPECT_FALSE(Exists(file)) << Joined(lines);
            EXPECT_EQ(ReadValue(reserve), defaultReserve);
            EXPECT_NE(Joined(lines).find("Deleted the temporary file " + file), std::string::npos)
                << Joined(lines);
        } else {
            EXPECT_TRUE(Exists(file)) << Joined(lines);
            // A journal that is not believed must not raise the reserve, even back to the file
            // system's own default.
            EXPECT_EQ(ReadValue(reserve), "0") << "raised";
            ASSERT_EQ(lines.size(), 1u) << Joined(lines);
            EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
            // Left alone, not forgotten: the next start says it again.
            EXPECT_EQ(LeftoverRecovery::Run(LeftoverRecovery::Mode::AtStart), lines);
        }
        // Cleanup lets the next case plant the same path afresh and start from the default
        // reserve.
        unlink(file.c_str());
        WriteValue(reserve, defaultReserve);
    }
}

// Mounts source at target (a bind mount when type is null) for the scope.
class ScopedMount {
public:
    // mkdir's result is ignored, so a target that already exists is fine; an empty type with
    // MS_BIND makes a bind mount, otherwise the named file system is mounted.
    ScopedMount(const std::string& source, const std::string& target, const char* type)
        : target_(target) {
        mkdir(target.c_str(), 0755);
        mounted_ = mount(source.c_str(), target.c_str(), type ? type : "", type ? 0 : MS_BIND,
                         nullptr) == 0;
        EXPECT_TRUE(mounted_) << "mount " << source << " " << target << ": " << strerror(errno);
    }
    // Unmount clears mounted_, so an explicit Unmount followed by destruction unmounts only once.
    ~ScopedMount() { Unmount(); }
    void Unmount() {
        if (mounted_) {
            EXPECT_EQ(umount2(target_.c_str(), 0), 0) << strerror(errno);
            mounted_ = false;
        }
    }

private:
    std::string target_;
    bool mounted_ = false;
};

TEST(LeftoverRecovery, ARecordWaitsForItsVeryVolume) {
    // Two ways for the volume's place to look right while the volume itself is not mounted at its
    // root.
    enum class Impostor { CloneAtItsMountPoint, SubFolderBound };
    struct Case {
        const char* name;
        Impostor impostor;
    };
    const Case cases[] = {
        {"a copy of it, same UUID and files, mounted in its place", Impostor::CloneAtItsMountPoint},
        {"only a sub-folder of it bound elsewhere", Impostor::SubFolderBound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopVolume::Options options;
        MAKE_LOOP_VOLUME_OR_SKIP(real, options);
        // A second volume of the same size, whose device is overwritten with the real one's image
        // in the clone case.
        MAKE_LOOP_VOLUME_OR_SKIP(clone, options);
        ScopedConfigDir config;
        const std::string at = real->MountPoint();
        const std::string reserve = ReservedClustersFile(*real);
        const std::string defaultReserve = ReadValue(reserve);
        ASSERT_EQ(mkdir((at + "/sub").c_str(), 0755), 0);
        const std::string file = at + "/0A1B2C3D.TMP";
        LeaveJournal(VolumeOf(*real), defaultReserve, Plant(file, "0A1B2C3D.TMP"));
        // The reserve is zeroed, as a killed wipe would leave it, so a premature restore would
        // show.
        WriteValue(reserve, "0");

        ScopedTempDir elsewhere;
        std::unique_ptr<ScopedMount> impostor;
        if (c.impostor == Impostor::CloneAtItsMountPoint) {
            // Byte for byte, so the clone even holds the recorded file, inode and all.
            ASSERT_TRUE(real->Unmount()) << real->LastError();
            // Both must be unmounted: the real image must be settled before it is copied, and the
            // clone's device must be free before it is overwritten.
            ASSERT_TRUE(clone->Unmount()) << clone->LastError();
            {
                std::ifstream from(real->ImagePath(), std::ios::binary);
                std::ofstream to(clone->Device(), std::ios::binary);
                // Copies the whole image onto the clone's block device; the flush result is
                // checked so a short write fails the test.
                to << from.rdbuf();
                ASSERT_TRUE(to.flush());
            }
            // Confirms the clone's UUID matches the recorded one, so only the volume's identity,
            // not its UUID, can tell the two apart.
            ASSERT_EQ(MountTable::Uuid(clone->Device()), VolumeOf(*real).uuid);
            impostor = std::make_unique<ScopedMount>(clone->Device(), at, "ext4");
        } else {
            // Binds the real volume's sub-folder elsewhere before unmounting the volume at its
            // root, so its file system stays mounted, but only at a sub-folder.
            impostor =
                std::make_unique<ScopedMount>(at + "/sub", elsewhere.Path() + "/sub", nullptr);
            ASSERT_TRUE(real->Unmount()) << real->LastError();
        }

        // The first start says once that the record is waiting, and names the mount point.
        const auto first = LeftoverRecovery::Run(LeftoverRecovery::Mode::AtStart);
        ASSERT_EQ(first.size(), 1u) << Joined(first);
        EXPECT_EQ(first[0], "An interrupted wipe left temporary files or reserves on the volume "
                            "last mounted at " +
                                at +
                                ", which is not mounted now; they are cleaned when it is. This "
                                "is said once: 'voidmark-cli recover' lists what is waiting.");
        if (c.impostor == Impostor::CloneAtItsMountPoint) {
            // The clone holds a byte-identical file at the recorded path, yet it must survive.
            EXPECT_TRUE(Exists(file)) << "the clone's copy is not the wipe's file";
        } else {
            // The real file system is still mounted through the bind, yet its reserve must not be
            // restored.
            EXPECT_EQ(ReadValue(reserve), "0") << "given back through the bind mount";
        }
        // Once said, later starts stay silent, while an on-demand listing still shows the record.
        EXPECT_TRUE(LeftoverRecovery::Run(LeftoverRecovery::Mode::AtStart).empty());
        const auto listed = LeftoverRecovery::Run(LeftoverRecovery::Mode::OnDemand);
        ASSERT_EQ(listed.size(), 1u) << Joined(listed);
        EXPECT_EQ(listed[0], "Waiting for the volume last mounted at " + at + " (UUID " +
                                 VolumeOf(*real).uuid +
                                 "), which is not mounted now: the temporary file "
                                 "0A1B2C3D.TMP and the ext4 reserve of an interrupted wipe, "
                                 "cleaned when it is; 'voidmark-cli recover --forget " +
                                 at + "' drops this record.");

        // The very volume returns at its mount point.
        impostor->Unmount();
        ASSERT_TRUE(real->Mount()) << real->LastError();
        const auto cleaned = LeftoverRecovery::Run(LeftoverRecovery::Mode::AtStart);
        EXPECT_FALSE(Exists(file)) << Joined(cleaned);
        EXPECT_EQ(ReadValue(reserve), defaultReserve);
        // Two lines report the cleaning, and an empty state folder shows the record was dropped
        // once it was settled.
        EXPECT_EQ(cleaned.size(), 2u) << Joined(cleaned);
        EXPECT_TRUE(ListFolder(config.Path() + "/state").empty());
    }
}

TEST(LeftoverRecovery, DeletesOnlyAFileThatIsTheProgramsOwn) {
    LoopVolume::Options options;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    const std::string at = volume->MountPoint();
    const std::string file = at + "/0A1B2C3D.TMP";
    struct Case {
        const char* name;
        // Applied after the journal recorded the file's inode and birth, so the record still
        // matches the file.
        std::function<void()> spoil; // after the file was recorded
        bool deleted;
    };
    // Only the first case is deleted; each later case breaks one property of the wipe's own
    // temporary files.
    const Case cases[] = {
        {"the program's own: the user's, mode 0600, one link", nullptr, true},
        // As a root-written journal could name somebody else's file renamed to the name.
        {"another user's file", [&] { ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0); }, false},
        {"readable by others", [&] { ASSERT_EQ(chmod(file.c_str(), 0644), 0); }, false},
        {"not even the owner's to write", [&] { ASSERT_EQ(chmod(file.c_str(), 0400), 0); }, false},
        {"set-user-ID", [&] { ASSERT_EQ(chmod(file.c_str(), 04600), 0); }, false},
        {"a hard link elsewhere", [&] { ASSERT_EQ(link(file.c_str(), (at + "/kept").c_str()), 0); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedConfigDir config;
        const std::string reserve = ReservedClustersFile(*volume);
        // The reserve is recorded at its current value and is not zeroed, so only the file is at
        // stake here.
        LeaveJournal(VolumeOf(*volume), ReadValue(reserve), Plant(file, "0A1B2C3D.TMP"));
        if (c.spoil) {
            c.spoil();
        }
        const std::vector<std::string> lines =
            LeftoverRecovery::Run(LeftoverRecovery::Mode::AtStart);
        EXPECT_EQ(Exists(file), !c.deleted) << Joined(lines);
        EXPECT_NE(Joined(lines).find(c.deleted ? "Deleted the temporary file " + file
                                               : "Left alone: " + file +
                                                     " is not the temporary file of the "
                                                     "interrupted wipe."),
                  std::string::npos)
            << Joined(lines);
        // Both unlinks run every time, whatever the case did; the second removes the extra link
        // left by the hard-link case.
        unlink(file.c_str());
        unlink((at + "/kept").c_str());
    }
}

// The journal's record of a mounted volume as a wipe writes it, with the file system's mark.
JournalVolume MarkedVolumeOf(const LoopVolume& volume) {
    // Finds the mount entry for the volume's mount point and opens its root directory, then reads
    // the file system's mark through both; if either lookup fails, the mark keeps its default
    // value and the EXPECT records a failure.
    JournalVolume recorded = VolumeOf(volume);
    const MountTable mounts = MountTable::Load();
    const MountEntry* entry = mounts.FindTarget(volume.MountPoint());
    EXPECT_NE(entry, nullptr);
    const int root = open(volume.MountPoint().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (entry && root >= 0) {
        recorded.mark = FileSystemMark::Read(root, *entry);
    }
    close(root);
    return recorded;
}

// A raw byte copy; success means only that the output was flushed without error.
bool CopyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    return static_cast<bool>(out.flush());
}

// Another file system made with the volume's UUID on the volume's own device, mounted at
// its place (the same device number, even the same disk sequence number): only the mark
// tells it apart. The record waits through it and is settled by the real volume's return.
// The ext4 pair is made in the same second (mke2fs's fake clock): creation time and root
// birth time agree to the nanosecond, and only the drawn bytes differ.
TEST(LeftoverRecovery, AFileSystemWithTheVolumesUuidOnItsDeviceIsNotTheVolume) {
    for (const char* fileSystem : {"ext4", "btrfs", "xfs"}) {
        SCOPED_TRACE(fileSystem);
        const std::string fs = fileSystem;
        LoopVolume::Options options;
        options.fileSystem = fileSystem;
        // xfs gets 320 MiB (320 << 20 = 335544320 bytes); the others get 128 MiB.
        options.sizeBytes = fs == "xfs" ? 320ull << 20 : 128ull << 20;
        MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
        ScopedConfigDir config;
        const std::string at = volume->MountPoint();
        const std::string file = at + "/0A1B2C3D.TMP";
        // A fixed fake creation time for mkfs.ext4, used for both ext4 file systems in this test.
        const std::string sameSecond = "E2FSPROGS_FAKE_TIME=1700000000 ";
        // The ext4 volume is remade with its own UUID under the fake clock, so it and the impostor
        // made below share a creation second.
        if (fs == "ext4") {
            ASSERT_TRUE(volume->Unmount()) << volume->LastError();
            ASSERT_EQ(std::system(("LC_ALL=C " + sameSecond + "mkfs.ext4 -q -F -U " +
                                   MountTable::Uuid(volume->Device()) + " " + volume->Device() +
                                   " >/dev/null 2>&1")
                                      .c_str()),
                      0);
            ASSERT_TRUE(volume->Mount()) << volume->LastError();
        }
        const JournalVolume recorded = MarkedVolumeOf(*volume);
        // The recorded mark must hold a root birth time, and for ext4 and btrfs a drawn value of
        // 32 characters; xfs's drawn value is not checked.
        ASSERT_NE(recorded.mark.rootBirth, 0u);
        if (fs != "xfs") {
            ASSERT_EQ(recorded.mark.drawn.size(), 32u) << "16 bytes drawn by mkfs";
        }
        {
            // The journal is closed when this scope ends, after it holds the mark and the planted
            // file.
            CrashJournal journal;
            ASSERT_TRUE(journal.Begin(recorded));
            const JournalFile planted = Plant(file, "0A1B2C3D.TMP");
            journal.RecordFile(planted.name, planted.inode, planted.birth);
        }
        ASSERT_TRUE(volume->Unmount()) << volume->LastError();
        ScopedTempDir saved;
        // The real image is saved, so the same volume can be put back on the same device later.
        ASSERT_TRUE(CopyFile(volume->ImagePath(), saved.Path() + "/image"));

        // Each mkfs gets the recorded UUID, so the impostor carries the volume's UUID on the
        // volume's own device.
        const std::string mkfs = fs == "xfs" ? "mkfs.xfs -q -f -m uuid=" + recorded.uuid
                                 : fs == "btrfs"
                                     ? "mkfs.btrfs -q -f --mixed -U " + recorded.uuid
                                     : sameSecond + "mkfs.ext4 -q -F -U " + recorded.uuid;
        // mkfs.btrfs refuses a UUID it still finds on the device: its signature goes first.
        const std::string& device = volume->Device();
        // wipefs first removes the old signatures so mkfs.btrfs accepts the UUID; the whole
        // command must succeed.
        ASSERT_EQ(std::system(("LC_ALL=C wipefs -q -a " + device + " && LC_ALL=C " + mkfs + " " +
                               device + " >/dev/null 2>&1")
                                  .c_str()),
                  0);
        // UUID and device both match the recording; only the mark differs.
        ASSERT_EQ(MountTable::Uuid(volume->Device()), recorded.uuid);
        ASSERT_TRUE(volume->Mount()) << volume->LastError();
        const FileSystemMark impostor = MarkedVolumeOf(*volume).mark;
        EXPECT_NE(impostor, recorded.mark);
        if (fs == "ext4") {
            // For ext4 the root birth times agree, so the mark must differ through its drawn bytes
            // alone.
            EXPECT_EQ(impostor.rootBirth, recorded.mark.rootBirth) << "made in the same second";
        }
        // A file of the recorded name on the impostor, which must not be deleted.
        std::ofstream(file) << "the impostor's own file of that name";

        // The listing names the impostor first, then the record that is still waiting.
        const auto lines = LeftoverRecovery::Run(LeftoverRecovery::Mode::OnDemand);
        EXPECT_TRUE(Exists(file)) << Joined(lines);
        ASSERT_EQ(lines.size(), 2u) << Joined(lines);
        EXPECT_EQ(lines[0], "The volume at " + at +
                                " carries the UUID of the volume last "
                                "mounted at " +
                                at + " (UUID " + recorded.uuid +
                                ") but is another file system; nothing of an interrupted wipe "
                                "was cleaned on it.");
        EXPECT_EQ(lines[1].rfind("Waiting for the volume last mounted at " + at, 0), 0u)
            << lines[1];

        // The real volume returns at the same device and place.
        ASSERT_TRUE(volume->Unmount()) << volume->LastError();
        // The saved image goes back onto the same device and is mounted at the same place.
        ASSERT_TRUE(CopyFile(saved.Path() + "/image", volume->Device()));
        ASSERT_TRUE(volume->Mount()) << volume->LastError();
        const auto cleaned = LeftoverRecovery::Run(LeftoverRecovery::Mode::AtStart);
        EXPECT_FALSE(Exists(file)) << Joined(cleaned);
        EXPECT_NE(Joined(cleaned).find("Deleted the temporary file " + file), std::string::npos)
            << Joined(cleaned);
        // An empty state folder shows the record was dropped once the file was deleted.
        EXPECT_TRUE(ListFolder(config.Path() + "/state").empty());
    }
}

} // namespace

namespace {

// A format killed at each stage is named with what the volume holds until its device holds
// a mounted file system again; a record of a disk that is no longer at its device number is
// said once and dropped.
TEST(LeftoverRecovery, AnInterruptedFormatIsNamedUntilItsDeviceIsMountedAgain) {
    LoopVolume::Options options;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    const std::string at = volume->MountPoint();
    const std::string& device = volume->Device();
    struct stat st {};
    ASSERT_EQ(stat(device.c_str(), &st), 0);
    // The disk sequence number of the device, recorded with each format so recovery can tell
    // whether the same disk is still at that device number.
    const std::uint64_t sequence = DiskSequence(st.st_rdev);
    struct Case {
        const char* stage;
        bool full;
        std::uint64_t sequence;
        std::string holds; // after "the volume holds "
    };
    const Case cases[] = {
        {"unmounting", true, sequence, "its old ext4 file system, whole, but perhaps not mounted"},
        {"zeros", true, sequence,
         "zeros over its first part, its old data after that, and no file system"},
        {"mkfs", true, sequence,
         "zeros under an ext4 file system that mkfs.ext4 may not have "
         "finished"},
        {"mkfs", false, sequence, "an ext4 file system that mkfs.ext4 may not have finished"},
        {"mounting", false, sequence, "a new, empty ext4 file system, not mounted"},
    };
    // The volume stays unmounted through all the stage cases, so no mounted file system can settle
    // the records.
    ASSERT_TRUE(volume->Unmount()) << volume->LastError();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stage) + (c.full ? " full" : " quick"));
        ScopedConfigDir config;
        {
            CrashJournal journal;
            // Begin is given an empty UUID, the device number and the last mount point.
            ASSERT_TRUE(journal.Begin({"", st.st_rdev, at}));
            // Records the stage, whether the format is full, two ext4 file system names, the
            // device and the sequence.
            ASSERT_TRUE(
                journal.RecordFormat({c.stage, c.full, "ext4", "ext4", device, c.sequence}));
        }
        const auto first = LeftoverRecovery::Run(LeftoverRecovery::Mode::AtStart);
        ASSERT_EQ(first.size(), 1u) << Joined(first);
        EXPECT_EQ(first[0].rfind("The format of " + device + " (the drive last mounted at " + at +
                                     ") was interrupted ",
                                 0),
                  0u)
            << first[0];
        // Each case's wording of what the volume holds depends on both the stage and whether the
        // format is full.
        EXPECT_NE(first[0].find("; the volume holds " + c.holds + ". "), std::string::npos)
            << first[0];
        // Said once at start; an on-demand listing still shows it.
        EXPECT_TRUE(LeftoverRecovery::Run(LeftoverRecovery::Mode::AtStart).empty()) << "once";
        EXPECT_EQ(LeftoverRecovery::Run(LeftoverRecovery::Mode::OnDemand).size(), 1u);
    }
    {
        SCOPED_TRACE("another disk at its device number");
        ScopedConfigDir config;
        {
            CrashJournal journal;
            ASSERT_TRUE(journal.Begin({"", st.st_rdev, at}));
            ASSERT_TRUE(
                journal.RecordFormat({"zeros", true, "ext4", "ext4", device, sequence + 1}));
        }
        const auto lines = LeftoverRecovery::Run(LeftoverRecovery::Mode::AtStart);
        ASSERT_EQ(lines.size(), 1u) << Joined(lines);
        EXPECT_NE(lines[0].find(device + " is not that disk now; this is not said again."),
                  std::string::npos)
            << lines[0];
        // That record is said once and removed from the state folder.
        EXPECT_TRUE(ListFolder(config.Path() + "/state").empty());
    }
    {
        SCOPED_TRACE("mounted again");
        ScopedConfigDir config;
        {
            CrashJournal journal;
            ASSERT_TRUE(journal.Begin({"", st.st_rdev, at}));
            ASSERT_TRUE(journal.RecordFormat({"mkfs", true, "ext4", "ext4", device, sequence}));
        }
        // Once the device holds a mounted file system again, the record is settled with nothing to
        // list.
        ASSERT_TRUE(volume->Mount()) << volume->LastError();
        EXPECT_TRUE(LeftoverRecovery::Run(LeftoverRecovery::Mode::OnDemand).empty());
        EXPECT_TRUE(ListFolder(config.Path() + "/state").empty());
    }
}

} // namespace
