// The built voidmark-helper driven over its pipes as the window drives it, on real loop
// volumes: a whole secure format; the end of its input in the middle of the wipe; a start
// request naming another volume than the one mounted.
#include "TestEnvironment.h"

#include "platform/drives/VolumeIdentity.h"
#include "platform/util/FdLineChannel.h"
#include "session/HelperProtocol.h"
#include "wipers/Wipers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace helper;

namespace {

// The helper with its standard input and output on pipes of ours.
class HelperChild {
public:
    HelperChild() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const char* path = VOIDMARK_BINARY_DIR "/voidmark-helper";
            ::execl(path, path, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toHelper_ = in[1];
        fromHelper_ = out[0];
        channel_ = std::make_unique<FdLineChannel>(fromHelper_, toHelper_, MaxLineToWindow);
    }
    ~HelperChild() {
        CloseInput();
        if (fromHelper_ >= 0) {
            ::close(fromHelper_);
        }
        if (pid_ > 0 && exitCode_ == -2) {
            Wait();
        }
    }

    pid_t Pid() const { return pid_; }
    void Send(const ToHelper& message) { channel_->WriteLine(HelperProtocol::Encode(message)); }
    // The next message; nullopt at the end of its output or after a minute without one.
    std::optional<ToWindow> Next() {
        std::string line;
        if (channel_->ReadLine(line, 60000) != ILineChannel::Read::Line) {
            return std::nullopt;
        }
        auto m = HelperProtocol::DecodeToWindow(line);
        EXPECT_TRUE(m) << line << ": " << (m ? "" : m.error());
        return m ? std::optional<ToWindow>(*m) : std::nullopt;
    }
    // What a window that goes away does: its end of the pipe closes.
    void CloseInput() {
        if (toHelper_ >= 0) {
            ::close(toHelper_);
            toHelper_ = -1;
        }
    }
    int Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exitCode_;
    }

private:
    pid_t pid_ = -1;
    int toHelper_ = -1, fromHelper_ = -1;
    int exitCode_ = -2;
    std::unique_ptr<FdLineChannel> channel_;
};

MethodSpec MethodSpecOf(int standardIndex) {
    const auto method = CreateStandardMethod(static_cast<std::uint8_t>(standardIndex));
    MethodSpec spec;
    spec.name = method->Name;
    for (const auto& pass : method->Passes) {
        spec.passes.push_back(*pass);
    }
    return spec;
}

struct HelperRun {
    std::vector<std::string> kinds; // of the messages, in order
    std::optional<End> end;
    int formats = 0;
    int errors = 0;
    std::string closing;
};

// Answers as a user who formats as asked and ignores nothing; onMessage may act first
// (return false to stop answering, as a window that went away).
HelperRun Drive(HelperChild& helper,
                const std::function<bool(const ToWindow&)>& onMessage = nullptr) {
    HelperRun run;
    bool answering = true;
    while (auto m = helper.Next()) {
        run.kinds.push_back(HelperProtocol::TypeName(*m));
        if (onMessage && answering) {
            answering = onMessage(*m);
        }
        if (const auto* end = std::get_if<End>(&*m)) {
            run.end = *end;
            continue;
        }
        if (std::holds_alternative<ProtocolError>(*m)) {
            ++run.errors;
        }
        if (const auto* c = std::get_if<Closing>(&*m)) {
            run.closing = c->text;
        }
        if (!answering) {
            continue;
        }
        if (const auto* step = std::get_if<FormatStepShown>(&*m)) {
            EXPECT_TRUE(step->inspection.refused.empty()) << step->inspection.refused;
            helper.Send(FormatRun{step->request.full, "", std::nullopt});
        } else if (const auto* done = std::get_if<FormatDone>(&*m)) {
            ++run.formats;
            EXPECT_GE(done->result, 0) << done->errorText;
            helper.Send(FormatStepEnd{true});
        } else if (std::holds_alternative<Question>(*m)) {
            helper.Send(Answer{ehAbort, false});
        } else if (std::holds_alternative<Problem>(*m) || std::holds_alternative<Closing>(*m)) {
            helper.Send(Ack{});
        }
    }
    return run;
}

// The drive-map folders in /tmp of the helper with this pid.
std::vector<std::string> DriveMapFolders(pid_t pid) {
    std::vector<std::string> found;
    const std::string prefix = "voidmark-helper." + std::to_string(pid) + ".";
    for (const std::string& name : ListFolder("/tmp")) {
        if (name.rfind(prefix, 0) == 0) {
            found.push_back(name);
        }
    }
    return found;
}

