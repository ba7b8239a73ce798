// A wipe that is killed, hung up on or cut off from its reader: what it changed on the
// volume (temporary files, the ext4 or xfs reserve) is given back, at once or at the next
// start, and nothing that is not its own is touched; what waits for a volume that is not
// mounted is said once, listed by `recover` and forgotten on request.
#include "CliProcess.h"
#include "TestEnvironment.h"
#include "platform/drives/MountTable.h"
#include "session/CrashJournal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::vector<std::string> TemporaryFiles(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            std::string n = e->d_name;
            if (n.size() == 12 && n.substr(8) == ".TMP") {
                names.push_back(n);
            }
        }
        closedir(dir);
    }
    return names;
}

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

// The reserve a wipe switches off: ext4's reserved clusters, the xfs reserve pool; "" for a
// file system without one.
std::string Reserve(const LoopVolume& volume) {
    const std::string& fs = volume.GetOptions().fileSystem;
    if (fs == "ext4") {
        return ReadValue(ReservedClustersFile(volume));
    }
    if (fs != "xfs") {
        return "";
    }
    struct {
        std::uint64_t blocks, available;
    } pool{};
    const int dir = open(volume.MountPoint().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool read = dir >= 0 && ioctl(dir, _IOR('X', 115, decltype(pool)), &pool) == 0;
    if (dir >= 0) {
        close(dir);
    }
    return read ? std::to_string(pool.blocks) : "unreadable";
}

int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

template <typename Predicate> bool WaitUntil(Predicate done, int seconds = 180) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

TEST(CrashRecovery, NextStartGivesTheReserveBackAndDeletesOnlyTheKilledRunsFiles) {
    struct Case {
        const char* name;
        const char* fileSystem;
        unsigned sizeMiB;
        const char* waitFor; // in the run's output before the kill
        bool plant;          // replace the leftover by another file of its name
        const char* next;    // the command of the next start
    };
    const Case cases[] = {
        {"ext4, killed during a pass", "ext4", 96, "Wipe pass 1 in progress", false, "drives"},
        {"ext4, killed during a check", "ext4", 96, "Checking pass 1 ...", false, "recover"},
        {"ext4, a planted file with the leftover's name", "ext4", 96, "Wipe pass 1 in progress",
         true, "drives"},
        {"xfs, killed during a pass", "xfs", 96, "Wipe pass 1 in progress", false, "recover"},
        // Each subvolume's files carry a device number of their own.
        {"btrfs, killed during a pass", "btrfs", 128, "Wipe pass 1 in progress", false, "recover"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopVolume::Options options;
        options.fileSystem = c.fileSystem;
        options.sizeBytes = std::uint64_t(c.sizeMiB) << 20;
        options.directIo = true;
        MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
        ScopedConfigDir config;
        config.MapDrive('V', volume->MountPoint());
        const std::string before = Reserve(*volume);
        const bool hasReserve = !before.empty();
        if (hasReserve) {
            ASSERT_NE(before, "0");
        }

        // Method 3: a random and a zero pass, both verified, so the files stay through a
        // second pass and check after the first check starts; 4 KB blocks moved one at a time
        // keep it busy long enough (several in flight finish this small volume quickly).
        setenv("VOIDMARK_PLAIN_IO", "1", 1);
        CliProcess process({"wipe-free-space", "V:", "--method", "3", "--buffer-kb", "4", "--yes"});
        unsetenv("VOIDMARK_PLAIN_IO");
        ASSERT_TRUE(WaitUntil([&] {
            return process.OutputSoFar().find(c.waitFor) != std::string::npos &&
                   !TemporaryFiles(volume->MountPoint()).empty();
        })) << process.OutputSoFar();
        kill(process.Pid(), SIGKILL);
        process.Wait();

        // The system's low-space warnings are off while a wipe runs.
        EXPECT_NE(FileContents(config.Path() + "/system.reg").find("DisableLowDiskSpaceBroadcast"),
                  std::string::npos);
        auto left = TemporaryFiles(volume->MountPoint());
        ASSERT_FALSE(left.empty()); // a part, and fill files when it was killed late
        if (hasReserve) {
            EXPECT_EQ(Reserve(*volume), "0"); // what the killed run left
        }
        const std::string leftover = volume->MountPoint() + "/" + left[0];
        if (c.plant) {
            ASSERT_EQ(unlink(leftover.c_str()), 0);
            std::ofstream(leftover) << "somebody's own file";
        }

        CliResult next = CliProcess::Run({c.next});
        EXPECT_EQ(next.exitCode, 0) << next.err;
        // The recover command says what it did; every other command says it before its work.
        const std::string said = std::string(c.next) == "recover" ? next.out : next.err;
        EXPECT_EQ(Reserve(*volume), before);
        if (c.plant) {
            EXPECT_EQ(TemporaryFiles(volume->MountPoint()), std::vector<std::string>{left[0]});
            EXPECT_NE(said.find("Left alone: " + leftover), std::string::npos) << said;
        } else {
            EXPECT_TRUE(TemporaryFiles(volume->MountPoint()).empty());
            EXPECT_NE(said.find("Deleted the temporary file " + leftover), std::string::npos)
                << said;
        }
        EXPECT_EQ(Count(said, "reserve of " + volume->MountPoint()), hasReserve ? 1 : 0) << said;
        EXPECT_EQ(Count(said, "Gave the program's low-disk-space broadcast setting back"), 1)
            << said;
        EXPECT_EQ(FileContents(config.Path() + "/system.reg").find("DisableLowDiskSpaceBroadcast"),
                  std::string::npos);
        // Cleaned once: the start after that has nothing to say.
        EXPECT_EQ(CliProcess::Run({"recover"}).out,
                  "Nothing left behind by an interrupted wipe.\n");
    }
}

TEST(CrashRecovery, HangUpAndAClosedOutputEndTheRunWithNothingLeftBehind) {
    struct Case {
        const char* name;
        bool hangUp; // else the reader of standard output goes away
    };
    for (const Case& c : {Case{"SIGHUP", true}, Case{"| head -1", false}}) {
        SCOPED_TRACE(c.name);
        LoopVolume::Options options;
        options.sizeBytes = 64ull << 20;
        MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
        ScopedConfigDir config;
        config.MapDrive('V', volume->MountPoint());
        const std::string reserve = ReservedClustersFile(*volume);
        const std::string before = ReadValue(reserve);

        int status = -1;
        if (c.hangUp) {
            CliProcess process({"wipe-free-space", "V:", "--method", "6", "--yes"});
            ASSERT_TRUE(WaitUntil([&] { return !TemporaryFiles(volume->MountPoint()).empty(); }));
            kill(process.Pid(), SIGHUP);
            CliResult r = process.Wait();
            EXPECT_EQ(r.exitCode, 130) << r.err;
        } else {
            const std::string command = "'" + CliProcess::BinaryPath() +
                                        "' wipe-free-space V: --method 3 --yes </dev/null "
                                        "2>/dev/null | head -1 >/dev/null";
            status = std::system(command.c_str());
            EXPECT_TRUE(WIFEXITED(status));
        }
        EXPECT_TRUE(TemporaryFiles(volume->MountPoint()).empty());
        EXPECT_EQ(ReadValue(reserve), before);
        EXPECT_EQ(CliProcess::Run({"recover"}).out,
                  "Nothing left behind by an interrupted wipe.\n");
    }
}

TEST(CrashRecovery, WhatWaitsForAVolumeIsSaidOnceListedAndForgottenOnRequest) {
    LoopVolume::Options options;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ScopedConfigDir config;
    const std::string at = volume->MountPoint();
    const std::string file = at + "/0A1B2C3D.TMP";
    std::ofstream(file) << "what a killed wipe left";
    struct stat st {};
    ASSERT_EQ(stat(volume->Device().c_str(), &st), 0);
    const std::string uuid = MountTable::Uuid(volume->Device());
    {
        CrashJournal journal; // the same state dir as the program's: <config dir>/state
        const auto begun = journal.Begin({uuid, st.st_rdev, at});
        ASSERT_TRUE(begun) << begun.error();
        journal.RecordPendingFile("0A1B2C3D.TMP");
    }
    ASSERT_TRUE(volume->Unmount()) << volume->LastError();

    const std::string notice = "on the volume last mounted at " + at + ", which is not mounted";
    EXPECT_EQ(Count(CliProcess::Run({"methods"}).err, notice), 1);
    EXPECT_EQ(Count(CliProcess::Run({"methods"}).err, notice), 0) << "said once";
    CliResult listed = CliProcess::Run({"recover"});
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_EQ(listed.out, "Waiting for the volume last mounted at " + at + " (UUID " + uuid +
                              "), which is not mounted now: the temporary file 0A1B2C3D.TMP of "
                              "an interrupted wipe, cleaned when it is; 'voidmark-cli recover "
                              "--forget " +
                              at + "' drops this record.\n");

    struct Refused {
        std::vector<std::string> arguments;
        int exitCode;
        const char* says;
    };
    for (const Refused& r : {
             Refused{{"recover", "--forget"}, 2, "--forget needs a value"},
             Refused{{"recover", "--forget="}, 2, "--forget needs a mount point or a UUID"},
             Refused{{"recover", "--forget", at + "/elsewhere"},
                     1,
                     "no interrupted wipe waits for a volume last mounted at or with the UUID"},
         }) {
        CliResult result = CliProcess::Run(r.arguments);
        EXPECT_EQ(result.exitCode, r.exitCode) << result.err;
        EXPECT_NE(result.err.find(r.says), std::string::npos) << result.err;
    }
    std::string upperUuid = uuid;
    for (char& ch : upperUuid) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    CliResult forgot = CliProcess::Run({"recover", "--forget", upperUuid});
    EXPECT_EQ(forgot.exitCode, 0) << forgot.err;
    EXPECT_EQ(forgot.out, "Forgot what an interrupted wipe left on the volume last mounted at " +
                              at + " (UUID " + uuid +
                              "): the temporary file 0A1B2C3D.TMP; what is still there is yours "
                              "to delete.\n");
    EXPECT_EQ(CliProcess::Run({"recover"}).out, "Nothing left behind by an interrupted wipe.\n");
    ASSERT_TRUE(volume->Mount()) << volume->LastError();
    EXPECT_TRUE(ListFolder(config.Path() + "/state").empty());
    struct stat kept {};
    EXPECT_EQ(stat(file.c_str(), &kept), 0) << "forgotten, not deleted";
}

namespace {

std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += name + ' ';
    }
    return text;
}

// The text of the first journal in the state folder, "" when there is none.
std::string JournalText(const std::string& state) {
    for (const std::string& name : ListFolder(state)) {
        if (name.size() > 8 && name.substr(name.size() - 8) == ".journal") {
            return FileContents(state + "/" + name);
        }
    }
    return "";
}

bool CopyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    return static_cast<bool>(out.flush());
}

