// The desktop program as a user starts it: without a display, without root rights, with
// something an interrupted wipe left behind and a drive on the command line; and as it ends
// when it is told to or loses its display in the middle of a wipe.
#include "app/voidmark/DesktopProgram.h"
#include "ui/ShellFormatDialog.h"

#include "DialogDriver.h"
#include "TestEnvironment.h"

#include "platform/drives/VolumeIdentity.h"
#include "platform/util/ProgramFolders.h"
#include "platform/volume/ShellFormat.h"
#include "session/CrashJournal.h"
#include "session/FormatReadiness.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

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
    config.MapDrive('C', "/");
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
    // What the confirmation says before anything is destroyed: a plain user is told that
    // formatting asks for authentication; the root file system is refused all the same.
    const FormatReadiness plain = FormatReadiness::Check('V', ResolveDriveVolume('V'));
    const FormatReadiness root = FormatReadiness::Check('C', ResolveDriveVolume('C'));
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(plain.kind, FormatReadiness::Kind::NeedsAuthentication);
    EXPECT_EQ(plain.text, "Formatting will ask for administrator authentication.");
    EXPECT_EQ(root.kind, FormatReadiness::Kind::Refused) << root.text;
    EXPECT_NE(root.text.find("root file system"), std::string::npos) << root.text;
    EXPECT_EQ(result, SHFMT_NOFORMAT);
    EXPECT_TRUE(status.contains("needs root privileges")) << status.toStdString();
    EXPECT_FALSE(startEnabled);
}

std::vector<std::string> Journals() {
    std::vector<std::string> found;
    for (const std::string& name : ListFolder(StateDir())) {
        if (name.ends_with(".journal")) {
            found.push_back(name);
        }
    }
    return found;
}

// Before the fix the command line ran inside the notice's message loop and the program
// never ended: the notice comes first, the run after it, and /Q ends the program with its
// settings saved.
TEST(Program, TheLeftoverNoticeComesBeforeTheCommandLineRunAndTheProgramEnds) {
    ScopedConfigDir config;
    ScopedTempDir folder;
    config.MapDrive('V', folder.Path());
    // What a wipe that was killed left, on a volume that is not mounted now.
    JournalRecord record;
    record.volume.device = 0xFFFF;
    record.volume.mountPoint = "/nonexistent/volume";
    record.files.push_back({"0000ABCD.TMP", 42, 0});
    std::filesystem::create_directories(StateDir());
    std::ofstream(StateDir() + "/run-1-00000000.journal") << CrashJournal::Serialize(record);

    DialogDriver driver;
    QString notice, confirmation;
    driver
        .OnDialog([&](QWidget* d) {
            notice = DialogDriver::MessageText(d);
            DialogDriver::ClickMessageBox(d, QMessageBox::Ok);
        })
        .OnDialog([&](QWidget* d) {
            confirmation = DialogDriver::MessageText(d);
            DialogDriver::ClickMessageBox(d, QMessageBox::Cancel);
        });
    // A program that never ends is ended here, and told apart by its result.
    QTimer::singleShot(90000, [] { QApplication::exit(99); });
    const int result = DesktopProgram::Run({"V", "/M0", "/Q"});

    EXPECT_EQ(result, 0) << "the program did not end after the run";
    EXPECT_TRUE(driver.Done()) << driver.Seen().join("\n").toStdString();
    EXPECT_TRUE(driver.Unexpected().isEmpty()) << driver.Unexpected().join("\n").toStdString();
    EXPECT_TRUE(notice.contains("/nonexistent/volume")) << notice.toStdString();
    EXPECT_TRUE(confirmation.startsWith("WARNING:")) << confirmation.toStdString();
    EXPECT_NE(FileContents(config.Path() + "/user.reg").find("WipeMethodIndex"), std::string::npos)
        << "the settings were not saved";
}

