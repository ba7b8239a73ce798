// STEP 1 and STEP 3 on the terminal, on a loop volume: what the step says when a stop
// signal ends the zeros of a full format.
#include "app/cli/TerminalFormatStep.h"
#include "app/cli/Console.h"

#include "FaultSystemCalls.h"
#include "TestEnvironment.h"

#include "platform/drives/VolumeIdentity.h"
#include "platform/volume/ShellFormat.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Ctrl-C while the zeros are written: the step says the format was stopped and what the
// drive holds now, not that it failed for no reason.
TEST(TerminalFormatStep, AStopDuringTheZerosSaysTheFormatWasStopped) {
    LoopVolume::Options options;
    options.sizeBytes = 24ull << 20;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ScopedConfigDir config;
    config.MapDrive('D', volume->MountPoint());
    const auto identity = ResolveDriveVolume('D');
    ASSERT_TRUE(identity);

    InstallStopSignalHandlers();
    ResetStopSignal();
    FaultSystemCalls calls;
    calls.onWrite = [](int n, int, const void*, size_t) -> std::optional<ssize_t> {
        if (n == 2) {
            std::raise(SIGINT);
        }
        return std::nullopt;
    };
    FormatStepRequest request;
    request.volume = *identity;
    request.full = true;
    request.step = "STEP 1:";
    request.advice = "A full format of drive D: must first be performed.";
    LONG result = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        ScopedSystemCalls seam(calls);
        TerminalFormatStep step("", std::nullopt);
        const FormatStepResult ran = step.RunFormatStep(request);
        result = ran ? *ran : ran.error().code;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    ResetStopSignal();
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(signal, SIG_DFL);
    }

    EXPECT_EQ(result, SHFMT_CANCEL);
    EXPECT_NE(err.find("voidmark-cli: full format stopped after writing zeros over "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("(the rest still holds its old data); an empty ext4 file system was made "
                       "and mounted at " +
                       volume->MountPoint() + " so the drive stays usable\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("failed"), std::string::npos) << err;
}

} // namespace