class HelperProcess : public ::testing::Test {
protected:
    bool Prepare(std::uint64_t sizeBytes = 48ull << 20) {
        LoopVolume::Options options;
        options.sizeBytes = sizeBytes;
        options.label = "SECRETS";
        options.mountOptions = "nodiscard";
        if (auto created = LoopVolume::Create(options)) {
            volume = std::move(*created);
        } else {
            whyNot = created.error();
        }
        if (!volume) {
            return false;
        }
        config.MapDrive('V', volume->MountPoint());
        marker = RandomMarker(4096);
        std::ofstream out(volume->MountPoint() + "/secret.bin");
        for (int k = 0; k < 512; ++k) {
            out.write(marker.data(), static_cast<std::streamsize>(marker.size()));
        }
        out.close();
        volume->Sync();
        identity = ResolveDriveVolume('V');
        return identity.has_value();
    }
    Start StartOf(int method) const {
        Start start;
        start.volume = *identity;
        start.driveText = "SECRETS (V:)";
        start.method = MethodSpecOf(method);
        return start;
    }

    ScopedConfigDir config;
    std::unique_ptr<LoopVolume> volume;
    std::optional<VolumeIdentity> identity;
    std::string marker, whyNot;
};

#define PREPARE_OR_SKIP(...)                                                                       \
    if (!Prepare(__VA_ARGS__)) {                                                                   \
        VOIDMARK_SKIP_OR_FAIL(whyNot.empty() ? "the loop volume has no drive letter" : whyNot);    \
    }

} // namespace

TEST_F(HelperProcess, ASecureFormatOverThePipesLeavesNoSecret) {
    PREPARE_OR_SKIP();
    HelperChild helper;
    helper.Send(StartOf(1)); // one pass of zeros, checked
    const HelperRun run = Drive(helper);
    EXPECT_EQ(helper.Wait(), 0);
    ASSERT_TRUE(run.end) << testing::PrintToString(run.kinds);
    EXPECT_TRUE(run.end->success) << run.end->firstFailure << "\n" << run.closing;
    EXPECT_EQ(run.end->stepsRun, 3);
    EXPECT_EQ(run.end->wipe, EndWipe::Completed);
    EXPECT_EQ(run.formats, 2);
    EXPECT_EQ(run.errors, 0);
    EXPECT_NE(run.end->reportJson.find("\"completed\""), std::string::npos);
    EXPECT_EQ(run.kinds.front(), "hello");
    EXPECT_TRUE(NoTemporaryFiles(volume->MountPoint()));
    // Its private drive map (and the hive the wipe set there) went with it.
    EXPECT_EQ(DriveMapFolders(helper.Pid()), std::vector<std::string>{});
    volume->Sync();
    EXPECT_EQ(CountMarkerWindows(volume->ImagePath(), marker), 0u);
}

// The window goes away (its end of the pipe closes), or the system tells the helper to end
// (SIGTERM, a shutdown): the wipe stops and deletes its files, and its journal ends with it.
TEST_F(HelperProcess, TheEndOfItsInputOrSigtermMidWipeStopsItAndDeletesItsFiles) {
    PREPARE_OR_SKIP(128ull << 20);
    for (const bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "the end of its input");
        identity = ResolveDriveVolume('V'); // the file system the last run's STEP 1 made
        ASSERT_TRUE(identity);
        HelperChild helper;
        helper.Send(StartOf(6)); // the longest method: the wipe is still running when we go
        bool wiping = false;
        const HelperRun run = Drive(helper, [&](const ToWindow& m) {
            if (std::holds_alternative<WipePage>(m)) {
                wiping = true;
            }
            if (wiping && std::holds_alternative<Progress>(m)) {
                if (bySignal) {
                    ::kill(helper.Pid(), SIGTERM);
                } else {
                    helper.CloseInput(); // the window is gone
                }
                return false;
            }
            return true;
        });
        EXPECT_EQ(helper.Wait(), 0);
        ASSERT_TRUE(run.end) << testing::PrintToString(run.kinds);
        EXPECT_FALSE(run.end->success);
        EXPECT_TRUE(run.end->interrupted);
        EXPECT_EQ(run.end->wipe, EndWipe::Interrupted);
        EXPECT_TRUE(NoTemporaryFiles(volume->MountPoint()));
        for (const std::string& name : ListFolder(config.Path() + "/state")) {
            ADD_FAILURE() << "left in the state folder: " << name;
        }
    }
}