// Starts a wipe of V: and kills it (SIGKILL) once its first pass runs over a file.
void KillAWipe(const LoopVolume& volume) {
    setenv("VOIDMARK_PLAIN_IO", "1", 1);
    CliProcess process({"wipe-free-space", "V:", "--method", "3", "--buffer-kb", "4", "--yes"});
    unsetenv("VOIDMARK_PLAIN_IO");
    ASSERT_TRUE(WaitUntil([&] {
        return process.OutputSoFar().find("Wipe pass 1 in progress") != std::string::npos &&
               !TemporaryFiles(volume.MountPoint()).empty();
    })) << process.OutputSoFar();
    kill(process.Pid(), SIGKILL);
    process.Wait();
}

} // namespace

// No journal, no wipe: a state folder that is full, a symbolic link or another user's gets
// no journal, and then the wipe does not start: nothing is written, the ext4 reserve and
// the low-disk-space warnings stay as they are, and the user is told why and what to do.
TEST(CrashRecovery, AWipeWhoseJournalCannotBeWrittenDoesNotStart) {
    LoopVolume::Options options;
    options.sizeBytes = 64ull << 20;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    const std::string reserve = ReservedClustersFile(*volume);
    const std::string before = ReadValue(reserve);
    ASSERT_NE(before, "0");
    struct Case {
        const char* name;
        std::function<void(const std::string& state)> spoil;
        std::string why;
    };
    const Case cases[] = {
        {"a full state folder",
         [](const std::string& state) {
             ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
             ASSERT_EQ(mount("tmpfs", state.c_str(), "tmpfs", 0, "size=4k,mode=0700"), 0)
                 << strerror(errno);
             std::ofstream fill(state + "/fill");
             fill << std::string(64 * 1024, 'x') << std::flush;
         },
         "No space left on device"},
        {"a symbolic link",
         [](const std::string& state) {
             ASSERT_EQ(mkdir((state + ".real").c_str(), 0700), 0);
             ASSERT_EQ(symlink((state + ".real").c_str(), state.c_str()), 0);
         },
         " is a symbolic link"},
        {"another user's",
         [](const std::string& state) {
             ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
             ASSERT_EQ(chown(state.c_str(), 65534, 65534), 0);
         },
         " belongs to another user (uid 65534)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedConfigDir config;
        config.MapDrive('V', volume->MountPoint());
        const std::string state = config.Path() + "/state";
        c.spoil(state);
        struct statvfs fs {};
        ASSERT_EQ(statvfs(volume->MountPoint().c_str(), &fs), 0);
        const auto freeBefore = fs.f_bfree;

        CliResult r = CliProcess::Run({"wipe-free-space", "V:", "--yes"});
        umount2(state.c_str(), 0); // the full folder's tmpfs, where there is one
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("the wipe was not started because its crash journal cannot be "
                             "written ("),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Make room in the state folder " + state +
                             ", or make it a folder of your own that nobody else may write"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("Wipe pass"), std::string::npos) << r.out;
        EXPECT_TRUE(TemporaryFiles(volume->MountPoint()).empty());
        EXPECT_EQ(ReadValue(reserve), before);
        ASSERT_EQ(statvfs(volume->MountPoint().c_str(), &fs), 0);
        EXPECT_EQ(fs.f_bfree, freeBefore) << "nothing written";
        EXPECT_EQ(FileContents(config.Path() + "/system.reg").find("DisableLowDiskSpaceBroadcast"),
                  std::string::npos);

        // The secure format finds it before STEP 1 destroys anything.
        auto unspoil = [&] {
            rmdir(state.c_str());
            unlink(state.c_str());
            rmdir((state + ".real").c_str());
        };
        unspoil();
        c.spoil(state);
        const std::string kept = volume->MountPoint() + "/kept";
        std::ofstream(kept) << "still here";
        CliResult secure = CliProcess::Run({"secure-format", "V:", "--yes"});
        umount2(state.c_str(), 0);
        EXPECT_EQ(secure.exitCode, 1) << secure.err;
        EXPECT_NE(secure.err.find("the wipe was not started because its crash journal cannot be "
                                  "written ("),
                  std::string::npos)
            << secure.err;
        EXPECT_EQ(secure.out.find("STEP 1"), std::string::npos) << secure.out;
        EXPECT_EQ(FileContents(kept), "still here");
        unlink(kept.c_str());
        unspoil();
    }
}

