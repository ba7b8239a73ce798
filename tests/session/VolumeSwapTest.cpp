// The confirmed volume is the one formatted and wiped: another device mounted at the same
// place between the confirmation and a step is refused, on real loop volumes.
#include "TestEnvironment.h"
#include "platform/drives/VolumeIdentity.h"
#include "session/FormatStep.h"
#include "session/QuestionAsker.h"
#include "session/SecureFormat.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

namespace {

// Keeps only the problems the sequence reports and how it closes; every other view call does
// nothing and StopWanted never asks to stop, so a refusal here can come only from the sequence's
// own check of the volume.
class NullView : public ISecureFormatView {
public:
    std::vector<std::string> problems;
    bool closedWithSuccess = true;
    void AddLogLine(const std::string&) override {}
    void AppendToLastLogLine(const std::string&) override {}
    void ShowProgress(std::int64_t, std::int64_t, const std::string&) override {}
    void ShowNote(const std::string&) override {}
    void ProcessPendingEvents() override {}
    bool StopWanted() override { return false; }
    void ShowProblem(const std::string& text) override { problems.push_back(text); }
    void ShowWipePage(const std::string&, const std::string&) override {}
    void ShowWipeOutcome(const std::string&, bool, const std::string&) override {}
    void ShowClosing(bool success, const std::string&) override { closedWithSuccess = success; }
};

// Answers every I/O and CRC error with abort, so no question can let the run go on.
class NoQuestions : public IQuestionAsker {
public:
    TErrorHandlingDecision AskIOError(const ErrorReport&, bool&) override { return ehAbort; }
    TErrorHandlingDecision AskCRCError(const ErrorReport&, bool&) override { return ehAbort; }
};

// Counts how often the sequence asks for a format and reports success each time; the test expects
// zero calls, because nothing may be formatted on the swapped device.
class CountingFormatStep : public IFormatStep {
public:
    int calls = 0;
    FormatStepResult RunFormatStep(const FormatStepRequest&) override {
        ++calls;
        return 0;
    }
};

} // namespace

TEST(VolumeSwap, AnotherDeviceAtTheConfirmedMountPointIsNeverTouched) {
    MAKE_LOOP_VOLUME_OR_SKIP(confirmed, LoopVolume::Options{});
    MAKE_LOOP_VOLUME_OR_SKIP(other, LoopVolume::Options{});
    ScopedConfigDir config;
    config.MapDrive('S', confirmed->MountPoint());

    // Drive S is resolved while the confirmed loop device is still mounted at its place; the
    // identity kept in this result is what every later check compares against.
    const auto volume = ResolveDriveVolume('S');
    ASSERT_TRUE(volume);
    EXPECT_TRUE(volume->blockDevice);
    EXPECT_TRUE(SameVolumeMounted(*volume));

    // The user confirmed; then the volume is swapped under the same mount point.
    ASSERT_TRUE(confirmed->Unmount()) << confirmed->LastError();
    // mkdir has to succeed, so the mount point directory is gone after Unmount and must be made
    // again before the other device can be mounted there.
    ASSERT_EQ(::mkdir(confirmed->MountPoint().c_str(), 0755), 0);
    ASSERT_EQ(::mount(other->Device().c_str(), confirmed->MountPoint().c_str(), "ext4", 0, nullptr),
              0);
    // If an assertion ends the test early, the destructor detaches the other device; clearing at
    // after the normal unmount keeps it from unmounting a second time.
    struct SwapUndo {
        std::string at;
        ~SwapUndo() {
            if (!at.empty()) {
                ::umount2(at.c_str(), MNT_DETACH);
            }
        }
    } undo{confirmed->MountPoint()};
    // Same path, different device: the identity taken at resolution no longer matches what is
    // mounted.
    EXPECT_FALSE(SameVolumeMounted(*volume));

    NullView view;
    NoQuestions asker;
    CountingFormatStep steps;
    SecureFormat sequence(view, asker, steps);
    // The refusal is expected before any step runs, so the counting step stays at zero and exactly
    // one problem is shown.
    SecureFormatResult result = sequence.Run(*volume, "S:", WipeSettings{});
    EXPECT_EQ(steps.calls, 0);
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.refused); // nothing was changed: the front end says "refused"
    EXPECT_FALSE(view.closedWithSuccess);
    ASSERT_EQ(view.problems.size(), 1u);
    EXPECT_NE(view.problems[0].find("no longer names the volume you confirmed"), std::string::npos);

    // The other device is taken off by hand, and the directory is removed again so that Mount
    // finds the same state it left.
    ASSERT_EQ(::umount(confirmed->MountPoint().c_str()), 0);
    undo.at.clear();
    ::rmdir(confirmed->MountPoint().c_str());
    // Back in its place, it is the confirmed volume again.
    ASSERT_TRUE(confirmed->Mount()) << confirmed->LastError();
    EXPECT_TRUE(SameVolumeMounted(*volume));
}