// A helper killed outright (SIGKILL: no handler runs) mid-wipe leaves its temporary file
// and its drive map behind; the next helper's start removes both.
TEST_F(HelperProcess, AHelperKilledMidWipeLeavesNothingOnceTheNextOneStarts) {
    PREPARE_OR_SKIP(128ull << 20);
    pid_t killed = 0;
    {
        HelperChild helper;
        killed = helper.Pid();
        helper.Send(StartOf(6));
        bool wiping = false;
        Drive(helper, [&](const ToWindow& m) {
            if (std::holds_alternative<WipePage>(m)) {
                wiping = true;
            }
            if (wiping && std::holds_alternative<Progress>(m) &&
                !NoTemporaryFiles(volume->MountPoint())) {
                EXPECT_EQ(DriveMapFolders(killed).size(), 1u);
                ::kill(helper.Pid(), SIGKILL);
                return false;
            }
            return true;
        });
        EXPECT_EQ(helper.Wait(), -1);
    }
    // What the kill left (the test shows nothing if there was nothing to clean).
    ASSERT_FALSE(NoTemporaryFiles(volume->MountPoint()));
    ASSERT_EQ(DriveMapFolders(killed).size(), 1u);

    HelperChild next;
    Start recover = StartOf(0);
    recover.task = Task::Recover;
    next.Send(recover);
    const HelperRun run = Drive(next);
    EXPECT_EQ(next.Wait(), 0);
    ASSERT_TRUE(run.end) << testing::PrintToString(run.kinds);
    EXPECT_TRUE(run.end->success);
    EXPECT_TRUE(DriveMapFolders(killed).empty());
    EXPECT_TRUE(DriveMapFolders(next.Pid()).empty());
    // Still mounted (the file system STEP 1 made), without the file.
    EXPECT_EQ(ListFolder(volume->MountPoint()), std::vector<std::string>{"lost+found"});
    for (const std::string& name : ListFolder(config.Path() + "/state")) {
        ADD_FAILURE() << "left in the state folder: " << name;
    }
}

TEST_F(HelperProcess, AStartNamingAnotherVolumeIsRefusedWithNothingChanged) {
    PREPARE_OR_SKIP();
    struct Case {
        const char* name;
        std::function<void(VolumeIdentity&)> change;
    };
    const std::vector<Case> cases = {
        {"another disk", [](VolumeIdentity& v) { v.diskSequence += 1000; }},
        {"another file system", [](VolumeIdentity& v) { v.uuid = "00000000-0000-0000-0000-0000"; }},
        {"another device", [](VolumeIdentity& v) { v.device += 1; }},
        {"another place", [](VolumeIdentity& v) { v.mountPoint = "/"; }},
    };
    for (const Case& c : cases) {
        HelperChild helper;
        Start start = StartOf(0);
        c.change(start.volume);
        helper.Send(start);
        const HelperRun run = Drive(helper);
        EXPECT_EQ(helper.Wait(), 0) << c.name;
        ASSERT_TRUE(run.end) << c.name;
        EXPECT_FALSE(run.end->success) << c.name;
        EXPECT_EQ(run.formats, 0) << c.name;
        EXPECT_NE(run.closing.find("no longer names the volume you confirmed"), std::string::npos)
            << c.name << ": " << run.closing;
        EXPECT_EQ(std::count(run.kinds.begin(), run.kinds.end(), "format-step"), 0) << c.name;
    }
    volume->Sync();
    EXPECT_GT(CountMarkerWindows(volume->ImagePath(), marker), 0u);
    EXPECT_EQ(BlkidValue("LABEL", volume->Device()), "SECRETS");
}

// The window asks for the root file system (a hostile or broken window can name any volume):
// the helper's own format step refuses it, also when the window asks to format anyway.
TEST(HelperProcessProtected, TheRootFileSystemIsRefusedByTheHelperItself) {
    if (::geteuid() != 0) {
        VOIDMARK_SKIP_OR_FAIL("needs root: the helper runs as root");
    }
    ScopedConfigDir config;
    config.MapDrive('R', "/");
    const auto root = ResolveDriveVolume('R');
    if (!root) {
        VOIDMARK_SKIP_OR_FAIL("the root file system cannot be read as a volume here");
    }
    HelperChild helper;
    Start start;
    start.volume = *root;
    start.driveText = "File System (R:)";
    start.method = MethodSpecOf(0);
    helper.Send(start);
    std::string refused;
    LONG formatted = 0;
    std::optional<End> end;
    while (auto m = helper.Next()) {
        if (const auto* step = std::get_if<FormatStepShown>(&*m)) {
            refused = step->inspection.refused;
            helper.Send(FormatRun{true, "", std::nullopt}); // asked all the same
        } else if (const auto* done = std::get_if<FormatDone>(&*m)) {
            formatted = done->result;
            helper.Send(FormatStepEnd{true});
        } else if (std::holds_alternative<Problem>(*m) || std::holds_alternative<Closing>(*m)) {
            helper.Send(Ack{});
        } else if (const auto* e = std::get_if<End>(&*m)) {
            end = *e;
        }
    }
    EXPECT_EQ(helper.Wait(), 0);
    EXPECT_FALSE(refused.empty());
    EXPECT_EQ(formatted, SHFMT_NOFORMAT);
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->success);
    EXPECT_TRUE(end->refused);
    EXPECT_EQ(end->stepsRun, 1);
}
