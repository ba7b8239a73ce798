// The desktop program as a user starts it: without a display, and without root rights.
#include "ui/ShellFormatDialog.h"

#include "TestEnvironment.h"

#include "platform/volume/ShellFormat.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Outcome {
    int exitCode = -1;
    std::string err;
};

Outcome RunProgram(const std::string& environment) {
    ScopedTempDir dir;
    const std::string errFile = dir.Path() + "/err";
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " +
                                environment + " " VOIDMARK_BINARY_DIR "/voidmark V 2>" + errFile +
                                " </dev/null >/dev/null";
    const int status = std::system(command.c_str());
    Outcome o;
    o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(errFile);
    std::stringstream text;
    text << in.rdbuf();
    o.err = text.str();
    return o;
}

TEST(Program, WithoutADisplayItSaysSoAndFails) {
    // No display named at all, and one named that cannot be reached.
    for (const std::string environment : {"", "DISPLAY=:97"}) {
        SCOPED_TRACE(environment);
        const Outcome o = RunProgram(environment);
        EXPECT_EQ(o.exitCode, 2) << o.err;
        EXPECT_NE(o.err.find("voidmark-cli"), std::string::npos) << o.err;
    }
}

TEST(Program, WithoutRootTheFormatDialogSaysFormattingNeedsAdministratorRights) {
    LoopVolume::Options options;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ScopedConfigDir config;
    config.MapDrive('V', volume->MountPoint());
    // The unprivileged user must reach the map and the mount point.
    const std::string parent = volume->MountPoint().substr(0, volume->MountPoint().rfind('/'));
    ASSERT_EQ(chmod(parent.c_str(), 0755), 0);
    ASSERT_EQ(chmod(config.Path().c_str(), 0755), 0);
    ASSERT_EQ(seteuid(65534), 0);
    LONG result = 0;
    QString status;
    bool startEnabled = true;
    {
        TShellFormatDialog dialog(nullptr, 'V', SHFMT_OPT_FULL, std::nullopt);
        result = dialog.Result();
        status = dialog.txtStatus->text();
        startEnabled = dialog.cmdStart->isEnabled();
    }
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(result, SHFMT_NOFORMAT);
    EXPECT_TRUE(status.contains("needs root privileges")) << status.toStdString();
    EXPECT_FALSE(startEnabled);
}

} // namespace