// kill -9 during a wipe; then the volume is unmounted and another ext4 made with its UUID on
// its very device is mounted at its place: the record waits (the impostor's reserve and
// files untouched); when the real volume comes back, its temporary file is deleted.
TEST(CrashRecovery, AnImpostorWithTheVolumesUuidAtItsDeviceDoesNotSettleTheRecord) {
    LoopVolume::Options options;
    options.sizeBytes = 96ull << 20;
    options.directIo = true;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ScopedConfigDir config;
    config.MapDrive('V', volume->MountPoint());
    const std::string at = volume->MountPoint();
    const std::string reserve = ReservedClustersFile(*volume);
    const std::string uuid = MountTable::Uuid(volume->Device());
    KillAWipe(*volume);
    const std::vector<std::string> left = TemporaryFiles(at);
    ASSERT_FALSE(left.empty());

    ASSERT_TRUE(volume->Unmount()) << volume->LastError();
    ScopedTempDir saved;
    ASSERT_TRUE(CopyFile(volume->ImagePath(), saved.Path() + "/image"));
    ASSERT_EQ(std::system(("LC_ALL=C mkfs.ext4 -q -F -U " + uuid + " " + volume->Device() +
                           " >/dev/null 2>&1")
                              .c_str()),
              0);
    ASSERT_TRUE(volume->Mount()) << volume->LastError();
    ASSERT_EQ(MountTable::Uuid(volume->Device()), uuid);
    std::ofstream(at + "/" + left[0]) << "the impostor's own file";
    ASSERT_EQ(chmod((at + "/" + left[0]).c_str(), 0600), 0);
    std::ofstream(reserve) << "0\n"; // so that a reserve given back would show

    CliResult waiting = CliProcess::Run({"recover"});
    EXPECT_EQ(waiting.exitCode, 0) << waiting.err;
    EXPECT_NE(waiting.out.find("The volume at " + at +
                               " carries the UUID of the volume last "
                               "mounted at " +
                               at + " (UUID " + uuid + ") but is another file system"),
              std::string::npos)
        << waiting.out;
    EXPECT_NE(waiting.out.find("Waiting for the volume last mounted at " + at), std::string::npos)
        << waiting.out;
    EXPECT_EQ(waiting.out.find("Nothing left behind"), std::string::npos) << waiting.out;
    EXPECT_EQ(TemporaryFiles(at), std::vector<std::string>{left[0]});
    EXPECT_EQ(ReadValue(reserve), "0") << "the impostor got the reserve";

    // The real volume returns, at the same device and place.
    ASSERT_TRUE(volume->Unmount()) << volume->LastError();
    ASSERT_TRUE(CopyFile(saved.Path() + "/image", volume->Device()));
    ASSERT_TRUE(volume->Mount()) << volume->LastError();
    CliResult cleaned = CliProcess::Run({"recover"});
    EXPECT_EQ(cleaned.exitCode, 0) << cleaned.err;
    EXPECT_TRUE(TemporaryFiles(at).empty()) << Joined(TemporaryFiles(at)) << cleaned.out;
    EXPECT_NE(cleaned.out.find("Deleted the temporary file " + at + "/" + left[0]),
              std::string::npos)
        << cleaned.out;
    EXPECT_EQ(CliProcess::Run({"recover"}).out, "Nothing left behind by an interrupted wipe.\n");
}

