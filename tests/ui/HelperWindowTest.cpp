// The window as a plain user (nobody) and the helper as root, started through sudo as the
// launcher (the real program asks pkexec): a whole secure format through the real dialogs,
// and a window that is closed, killed or loses its display in the middle of the wipe.
#include "ui/ShExDriveComboBox.h"
#include "ui/mainform.h"

#include "DialogDriver.h"
#include "ExecGate.h"
#include "TestEnvironment.h"

#include "platform/volume/ExternalCommand.h"
#include "session/SessionTexts.h"

#include <QLabel>
#include <QMessageBox>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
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

namespace {

constexpr uid_t Nobody = 65534;
const char* const Helper = VOIDMARK_BINARY_DIR "/voidmark-helper";

void GiveToNobody(const std::string& path) {
    std::error_code ec;
    ::chown(path.c_str(), Nobody, Nobody);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) {
        ::lchown(entry.path().c_str(), Nobody, Nobody);
    }
}

// Removes the files in folder named prefix + pid (+ suffix) whose test process is gone (a
// test that was killed leaves them).
void RemoveStale(const std::string& folder, const std::string& prefix) {
    for (const std::string& name : ListFolder(folder)) {
        if (name.rfind(prefix, 0) != 0) {
            continue;
        }
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            ::unlink((folder + "/" + name).c_str());
        }
    }
}

// Lets nobody run the built helper as root through sudo, for the length of the test.
class SudoRule {
public:
    tl::expected<void, std::string> Install() {
        RemoveStale("/etc/sudoers.d", "voidmark-test-");
        if (::access("/usr/bin/sudo", X_OK) != 0 || ::access("/etc/sudoers.d", W_OK) != 0) {
            return tl::unexpected<std::string>("sudo is not installed (Debian package \"sudo\")");
        }
        path_ = "/etc/sudoers.d/voidmark-test-" + std::to_string(::getpid());
        std::ofstream(path_) << "nobody ALL=(root) NOPASSWD: " << Helper << "\n";
        ::chmod(path_.c_str(), 0440);
        if (std::system(("visudo -cqf " + path_ + " >/dev/null 2>&1").c_str()) != 0) {
            return tl::unexpected<std::string>("sudo does not take the test's rule");
        }
        return {};
    }
    ~SudoRule() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }

private:
    std::string path_;
};

// The probe as nobody, its output in a file.
class WindowProcess {
public:
    WindowProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& env,
                  const std::string& logPath) {
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups", "--"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> args, envp;
        for (auto& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        std::vector<std::string> environment = env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.rfind("PATH=", 0) == 0 || entry.rfind("LANG=", 0) == 0) {
                environment.push_back(entry);
            }
        }
        for (auto& e : environment) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~WindowProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t Pid() const { return pid_; }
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

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool HasTemporaryFile(const std::string& folder) {
    return !NoTemporaryFiles(folder);
}

