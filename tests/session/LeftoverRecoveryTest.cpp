// What recovery believes and where it acts, on real volumes: a journal that another user
// could have written, or that names anything but the wipe's own temporary files and
// reserves no larger than the file system's default, is reported and changes nothing; a
// record waits (said once, listed on demand) while its very volume is not mounted at its
// root, even with an impostor in its place, and is cleaned when that volume returns.
#include "session/LeftoverRecovery.h"

#include "TestEnvironment.h"
#include "platform/drives/MountTable.h"
#include "session/CrashJournal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string ReservedClustersFile(const LoopVolume& volume) {
    const std::string& device = volume.Device();
    return "/sys/fs/ext4/" + device.substr(device.rfind('/') + 1) + "/reserved_clusters";
}

std::string ReadValue(const std::string& file) {
    std::ifstream in(file);
    std::string value;
    in >> value;
    return value;
}

void WriteValue(const std::string& file, const std::string& value) {
    std::ofstream(file) << value << '\n';
    ASSERT_EQ(ReadValue(file), value);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Writes a file and tells it as the wipe records its temporary files.
JournalFile Plant(const std::string& path, const std::string& recordedName) {
    std::ofstream(path) << std::string(64 * 1024, 'x');
    struct statx st {};
    EXPECT_EQ(statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &st), 0);
    return {recordedName, static_cast<ino_t>(st.stx_ino),
            static_cast<unsigned long long>(st.stx_btime.tv_sec) * 1000000000ull +
                st.stx_btime.tv_nsec};
}

JournalVolume VolumeOf(const LoopVolume& volume) {
    struct stat device {};
    EXPECT_EQ(stat(volume.Device().c_str(), &device), 0);
    return {MountTable::Uuid(volume.Device()), device.st_rdev, volume.MountPoint()};
}

// Leaves the journal of a run killed with the reserve switched off and the file made.
void LeaveJournal(const JournalVolume& volume, const std::string& reserve,
                  const JournalFile& file) {
    CrashJournal journal;
    std::string why;
    ASSERT_TRUE(journal.Begin(volume, why)) << why;
    journal.RecordReserve("ext4", reserve);
    journal.RecordFile(file.name, file.inode, file.birth);
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + '\n';
    }
    return text;
}

TEST(LeftoverRecovery, AJournalThatIsNotBelievedChangesNothing) {
    LoopVolume::Options options;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    const std::string reserve = ReservedClustersFile(*volume);
    const std::string defaultReserve = ReadValue(reserve);
    ASSERT_NE(defaultReserve, "");
    ASSERT_NE(defaultReserve, "0");
    const std::string root = volume->MountPoint();
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);

    using Spoil = std::function<void(const std::string& state, const std::string& journal)>;
    struct Case {
        const char* name;
        std::string recorded; // the file's name in the journal, from the volume's root
        std::string reserve;  // the recorded ext4 reserve
        Spoil spoil;
        std::string line; // what recovery says; "" for a journal that is believed
    };
    const std::string tooLarge = std::to_string(std::stoull(defaultReserve) + 1);
    const Case cases[] = {
        {"the user's own journal, naming the wipe's own", "0A1B2C3D.TMP", defaultReserve, nullptr,
         ""},
        {"a journal of another user", "0A1B2C3D.TMP", defaultReserve,
         [](const std::string&, const std::string& journal) {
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
             std::ofstream(journal, std::ios::app) << "reserve low-space-broadcast 67108864\n";
         },
         "was left alone: it gives the low-disk-space warning setting the value 67108864, which it "
         "cannot have."},
        {"a volume to mount that a wipe never unmounts", "0A1B2C3D.TMP", defaultReserve,
         [](const std::string&, const std::string& journal) {
             std::ofstream(journal, std::ios::app) << "away /dev/loop0 1792 0 btrfs rw -\n";
         },
         "was left alone: it would mount /dev/loop0 as btrfs, which a wipe of this program "
         "never unmounts."},
        {"a volume to mount from no device node", "0A1B2C3D.TMP", defaultReserve,
         [](const std::string&, const std::string& journal) {
             std::ofstream(journal, std::ios::app) << "away /tmp/image 1792 0 ext4 rw -\n";
         },
         "was left alone: it would mount /tmp/image as ext4"},
        {"a reserve that is no number", "0A1B2C3D.TMP", "0x10", nullptr,
         "was left alone: it gives the ext4 reserve the value 0x10, which it cannot have."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedConfigDir config;
        const std::string state = config.Path() + "/state";
        const std::string file = root + "/" + c.recorded;
        LeaveJournal(VolumeOf(*volume), c.reserve, Plant(file, c.recorded));
        const std::vector<std::string> journals = ListFolder(state);
        ASSERT_EQ(journals.size(), 2u) << "the journal and its lock";
        WriteValue(reserve, "0");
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
            EXPECT_EQ(ReadValue(reserve), "0") << "raised";
            ASSERT_EQ(lines.size(), 1u) << Joined(lines);
            EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
            // Left alone, not forgotten: the next start says it again.
            EXPECT_EQ(LeftoverRecovery::Run(LeftoverRecovery::Mode::AtStart), lines);
        }
        unlink(file.c_str());
        WriteValue(reserve, defaultReserve);
    }
}

