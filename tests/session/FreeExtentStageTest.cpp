// The unmounted stage of a free-space wipe, on real volumes: a volume filled to its last
// block with a secret, the secret deleted and also written into every free extent of the
// file system's own map, is wiped by a session to the last byte (ext2, ext3, ext4, xfs),
// fsck finds it clean and the files on it keep their contents. Where the volume may not be
// unmounted (another process uses it, the user asked to keep it mounted) nothing is
// unmounted and the bytes left are named with the reason; a run killed while the volume is
// away leaves a journal from which the next start mounts it again and cleans up.
#include "TestEnvironment.h"
#include "platform/drives/MountTable.h"
#include "platform/drives/VolumeIdentity.h"
#include "platform/util/UniqueFd.h"
#include "platform/volume/FreeSpaceMap.h"
#include "session/LeftoverRecovery.h"
#include "session/QuestionAsker.h"
#include "session/WipeSession.h"
#include "session/WipeSettings.h"
#include "session/WipeView.h"
#include "wipers/Wipers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class LogView : public IWipeView {
public:
    std::vector<std::string> lines;
    std::vector<std::string> notes;
    // Called with each log line and each note (a test may act at a given point of the run).
    std::function<void(const std::string&)> onLine;
    std::function<void(const std::string&)> onNote;

    void AddLogLine(const std::string& line) override {
        lines.push_back(line);
        if (onLine) {
            onLine(line);
        }
    }
    void AppendToLastLogLine(const std::string&) override {}
    void ShowProgress(std::int64_t, std::int64_t, const std::string&) override {}
    void ShowNote(const std::string& text) override {
        notes.push_back(text);
        if (onNote) {
            onNote(text);
        }
    }
    void ProcessPendingEvents() override {}
    bool StopWanted() override { return stop; }
    bool stop = false;
};

class NoQuestions : public IQuestionAsker {
public:
    int asked = 0;
    TErrorHandlingDecision AskIOError(const ErrorReport&, bool&) override {
        ++asked;
        return ehAbort;
    }
    TErrorHandlingDecision AskCRCError(const ErrorReport&, bool&) override {
        ++asked;
        return ehAbort;
    }
};

// Files that must keep their contents: the device writes may never touch a used block.
std::map<std::string, std::string> WriteLiveFiles(const std::string& mountPoint) {
    std::map<std::string, std::string> files;
    const std::size_t sizes[] = {5, 37 * 1024 + 11, 3 << 20};
    int n = 0;
    for (const std::size_t size : sizes) {
        const std::string path = mountPoint + "/live" + std::to_string(n++) + ".dat";
        files[path] = RandomMarker(size);
        std::ofstream(path, std::ios::binary) << files[path];
    }
    return files;
}