// kill -9 while a full format writes its zeros: the next start names the device, the stage
// and what the volume holds, once; `recover` lists it; a file system mounted from the device
// again settles it.
TEST(CrashRecovery, AFormatThatIsKilledIsNamedAtTheNextStart) {
    LoopVolume::Options options;
    options.sizeBytes = 512ull << 20;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ScopedConfigDir config;
    config.MapDrive('V', volume->MountPoint());
    const std::string at = volume->MountPoint();
    const std::string state = config.Path() + "/state";
    {
        CliProcess process({"format", "V:", "--full", "--yes"});
        const bool zeros = WaitUntil(
            [&] { return JournalText(state).find("\nformat zeros ") != std::string::npos; });
        kill(process.Pid(), SIGKILL);
        process.Wait();
        ASSERT_TRUE(zeros) << "the format never recorded its zeros";
    }
    ASSERT_EQ(MountTable::LoadKernel().FindTarget(at), nullptr) << "unmounted by the format";

    const std::string& device = volume->Device();
    const std::string named = "The format of " + device + " (the drive last mounted at " + at +
                              ") was interrupted while zeros were written over it; the volume "
                              "holds zeros over its first part, its old data after that, and no "
                              "file system. Its old data is only partly destroyed: make a file "
                              "system on it (mkfs.ext4 " +
                              device + "), mount it (mount " + device + " " + at +
                              ") and format it again.";
    EXPECT_EQ(Count(CliProcess::Run({"drives"}).err, named), 1);
    EXPECT_EQ(Count(CliProcess::Run({"drives"}).err, named), 0) << "said once";
    CliResult listed = CliProcess::Run({"recover"});
    EXPECT_EQ(Count(listed.out, named), 1) << listed.out;
    EXPECT_EQ(listed.out.find("Nothing left behind"), std::string::npos) << listed.out;

    // Formatted again by hand and mounted: nothing more to say.
    ASSERT_TRUE(volume->Unmount()) << volume->LastError();
    ASSERT_EQ(
        std::system(("LC_ALL=C mkfs.ext4 -q -F " + volume->Device() + " >/dev/null 2>&1").c_str()),
        0);
    ASSERT_TRUE(volume->Mount()) << volume->LastError();
    EXPECT_EQ(CliProcess::Run({"recover"}).out, "Nothing left behind by an interrupted wipe.\n");
    EXPECT_TRUE(ListFolder(state).empty());
}

