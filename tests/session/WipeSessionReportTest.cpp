// What the erasure report of a run that wrote nothing says: none of the free space was
// reached, how much that is (measured even when the eraser never ran), that nothing was
// written and why; and the run leaves no temporary file and no crash journal behind.
#include "TestEnvironment.h"
#include "platform/drives/VolumeIdentity.h"
#include "session/QuestionAsker.h"
#include "session/WipeSession.h"
#include "session/WipeSettings.h"
#include "session/WipeView.h"
#include "wipers/Wipers.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/mount.h>
#include <sys/statvfs.h>

namespace {

class QuietView : public IWipeView {
public:
    bool stop = false;
    void AddLogLine(const std::string&) override {}
    void AppendToLastLogLine(const std::string&) override {}
    void ShowProgress(std::int64_t, std::int64_t, const std::string&) override {}
    void ShowNote(const std::string&) override {}
    void ProcessPendingEvents() override {}
    bool StopWanted() override { return stop; }
};

// Every failure answered Abort, as a closed box answers it.
class AbortingAsker : public IQuestionAsker {
public:
    TErrorHandlingDecision AskIOError(const ErrorReport&, bool&) override { return ehAbort; }
    TErrorHandlingDecision AskCRCError(const ErrorReport&, bool&) override { return ehAbort; }
};

std::int64_t FreeBytes(const std::string& path) {
    struct statvfs sv {};
    return statvfs(path.c_str(), &sv) == 0 ? std::int64_t(sv.f_bavail) * sv.f_frsize : -1;
}

} // namespace

TEST(WipeReport, ARunThatWroteNothingSaysWhatWasNotReachedAndWhy) {
    struct Case {
        const char* name;
        // Sets the run up on the mounted volume (and the view); undone by the test.
        std::function<void(const std::string& mountPoint, QuietView& view)> before;
        WipeOutcome outcome;
        const char* reason;  // in the report
        const char* endedBy; // in the summary's "ended by:" line
    };
    const Case cases[] = {
        {"stopped before it starts", [](const std::string&, QuietView& view) { view.stop = true; },
         WipeOutcome::Interrupted, "stopped", "stopped by the user"},
        {"a read-only volume",
         [](const std::string& mountPoint, QuietView&) {
             ASSERT_EQ(mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
                       0);
         },
         WipeOutcome::Failed, "failure", "Read-only file system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MAKE_LOOP_VOLUME_OR_SKIP(volume, LoopVolume::Options{});
        ScopedConfigDir config;
        config.MapDrive('V', volume->MountPoint());
        QuietView view;
        c.before(volume->MountPoint(), view);
        const std::int64_t free = FreeBytes(volume->MountPoint());
        ASSERT_GT(free, 0);
        const auto target = ResolveDriveVolume('V');
        ASSERT_TRUE(target.has_value());
        auto method = CreateStandardMethod(3);
        WipeSettings settings;
        settings.method = method.get();
        AbortingAsker asker;
        WipeSession session(view, asker);
        const WipeOutcome outcome = session.Run(*target, settings);
        const ErasureReport report = session.Report();
        mount(nullptr, volume->MountPoint().c_str(), nullptr, MS_REMOUNT, nullptr);

        EXPECT_EQ(outcome, c.outcome) << session.FirstFailure();
        // None of the free space was reached, and the report says how much that is.
        EXPECT_GE(report.notReachedBytes, free * 9 / 10);
        EXPECT_LE(report.notReachedBytes, free + (16 << 20));
        EXPECT_EQ(report.notReachedReason, c.reason);
        for (const ErasureReport::Pass& pass : report.passes) {
            EXPECT_EQ(pass.bytesWritten, 0);
            EXPECT_NE(pass.check, "passed");
        }
        const std::string summary = report.Summary();
        EXPECT_NE(summary.find("\n  nothing was written\n"), std::string::npos) << summary;
        EXPECT_NE(summary.find("  not reached: "), std::string::npos) << summary;
        const auto endedBy = summary.find("  ended by: ");
        ASSERT_NE(endedBy, std::string::npos) << summary;
        EXPECT_NE(summary.find(c.endedBy, endedBy), std::string::npos) << summary;
        EXPECT_EQ(report.sanitization, "none");
        EXPECT_TRUE(NoTemporaryFiles(volume->MountPoint()));
        EXPECT_EQ(ListFolder(config.Path() + "/state"), std::vector<std::string>{})
            << "a crash journal was left";
    }
}