bool FsckClean(const LoopVolume& volume) {
    const std::string fs = volume.GetOptions().fileSystem;
    const std::string command =
        (fs == "xfs" ? "xfs_repair -n " : "e2fsck -fn ") + volume.Device() + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

struct WipeRun {
    WipeOutcome outcome = WipeOutcome::Failed;
    std::string firstFailure;
    std::string notReached;
    std::int64_t notReachedBytes = 0;
    ErasureReport report;
    std::vector<std::string> lines;
    int questions = 0;
};

WipeRun Wipe(char letter, int methodIndex, bool stayMounted = false) {
    WipeRun run;
    const auto volume = ResolveDriveVolume(letter);
    EXPECT_TRUE(volume.has_value());
    if (!volume) {
        return run;
    }
    auto method = CreateStandardMethod(static_cast<std::uint8_t>(methodIndex));
    WipeSettings settings;
    settings.method = method.get();
    settings.stayMounted = stayMounted;
    LogView view;
    NoQuestions asker;
    WipeSession session(view, asker);
    run.outcome = session.Run(*volume, settings);
    run.firstFailure = session.FirstFailure();
    run.notReached = session.NotReached();
    run.notReachedBytes = session.NotReachedBytes();
    run.report = session.Report();
    run.lines = view.lines;
    run.lines.insert(run.lines.end(), view.notes.begin(), view.notes.end());
    run.questions = asker.asked;
    return run;
}

struct StageCase {
    const char* name;
    const char* fileSystem;
    std::uint64_t sizeMiB;
    int method;
};

class UnmountedStage : public ::testing::TestWithParam<StageCase> {};

TEST_P(UnmountedStage, NothingOfAFullFillSurvivesAndTheVolumeIsIntact) {
    const StageCase& c = GetParam();
    LoopVolume::Options options;
    options.fileSystem = c.fileSystem;
    options.sizeBytes = c.sizeMiB << 20;
    options.mountOptions = "nodiscard";
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ScopedConfigDir config;
    config.MapDrive('V', volume->MountPoint());

    const auto live = WriteLiveFiles(volume->MountPoint());
    const std::string marker = RandomMarker(4096);
    FillWithSecretAndDelete(*volume, marker);
    PlantInEveryFreeExtent(*volume, marker);
    volume->Sync();
    const std::uint64_t before = CountMarkerWindows(volume->ImagePath(), marker);
    ASSERT_GT(before, 0u);

    const WipeRun run = Wipe('V', c.method);
    ASSERT_TRUE(volume->Unmount());
    const std::uint64_t after = CountMarkerWindows(volume->ImagePath(), marker);
    std::cout << "[stage] " << c.name << ": outcome " << WipeSession::OutcomeText(run.outcome)
              << ", through device " << run.report.throughDevice.bytes << " bytes, away "
              << run.report.throughDevice.awaySeconds << " s, marker windows before " << before
              << ", after " << after << (run.firstFailure.empty() ? "" : ", ") << run.firstFailure
              << std::endl;
    EXPECT_EQ(run.outcome, WipeOutcome::Completed) << run.firstFailure;
    EXPECT_EQ(run.notReachedBytes, 0);
    EXPECT_EQ(run.questions, 0);
    EXPECT_EQ(after, 0u) << "chunks of the secret left on the device";
    if (std::string(c.fileSystem) == "xfs") {
        // xfs always keeps free blocks from every file: they were reached through the device.
        EXPECT_GT(run.report.throughDevice.bytes, 0);
        EXPECT_EQ(run.report.throughDevice.device, volume->Device());
        // The report keeps what went to the files and what went through the device apart.
        for (const ErasureReport::Pass& pass : run.report.passes) {
            EXPECT_EQ(pass.deviceBytesWritten, run.report.throughDevice.bytes);
            EXPECT_GE(double(pass.bytesWritten), 0.97 * double(run.report.freeSpaceBytes));
            if (pass.verified) {
                EXPECT_EQ(pass.deviceBytesRead, run.report.throughDevice.bytes);
            }
        }
    }
    EXPECT_TRUE(FsckClean(*volume));
    ASSERT_TRUE(volume->Mount());
    EXPECT_TRUE(NoTemporaryFiles(volume->MountPoint()));
    for (const auto& [path, contents] : live) {
        EXPECT_TRUE(FileContents(path) == contents) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, UnmountedStage,
                         ::testing::Values(StageCase{"ext2", "ext2", 64, 0},
                                           StageCase{"ext3", "ext3", 64, 0},
                                           StageCase{"ext4", "ext4", 64, 1},
                                           StageCase{"xfs", "xfs", 300, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// A volume that may not be unmounted stays mounted; what the files could not reach is named
// with the reason, and the wipe does not count as complete.
class StaysMounted : public ::testing::Test {
protected:
    void SetUp() override {
        LoopVolume::Options options;
        options.fileSystem = "xfs";
        options.sizeBytes = 300ull << 20;
        options.mountOptions = "nodiscard";
        if (auto created = LoopVolume::Create(options)) {
            volume_ = std::move(*created);
        } else {
            whyNot_ = created.error();
        }
        if (volume_) {
            config_.MapDrive('V', volume_->MountPoint());
        }
    }
    bool StillMounted() const {
        return MountTable::LoadKernel().FindTarget(volume_->MountPoint()) != nullptr;
    }
    ScopedConfigDir config_;
    std::unique_ptr<LoopVolume> volume_;
    std::string whyNot_;
};

TEST_F(StaysMounted, BusyVolumeNamesItsHolder) {
    if (!volume_) {
        VOIDMARK_SKIP_OR_FAIL(whyNot_);
        return;
    }
    // Another process works in the volume.
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        if (::chdir(volume_->MountPoint().c_str()) == 0) {
            ::execlp("sleep", "sleep", "120", static_cast<char*>(nullptr));
        }
        ::_exit(127);
    }
    // Until it is in the folder.
    for (int i = 0; i < 100; ++i) {
        if (fs::read_symlink("/proc/" + std::to_string(holder) + "/cwd") == volume_->MountPoint() &&
            FileContents("/proc/" + std::to_string(holder) + "/comm") == "sleep\n") {
            break;
        }
        ::usleep(20000);
    }
    const WipeRun run = Wipe('V', 0);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(run.outcome, WipeOutcome::Failed);
    EXPECT_GT(run.notReachedBytes, 0);
    EXPECT_NE(run.notReached.find("(busy)"), std::string::npos) << run.notReached;
    EXPECT_NE(run.firstFailure.find(std::to_string(holder) + " (sleep)"), std::string::npos)
        << run.firstFailure;
    EXPECT_EQ(run.report.notReachedReason, "busy");
    EXPECT_TRUE(run.report.throughDevice.device.empty());
    EXPECT_TRUE(StillMounted());
    EXPECT_TRUE(NoTemporaryFiles(volume_->MountPoint()));
}

TEST_F(StaysMounted, KeptMountedWhenAsked) {
    if (!volume_) {
        VOIDMARK_SKIP_OR_FAIL(whyNot_);
        return;
    }
    const WipeRun run = Wipe('V', 0, true);
    EXPECT_EQ(run.outcome, WipeOutcome::Failed);
    EXPECT_GT(run.notReachedBytes, 0);
    EXPECT_EQ(run.report.notReachedReason, "kept mounted");
    EXPECT_NE(run.firstFailure.find("kept mounted"), std::string::npos) << run.firstFailure;
    EXPECT_TRUE(StillMounted());
    EXPECT_TRUE(NoTemporaryFiles(volume_->MountPoint()));
}

// A stop while the device is written: the volume is mounted again, the files are deleted and
// nothing is left for the next start.
TEST_F(StaysMounted, AStopDuringTheDeviceWritesMountsTheVolumeAgain) {
    if (!volume_) {
        VOIDMARK_SKIP_OR_FAIL(whyNot_);
        return;
    }
    const auto volume = ResolveDriveVolume('V');
    ASSERT_TRUE(volume.has_value());
    auto method = CreateStandardMethod(3);
    WipeSettings settings;
    settings.method = method.get();
    LogView view;
    view.onLine = [&](const std::string& line) {
        if (line.rfind("Writing every pass into", 0) == 0) {
            view.stop = true;
        }
    };
    NoQuestions asker;
    WipeSession session(view, asker);
    EXPECT_EQ(session.Run(*volume, settings), WipeOutcome::Interrupted) << session.FirstFailure();
    EXPECT_TRUE(StillMounted());
    EXPECT_TRUE(SameVolumeMounted(*volume));
    EXPECT_TRUE(NoTemporaryFiles(volume_->MountPoint()));
    EXPECT_EQ(asker.asked, 0);
    EXPECT_TRUE(LeftoverRecovery::Run(LeftoverRecovery::Mode::OnDemand).empty());
}

// The unmount is on disk in the crash journal before it happens: where the journal cannot
// record it (its folder filled up during the run), the volume stays mounted and the bytes
// only the device reaches are named as not reached.
TEST_F(StaysMounted, AnUnmountTheJournalCannotRecordDoesNotHappen) {
    if (!volume_) {
        VOIDMARK_SKIP_OR_FAIL(whyNot_);
        return;
    }
    const std::string state = config_.Path() + "/state";
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(::mount("tmpfs", state.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0)
        << std::strerror(errno);
    const auto volume = ResolveDriveVolume('V');
    ASSERT_TRUE(volume.has_value());
    auto method = CreateStandardMethod(0);
    WipeSettings settings;
    settings.method = method.get();
    LogView view;
    bool filled = false;
    view.onNote = [&](const std::string& note) {
        if (note.rfind("The files could not reach", 0) == 0) {
            // The journal's folder fills up just before the unmount would be recorded.
            std::ofstream fill(state + "/fill", std::ios::binary);
            fill << std::string(256 * 1024, 'x') << std::flush;
            filled = true;
        }
    };
    NoQuestions asker;
    WipeOutcome outcome = WipeOutcome::Completed;
    std::string firstFailure;
    std::string notReached;
    ErasureReport report;
    {
        WipeSession session(view, asker);
        outcome = session.Run(*volume, settings);
        firstFailure = session.FirstFailure();
        notReached = session.NotReached();
        report = session.Report();
    }
    ::umount2(state.c_str(), 0);
    ASSERT_TRUE(filled) << "the files reached every free block; nothing was left to the device";
    EXPECT_EQ(outcome, WipeOutcome::Failed);
    EXPECT_NE(firstFailure.find("the crash journal could not be written"), std::string::npos)
        << firstFailure;
    EXPECT_NE(notReached.find("the crash journal could not record the unmount"), std::string::npos)
        << notReached;
    EXPECT_NE(report.notReachedReason.find("failure"), std::string::npos)
        << report.notReachedReason;
    EXPECT_GT(report.notReachedBytes, 0);
    EXPECT_TRUE(report.throughDevice.device.empty());
    for (const std::string& line : view.lines) {
        EXPECT_EQ(line.rfind("Unmounting ", 0), std::string::npos) << line;
    }
    EXPECT_TRUE(StillMounted());
    EXPECT_TRUE(SameVolumeMounted(*volume));
    EXPECT_TRUE(NoTemporaryFiles(volume_->MountPoint()));
}

// kill -9 while the volume is unmounted: the next start mounts it again where it was,
// deletes the temporary files and gives the reserve back.
TEST_F(StaysMounted, KilledWhileAwayIsMountedAgainByTheNextStart) {
    if (!volume_) {
        VOIDMARK_SKIP_OR_FAIL(whyNot_);
        return;
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        const auto volume = ResolveDriveVolume('V');
        auto method = CreateStandardMethod(0);
        WipeSettings settings;
        settings.method = method.get();
        LogView view;
        view.onLine = [&](const std::string& line) {
            if (line.rfind("Writing every pass into", 0) == 0) {
                // The volume is unmounted and the device claimed: the parent kills us here.
                (void)!::write(ready[1], "x", 1);
                for (;;) {
                    ::pause();
                }
            }
        };
        NoQuestions asker;
        WipeSession session(view, asker);
        if (volume) {
            session.Run(*volume, settings);
        }
        ::_exit(3);
    }
    ::close(ready[1]);
    char got = 0;
    const bool reached = ::read(ready[0], &got, 1) == 1;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(reached) << "the wipe never reached the unmounted stage";
    EXPECT_FALSE(StillMounted());

    const std::vector<std::string> lines = LeftoverRecovery::Run(LeftoverRecovery::Mode::AtStart);
    std::string all;
    for (const std::string& line : lines) {
        all += line + "\n";
    }
    EXPECT_TRUE(StillMounted()) << all;
    EXPECT_NE(all.find("Mounted " + volume_->Device() + " again at " + volume_->MountPoint()),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("Deleted the temporary file"), std::string::npos) << all;
    EXPECT_NE(all.find("Gave the xfs reserve"), std::string::npos) << all;
    EXPECT_TRUE(NoTemporaryFiles(volume_->MountPoint()));
    // Nothing is left for a later start.
    EXPECT_TRUE(LeftoverRecovery::Run(LeftoverRecovery::Mode::OnDemand).empty());
    ASSERT_TRUE(volume_->Unmount());
    EXPECT_TRUE(FsckClean(*volume_));
}

} // namespace