// kill -9 while the unmounted stage has the volume away: the run is killed once it says it
// writes through the device (the volume is unmounted then, and stays so while every pass
// goes over the extents; a kill that came too late, after the volume was back, is tried
// again). The next start (any command) or `recover` mounts the volume again where it was,
// deletes the temporary files and gives the xfs reserve back; the file system is clean and
// a file on it keeps its contents.
TEST(CrashRecovery, KilledWhileTheVolumeIsAwayIsMountedAgainAndCleaned) {
    for (const char* next : {"recover", "drives"}) {
        SCOPED_TRACE(next);
        LoopVolume::Options options;
        options.fileSystem = "xfs";
        options.sizeBytes = 300ull << 20;
        options.mountOptions = "nodiscard";
        MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
        ScopedConfigDir config;
        config.MapDrive('V', volume->MountPoint());
        const std::string at = volume->MountPoint();
        const std::string state = config.Path() + "/state";
        const std::string before = Reserve(*volume);
        ASSERT_NE(before, "0");
        // A file that takes all but a few MiB: the files' passes are short, and the 35
        // passes of the device stage keep the volume away long enough to be killed there.
        {
            struct statvfs sv {};
            ASSERT_EQ(statvfs(at.c_str(), &sv), 0);
            const auto keep = std::int64_t(sv.f_bavail * sv.f_frsize) - (8ll << 20);
            const int fd = open((at + "/keep.dat").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(posix_fallocate(fd, 0, keep), 0);
            ASSERT_EQ(pwrite(fd, "kept", 4, 0), 4);
            close(fd);
        }

        bool away = false;
        int attempt = 0;
        for (; attempt < 3 && !away; ++attempt) {
            CliProcess process({"wipe-free-space", "V:", "--method", "6", "--yes"});
            const bool writing = WaitUntil([&] {
                return process.OutputSoFar().find("Writing every pass into") != std::string::npos;
            });
            kill(process.Pid(), SIGKILL);
            const CliResult r = process.Wait();
            ASSERT_TRUE(writing) << "the wipe never wrote through the device\n" << r.out << r.err;
            away = MountTable::LoadKernel().FindTarget(at) == nullptr;
        }
        ASSERT_TRUE(away) << "every kill came after the volume was mounted again";
        std::cout << "[away] killed while away on attempt " << attempt << std::endl;
        EXPECT_NE(JournalText(state).find("\naway "), std::string::npos) << JournalText(state);

        const CliResult cleaned = CliProcess::Run({next});
        EXPECT_EQ(cleaned.exitCode, 0) << cleaned.out << cleaned.err;
        // The recover command says what it did; every other command says it before its work.
        const std::string said = std::string(next) == "recover" ? cleaned.out : cleaned.err;
        EXPECT_NE(said.find("Mounted " + volume->Device() + " again at " + at), std::string::npos)
            << said;
        EXPECT_NE(MountTable::LoadKernel().FindTarget(at), nullptr);
        EXPECT_NE(said.find("Deleted the temporary file "), std::string::npos) << said;
        EXPECT_TRUE(TemporaryFiles(at).empty());
        EXPECT_EQ(Count(said, "reserve of " + at), 1) << said;
        EXPECT_EQ(Reserve(*volume), before);
        std::string kept(4, '\0');
        std::ifstream(at + "/keep.dat").read(kept.data(), 4);
        EXPECT_EQ(kept, "kept");
        EXPECT_EQ(CliProcess::Run({"recover"}).out,
                  "Nothing left behind by an interrupted wipe.\n");
        EXPECT_TRUE(ListFolder(state).empty());
        ASSERT_TRUE(volume->Unmount()) << volume->LastError();
        EXPECT_EQ(std::system(("xfs_repair -n " + volume->Device() + " >/dev/null 2>&1").c_str()),
                  0)
            << "xfs_repair -n found damage";
    }
}
