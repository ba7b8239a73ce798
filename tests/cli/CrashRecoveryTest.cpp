// A wipe that is killed, hung up on or cut off from its reader: what it changed on the
// volume (temporary files, the ext4 reserve) is given back, at once or at the next start,
// and nothing that is not its own is touched.
#include "CliProcess.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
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

std::string ReadFileText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string ReadValue(const std::string& file) {
    std::ifstream in(file);
    std::string value;
    in >> value;
    return value;
}

template <typename Predicate> bool WaitUntil(Predicate done, int seconds = 60) {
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
        const char* waitFor; // in the run's output before the kill
        bool plant;          // replace the leftover by another file of its name
    };
    const Case cases[] = {
        {"killed during a pass", "Wipe pass 1 in progress", false},
        {"killed during a check", "Checking pass 1 ...", false},
        {"a planted file with the leftover's name", "Wipe pass 1 in progress", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopVolume::Options options;
        options.sizeBytes = 96ull << 20;
        options.directIo = true;
        MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
        ScopedConfigDir config;
        config.MapDrive('V', volume->MountPoint());
        const std::string reserve = ReservedClustersFile(*volume);
        const std::string before = ReadValue(reserve);
        ASSERT_NE(before, "");
        ASSERT_NE(before, "0");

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
        EXPECT_NE(ReadFileText(config.Path() + "/system.reg").find("DisableLowDiskSpaceBroadcast"),
                  std::string::npos);
        auto left = TemporaryFiles(volume->MountPoint());
        ASSERT_FALSE(left.empty());         // a part, and fill files when it was killed late
        EXPECT_EQ(ReadValue(reserve), "0"); // what the killed run left
        const std::string leftover = volume->MountPoint() + "/" + left[0];
        if (c.plant) {
            ASSERT_EQ(unlink(leftover.c_str()), 0);
            std::ofstream(leftover) << "somebody's own file";
        }

        CliResult next = CliProcess::Run({"drives"});
        EXPECT_EQ(next.exitCode, 0) << next.err;
        EXPECT_EQ(ReadValue(reserve), before);
        if (c.plant) {
            EXPECT_EQ(TemporaryFiles(volume->MountPoint()), std::vector<std::string>{left[0]});
            EXPECT_NE(next.err.find("Left alone: " + leftover), std::string::npos) << next.err;
        } else {
            EXPECT_TRUE(TemporaryFiles(volume->MountPoint()).empty());
            EXPECT_NE(next.err.find("Deleted the temporary file " + leftover), std::string::npos)
                << next.err;
        }
        EXPECT_NE(next.err.find("reserve of " + volume->MountPoint()), std::string::npos)
            << next.err;
        EXPECT_EQ(ReadFileText(config.Path() + "/system.reg").find("DisableLowDiskSpaceBroadcast"),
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