// Mounts source at target (a bind mount when type is null) for the scope.
class ScopedMount {
public:
    ScopedMount(const std::string& source, const std::string& target, const char* type)
        : target_(target) {
        mkdir(target.c_str(), 0755);
        mounted_ = mount(source.c_str(), target.c_str(), type ? type : "", type ? 0 : MS_BIND,
                         nullptr) == 0;
        EXPECT_TRUE(mounted_) << "mount " << source << " " << target << ": " << strerror(errno);
    }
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
        MAKE_LOOP_VOLUME_OR_SKIP(clone, options);
        ScopedConfigDir config;
        const std::string at = real->MountPoint();
        const std::string reserve = ReservedClustersFile(*real);
        const std::string defaultReserve = ReadValue(reserve);
        ASSERT_EQ(mkdir((at + "/sub").c_str(), 0755), 0);
        const std::string file = at + "/0A1B2C3D.TMP";
        LeaveJournal(VolumeOf(*real), defaultReserve, Plant(file, "0A1B2C3D.TMP"));
        WriteValue(reserve, "0");

        ScopedTempDir elsewhere;
        std::unique_ptr<ScopedMount> impostor;
        if (c.impostor == Impostor::CloneAtItsMountPoint) {
            // Byte for byte, so the clone even holds the recorded file, inode and all.
            ASSERT_TRUE(real->Unmount()) << real->LastError();
            ASSERT_TRUE(clone->Unmount()) << clone->LastError();
            {
                std::ifstream from(real->ImagePath(), std::ios::binary);
                std::ofstream to(clone->Device(), std::ios::binary);
                to << from.rdbuf();
                ASSERT_TRUE(to.flush());
            }
            ASSERT_EQ(MountTable::Uuid(clone->Device()), VolumeOf(*real).uuid);
            impostor = std::make_unique<ScopedMount>(clone->Device(), at, "ext4");
        } else {
            impostor =
                std::make_unique<ScopedMount>(at + "/sub", elsewhere.Path() + "/sub", nullptr);
            ASSERT_TRUE(real->Unmount()) << real->LastError();
        }

        const auto first = LeftoverRecovery::Run(LeftoverRecovery::Mode::AtStart);
        ASSERT_EQ(first.size(), 1u) << Joined(first);
        EXPECT_EQ(first[0], "An interrupted wipe left temporary files or reserves on the volume "
                            "last mounted at " +
                                at +
                                ", which is not mounted now; they are cleaned when it is. This "
                                "is said once: 'voidmark-cli recover' lists what is waiting.");
        if (c.impostor == Impostor::CloneAtItsMountPoint) {
            EXPECT_TRUE(Exists(file)) << "the clone's copy is not the wipe's file";
        } else {
            EXPECT_EQ(ReadValue(reserve), "0") << "given back through the bind mount";
        }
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
        EXPECT_EQ(cleaned.size(), 2u) << Joined(cleaned);
        EXPECT_TRUE(ListFolder(config.Path() + "/state").empty());
    }
}

} // namespace