// The journals of root's wipes (the helper's) that name the mount point.
bool JournalNames(const std::string& mountPoint) {
    for (const std::string& name : ListFolder("/var/lib/quorvane")) {
        if (FileContents("/var/lib/quorvane/" + name).find(mountPoint) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class HelperWindow : public ::testing::Test {
protected:
    // sudoRule: the helper is started through sudo (else through pkexec).
    tl::expected<void, std::string> Prepare(bool sudoRule = true) {
        if (::geteuid() != 0) {
            return tl::unexpected<std::string>("needs root to run the window as another user");
        }
        if (sudoRule) {
            if (auto installed = sudo.Install(); !installed) {
                return installed;
            }
        }
        LoopVolume::Options options;
        options.sizeBytes = 48ull << 20;
        options.label = "SECRETS";
        options.mountOptions = "nodiscard";
        auto created = LoopVolume::Create(options);
        if (!created) {
            return tl::unexpected(created.error());
        }
        volume = std::move(*created);
        // The window (nobody) must reach the mount point to read the volume's identity.
        ::chmod(std::filesystem::path(volume->MountPoint()).parent_path().c_str(), 0755);
        marker = RandomMarker(4096);
        std::ofstream out(volume->MountPoint() + "/secret.bin");
        for (int k = 0; k < 512; ++k) {
            out.write(marker.data(), static_cast<std::streamsize>(marker.size()));
        }
        out.close();
        volume->Sync();
        config.MapDrive('V', volume->MountPoint());
        GiveToNobody(config.Path());
        GiveToNobody(home.Path());
        return {};
    }
    std::vector<std::string> Environment() const {
        return {"QT_QPA_PLATFORM=offscreen", "QUORVANE_CONFIG_DIR=" + config.Path(),
                "HOME=" + home.Path(), "VOIDMARK_HELPER_LAUNCHER=/usr/bin/sudo -n",
                std::string("VOIDMARK_HELPER=") + Helper};
    }
    std::string LogPath() const { return logs.Path() + "/window.log"; }

    SudoRule sudo;
    std::unique_ptr<LoopVolume> volume;
    ScopedConfigDir config;
    ScopedTempDir home, logs;
    std::string marker;
};

#define PREPARE_OR_SKIP(...)                                                                       \
    if (auto prepared = Prepare(__VA_ARGS__); !prepared) {                                         \
        VOIDMARK_SKIP_OR_FAIL(prepared.error());                                                   \
    }

} // namespace

TEST_F(HelperWindow, APlainUserFormatsThroughTheHelperAndKeepsTheReport) {
    PREPARE_OR_SKIP();
    const std::string report = home.Path() + "/run.json";
    WindowProcess window({PROGRAM_HELPER_WINDOW_PROBE, "V", "/M3", "whole", report}, Environment(),
                         LogPath());
    ASSERT_GT(window.Pid(), 0);
    const std::optional<int> status = window.Wait(std::chrono::seconds(600));
    const std::string log = FileContents(LogPath());
    ASSERT_TRUE(status) << "the window did not end\n" << log;
    ASSERT_TRUE(WIFEXITED(*status)) << log;
    EXPECT_EQ(WEXITSTATUS(*status), 0) << log;
    // The window names authentication before anything else, then runs the whole format.
    EXPECT_NE(log.find("probe: confirmation: WARNING"), std::string::npos) << log;
    // The window cannot read the device, yet names the volume by its label (the kernel says
    // it for the mounted file system).
    EXPECT_NE(log.find("You are about to securely format drive SECRETS (V:)"), std::string::npos)
        << log;
    EXPECT_NE(log.find("has been formatted and its data was destroyed beyond recovery"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("steps left 0, unexpected: \n"), std::string::npos) << log;
    // The window's timer fired during the wipe, at more than one point of it.
    int ticks = 0;
    std::size_t gauges = 0;
    const auto at = log.find("ticks during the wipe ");
    ASSERT_NE(at, std::string::npos) << log;
    std::sscanf(log.c_str() + at, "ticks during the wipe %d, gauge values seen %zu", &ticks,
                &gauges);
    EXPECT_GT(ticks, 0) << log;
    EXPECT_GE(gauges, 2u) << log;
    // The report belongs to the user who saved it (in the home folder, under the name the
    // save dialog took).
    std::string saved;
    for (const std::string& name : ListFolder(home.Path())) {
        if (name.ends_with(".json")) {
            saved = home.Path() + "/" + name;
        }
    }
    ASSERT_FALSE(saved.empty()) << log;
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0) << log;
    EXPECT_EQ(st.st_uid, Nobody);
    EXPECT_NE(FileContents(saved).find("\"outcome\": \"completed\""), std::string::npos);

    EXPECT_TRUE(NoTemporaryFiles(volume->MountPoint()));
    volume->Sync();
    EXPECT_EQ(CountMarkerWindows(volume->ImagePath(), marker), 0u);
}

TEST_F(HelperWindow, AWindowClosedKilledOrWithoutDisplayMidWipeStopsTheHelperWithNothingLeft) {
    for (const std::string mode : {"close", "kill", "display"}) {
        SCOPED_TRACE(mode);
        PREPARE_OR_SKIP();
        std::vector<std::string> environment = Environment();
        // "display": the window draws on an X server (run as nobody too) that is killed.
        std::optional<WindowProcess> display;
        if (mode == "display") {
            if (::access("/usr/bin/Xvfb", X_OK) != 0) {
                VOIDMARK_SKIP_OR_FAIL("Xvfb is not installed");
            }
            int number = 240 + static_cast<int>(::getpid() % 200);
            while (::access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) == 0 ||
                   ::access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0) {
                ++number;
            }
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
            display.emplace(std::vector<std::string>{"/usr/bin/Xvfb", ":" + std::to_string(number),
                                                     "-nolisten", "tcp", "-noreset"},
                            std::vector<std::string>{}, logs.Path() + "/xvfb.log");
            ASSERT_TRUE(WaitFor([&] { return ::access(socket.c_str(), F_OK) == 0; },
                                std::chrono::seconds(20)))
                << FileContents(logs.Path() + "/xvfb.log");
            environment[0] = "QT_QPA_PLATFORM=xcb";
            environment.push_back("DISPLAY=:" + std::to_string(number));
        }
        WindowProcess window({PROGRAM_HELPER_WINDOW_PROBE, "V", "/M6",
                              mode == "close" ? "close" : "wait", home.Path() + "/no.json"},
                             environment, LogPath());
        ASSERT_GT(window.Pid(), 0);
        if (mode != "close") {
            ASSERT_TRUE(WaitFor([&] { return HasTemporaryFile(volume->MountPoint()); },
                                std::chrono::seconds(300)))
                << "the wipe never started\n"
                << FileContents(LogPath());
            ::kill(mode == "kill" ? window.Pid() : display->Pid(), SIGKILL);
        }
        const std::optional<int> status = window.Wait(std::chrono::seconds(300));
        const std::string log = FileContents(LogPath());
        ASSERT_TRUE(status) << "the window did not end\n" << log;
        if (mode == "display") {
            // The toolkit's own end of a window whose display went away.
            EXPECT_NE(log.find("connection broke"), std::string::npos) << log;
        }
        if (mode == "close") {
            ASSERT_TRUE(WIFEXITED(*status)) << log;
            EXPECT_EQ(WEXITSTATUS(*status), 0) << log;
            EXPECT_NE(log.find("probe: closing: format failed"), std::string::npos) << log;
        }
        // The helper (root, out of the window's reach) stops on its own and deletes its files.
        EXPECT_TRUE(WaitFor([&] { return NoTemporaryFiles(volume->MountPoint()); },
                            std::chrono::seconds(120)))
            << log;
        EXPECT_TRUE(
            WaitFor([&] { return !JournalNames(volume->MountPoint()); }, std::chrono::seconds(60)))
            << "a journal of the run is left\n"
            << log;
        volume.reset(); // a fresh one for the next case
    }
}

// Stop in STEP 3 through the helper, and a Stop that cannot act while mkfs runs: STEP 1's
// mkfs is held until the window has tried to stop it (Stop is off and says why; closing the
// dialog does not stop it either), then STEP 3's quick format is stopped as soon as it
// starts (its first mkfs, the trial run, is held until Stop was clicked). The end names the
// step and that the user stopped it; nothing is left behind.
TEST_F(HelperWindow, StopInStep3EndsStoppedByTheUserAndMkfsCannotBeStopped) {
    PREPARE_OR_SKIP();
    const auto mkfs = ExternalCommand::FindTool("mkfs.ext4");
    if (!mkfs) {
        GTEST_SKIP() << "mkfs.ext4 is not installed";
    }
    std::atomic<pid_t> windowPid{0};
    std::atomic<int> held{0};
    auto ours = [&](pid_t pid) {
        // mkfs -> helper -> launcher -> window
        for (int up = 0; up < 6 && pid > 1; ++up) {
            pid = ExecGate::ParentOf(pid);
            if (pid == windowPid) {
                return true;
            }
        }
        return false;
    };
    auto holdUntilSaid = [&](const std::string& said) {
        ++held;
        WaitFor([&] { return FileContents(LogPath()).find(said) != std::string::npos; },
                std::chrono::seconds(60));
    };
    const std::string device = volume->Device();
    auto gateMade = ExecGate::Create(*mkfs, [&](pid_t pid) {
        if (windowPid == 0 || !ours(pid)) {
            return; // another program's mkfs goes on at once
        }
        if (ExecGate::OpenFile(pid, 3) == device) {
            holdUntilSaid("probe: mkfs tried\n"); // STEP 1's mkfs on the device
        } else if (FileContents(LogPath()).find("probe: STEP 3 starts") != std::string::npos) {
            holdUntilSaid("probe: Stop clicked in STEP 3"); // STEP 3's trial run
        }
    });
    if (!gateMade) {
        VOIDMARK_SKIP_OR_FAIL(gateMade.error());
    }
    std::unique_ptr<ExecGate> gate = std::move(*gateMade);
    WindowProcess window({PROGRAM_HELPER_WINDOW_PROBE, "V", "/M0", "mkfs-stop", "unused"},
                         Environment(), LogPath());
    ASSERT_GT(window.Pid(), 0);
    windowPid = window.Pid();
    const std::optional<int> status = window.Wait(std::chrono::seconds(600));
    gate.reset();
    const std::string log = FileContents(LogPath());
    ASSERT_TRUE(status) << "the window did not end\n" << log;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log;
    EXPECT_GE(held, 2) << log;
    // While mkfs ran: Stop off with the reason; neither Stop nor closing stopped it.
    EXPECT_NE(log.find("probe: during mkfs: Stop enabled 0, tool tip \"Creating the file "
                       "system... This cannot be stopped"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("probe: after Stop and close during mkfs: formatting 1, open 1, status "
                       "\"Creating the file system... This cannot be stopped"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("probe: format ended: Format Complete."), std::string::npos) << log;
    // STEP 3: Stopping at once, then the format says how it left the volume.
    EXPECT_NE(log.find("probe: Stop clicked in STEP 3, status \"" + std::string(Texts::Stopping)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("probe: STEP 3 ended: \"Format stopped before anything was changed.\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\n\nSTEP 3 (quick format) did not finish: stopped by the user before "
                       "anything was changed.\n\n" +
                       std::string(Texts::NextQuickFormat)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("steps left 0, unexpected: \n"), std::string::npos) << log;
    // Nothing left: no temporary file, no journal, the wiped volume mounted in its place.
    EXPECT_TRUE(NoTemporaryFiles(volume->MountPoint()));
    EXPECT_FALSE(JournalNames(volume->MountPoint())) << log;
    EXPECT_EQ(ListFolder(volume->MountPoint()), std::vector<std::string>{"lost+found"});
    volume->Sync();
    EXPECT_EQ(CountMarkerWindows(volume->ImagePath(), marker), 0u);
}

// Before any warning: a launcher that is missing, an authentication that is refused, or a
// helper that is not ours (no protocol, another version) is said at once, and the run ends
// with nothing asked and nothing started. (In-process: the test asks for the helper through
// the launcher variable, as root.)
TEST(HelperWindowStart, WhatKeepsTheHelperFromRunningIsSaidBeforeAnyWarning) {
    ScopedConfigDir config;
    ScopedTempDir folders;
    config.MapDrive('V', folders.Path());
    const std::string refusing = folders.Path() + "/refusing-launcher";
    std::ofstream(refusing) << "#!/bin/sh\n# pkexec's answer when the user dismisses the "
                               "authentication dialog\nexit 126\n";
    ::chmod(refusing.c_str(), 0755);
    // Helpers that are not ours: one whose first line is no protocol line, one of another
    // protocol version.
    auto fakeHelper = [&](const std::string& name, const std::string& firstLine) {
        const std::string path = folders.Path() + "/" + name;
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' '" << firstLine << "'\nread line\n";
        ::chmod(path.c_str(), 0755);
        return path;
    };
    struct Case {
        const char* name;
        std::string launcher;
        const char* said; // the start of the one message shown
    };
    const std::vector<Case> cases = {
        {"authentication refused", refusing, "Administrator authentication was refused"},
        {"no launcher", "/nonexistent/pkexec", "Formatting needs administrator rights, and the"},
        {"a helper that speaks no protocol", fakeHelper("garbage", "Password:"),
         "The part of Quorvane Voidmark that formats and wipes"},
        {"a helper of another version", fakeHelper("other", R"({"type":"hello","protocol":1})"),
         "The part of Quorvane Voidmark that formats and wipes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("VOIDMARK_HELPER_LAUNCHER", c.launcher.c_str(), 1);
        {
            TTheMainForm form({});
            form.show();
            form.TheDrivesBox->SetDrive('V');
            EXPECT_TRUE(form.txtDescription->text().contains(
                QString::fromUtf8(Texts::ReadinessAuthentication)));
            DialogDriver driver(60000);
            QString said;
            driver.OnDialog([&](QWidget* d) {
                said = DialogDriver::MessageText(d);
                DialogDriver::ClickMessageBox(d, QMessageBox::Ok);
            });
            form.cmdFormatClick();
            EXPECT_TRUE(WaitUntil([&] { return driver.Done() && !form.Running(); }, 60000));
            EXPECT_TRUE(said.startsWith(QString::fromUtf8(c.said))) << said.toStdString();
            EXPECT_FALSE(said.contains("WARNING")) << said.toStdString();
            EXPECT_TRUE(driver.Unexpected().isEmpty())
                << driver.Unexpected().join("\n").toStdString();
            EXPECT_EQ(form.Helper(), nullptr);
        }
        ::unsetenv("VOIDMARK_HELPER_LAUNCHER");
    }
}

namespace {

bool Succeeds(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// polkit as a desktop has it, for one test: the system bus and polkitd (started here when
// they do not run, and stopped after), an action naming the built helper and a rule that
// lets nobody run it without a password.
class PolkitForTest {
public:
    tl::expected<void, std::string> Start() {
        for (const char* program : {"/usr/bin/pkexec", "/usr/bin/pkaction", "/usr/bin/dbus-daemon",
                                    "/usr/lib/polkit-1/polkitd"}) {
            if (::access(program, X_OK) != 0) {
                return tl::unexpected(std::string(program) +
                                      " is missing (Debian packages pkexec, polkitd, dbus)");
            }
        }
        const std::string probe = "timeout 5 /usr/bin/pkaction --action-id "
                                  "org.freedesktop.policykit.exec";
        if (!Succeeds(probe)) {
            if (!Succeeds("timeout 5 dbus-send --system --print-reply --dest=org.freedesktop.DBus "
                          "/org/freedesktop/DBus org.freedesktop.DBus.ListNames")) {
                ::mkdir("/run/dbus", 0755);
                bus_ = Spawn({"/usr/bin/dbus-daemon", "--system", "--nofork", "--nopidfile"});
            }
            polkitd_ = Spawn({"/usr/lib/polkit-1/polkitd", "--no-debug"});
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!Succeeds(probe) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            if (!Succeeds(probe)) {
                return tl::unexpected<std::string>("polkitd cannot be started here");
            }
        }
        RemoveStale("/usr/share/polkit-1/actions", "com.quorvane.voidmark.test");
        RemoveStale("/etc/polkit-1/rules.d", "00-voidmark-test-");
        id_ = "com.quorvane.voidmark.test" + std::to_string(::getpid());
        action_ = "/usr/share/polkit-1/actions/" + id_ + ".policy";
        rule_ = "/etc/polkit-1/rules.d/00-voidmark-test-" + std::to_string(::getpid()) + ".rules";
        std::ofstream(action_)
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy "
               "Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
               "<policyconfig><action id=\""
            << id_
            << "\"><description>test</description><message>test</message><defaults>"
               "<allow_any>auth_admin_keep</allow_any><allow_inactive>auth_admin_keep"
               "</allow_inactive><allow_active>auth_admin_keep</allow_active></defaults>"
               "<annotate key=\"org.freedesktop.policykit.exec.path\">"
            << Helper << "</annotate></action></policyconfig>\n";
        std::ofstream(rule_) << "polkit.addRule(function(action, subject) {\n"
                                "    if (action.id == \""
                             << id_
                             << "\" && subject.user == \"nobody\") {\n"
                                "        return polkit.Result.YES;\n    }\n});\n";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!Succeeds("timeout 5 /usr/bin/pkaction --action-id " + id_) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // polkitd reads its rules again on a change of the folder; give it the moment.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return {};
    }
    ~PolkitForTest() {
        if (!action_.empty()) {
            ::unlink(action_.c_str());
            ::unlink(rule_.c_str());
        }
        for (pid_t pid : {polkitd_, bus_}) {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
        }
        if (bus_ > 0) {
            ::unlink("/run/dbus/system_bus_socket");
        }
    }

private:
    static pid_t Spawn(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    pid_t bus_ = -1, polkitd_ = -1;
    std::string id_, action_, rule_;
};

} // namespace

// The real launcher: the window as nobody starts the helper through pkexec, which polkit
// allows by an action naming the helper, and the whole secure format runs.
TEST_F(HelperWindow, ThroughTheRealPkexec) {
    PREPARE_OR_SKIP(false);
    PolkitForTest polkit;
    if (auto started = polkit.Start(); !started) {
        VOIDMARK_SKIP_OR_FAIL(started.error());
    }
    std::vector<std::string> environment;
    for (const std::string& entry : Environment()) {
        if (entry.rfind("VOIDMARK_HELPER_LAUNCHER=", 0) != 0) {
            environment.push_back(entry); // the default launcher: pkexec
        }
    }
    WindowProcess window(
        {PROGRAM_HELPER_WINDOW_PROBE, "V", "/M0", "whole", home.Path() + "/r.json"}, environment,
        LogPath());
    ASSERT_GT(window.Pid(), 0);
    const std::optional<int> status = window.Wait(std::chrono::seconds(600));
    const std::string log = FileContents(LogPath());
    ASSERT_TRUE(status) << "the window did not end\n" << log;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log;
    EXPECT_NE(log.find("has been formatted and its data was destroyed beyond recovery"),
              std::string::npos)
        << log;
    EXPECT_TRUE(NoTemporaryFiles(volume->MountPoint()));
    volume->Sync();
    EXPECT_EQ(CountMarkerWindows(volume->ImagePath(), marker), 0u);
}