// A child process with the environment given on top of this one's; its output in a file.
class Child {
public:
    Child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
          const std::string& logPath) {
        std::vector<std::string> env = environment;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('=') + 1);
            if (std::none_of(environment.begin(), environment.end(),
                             [&](const std::string& set) { return set.rfind(name, 0) == 0; })) {
                env.push_back(entry);
            }
        }
        std::vector<char*> argv, envp;
        for (const auto& a : arguments) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        for (const auto& e : env) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t Pid() const { return pid_; }
    // The wait status once it ended within the time, else nullopt.
    std::optional<int> Wait(std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
};

bool HasTemporaryFile(const std::string& folder) {
    for (const auto& n : ListFolder(folder)) {
        if (n.size() == 12 && n.ends_with(".TMP")) {
            return true;
        }
    }
    return false;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The end of the program in the middle of a wipe: a stop signal stops the wipe as a
// confirmed Stop does and the program ends as after the run; a display that goes away (an
// X server killed) makes the toolkit end the process at once, and the wipe's files are
// deleted on the way out. No temporary file and no journal are left in either case.
TEST(Program, AStopSignalOrALostDisplayEndsTheWipeAndDeletesItsFiles) {
    struct Case {
        const char* name;
        int signal; // 0: the X server is killed instead
    };
    const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"the X display goes away", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopVolume::Options options;
        options.sizeBytes = 48ull << 20;
        MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
        ScopedConfigDir config;
        ScopedTempDir logs;
        config.MapDrive('V', volume->MountPoint());

        std::vector<std::string> environment = {"QT_QPA_PLATFORM=offscreen"};
        std::optional<Child> display;
        if (c.signal == 0) {
            // A display number nobody uses; the server's socket shows it is ready.
            int number = 40 + static_cast<int>(::getpid() % 200);
            while (::access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) == 0 ||
                   ::access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0) {
                ++number;
            }
            const std::string name = ":" + std::to_string(number);
            if (::access("/usr/bin/Xvfb", X_OK) != 0) {
                VOIDMARK_SKIP_OR_FAIL("Xvfb is not installed");
            }
            display.emplace(
                std::vector<std::string>{"/usr/bin/Xvfb", name, "-nolisten", "tcp", "-noreset"},
                std::vector<std::string>{}, logs.Path() + "/xvfb.log");
            ASSERT_TRUE(WaitFor(
                [&] {
                    return ::access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) ==
                           0;
                },
                std::chrono::seconds(20)))
                << FileContents(logs.Path() + "/xvfb.log");
            environment = {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + name};
        }
        // Method 6 (35 passes): the wipe runs long enough to be ended part way.
        Child program({PROGRAM_PROBE, "V", "/M5"}, environment, logs.Path() + "/program.log");
        ASSERT_GT(program.Pid(), 0);
        ASSERT_TRUE(WaitFor([&] { return HasTemporaryFile(volume->MountPoint()); },
                            std::chrono::seconds(120)))
            << "the wipe never started\n"
            << FileContents(logs.Path() + "/program.log");
        if (c.signal != 0) {
            ::kill(program.Pid(), c.signal);
        } else {
            ::kill(display->Pid(), SIGKILL);
        }
        const std::optional<int> status = program.Wait(std::chrono::seconds(120));
        const std::string log = FileContents(logs.Path() + "/program.log");
        ASSERT_TRUE(status) << "the program did not end\n" << log;
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << log;
        if (c.signal != 0) {
            // The run ended as after Stop and the window closed: settings saved, code 0.
            EXPECT_EQ(WEXITSTATUS(*status), 0) << log;
            EXPECT_NE(log.find("status: Wiping interrupted by user."), std::string::npos) << log;
            EXPECT_NE(FileContents(config.Path() + "/user.reg").find("WipeMethodIndex"),
                      std::string::npos);
        } else {
            // The toolkit's own end of the process.
            EXPECT_NE(log.find("connection broke"), std::string::npos) << log;
            EXPECT_EQ(log.find("program_probe: the program ended"), std::string::npos) << log;
        }
        EXPECT_FALSE(HasTemporaryFile(volume->MountPoint())) << log;
        EXPECT_TRUE(Journals().empty()) << log;
    }
}

} // namespace
