#include "app/cli/CliCommands.h"

#include "app/cli/ProgressPrinter.h"
#include "app/cli/WipeRunner.h"
#include "engine/DiskInfo.h"
#include "app/cli/Console.h"
#include "platform/volume/FileSystemType.h"
#include "platform/volume/ShellFormat.h"
#include "platform/VolumeApi.h"
#include "platform/volume/VolumeFormatter.h"
#include "settings/GlobalsAndOptions.h"
#include "settings/RegImport.h"
#include "wipers/Wipers.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>

namespace {

const char* const ConfirmationText =
    "WARNING:\r\rYou are about to securely format drive %s\r\rThis will destroy all files on "
    "drive BEYOND RECOVERY! You will not be able to recover anything from the data stored on "
    "drive.\r\rAre you sure you want to do that?";
const char* const NotAccessibleText =
    " is not accessible. The drive door may not be closed or the network connection may be "
    "down. Please try to correct this error and retry.";
const char* const Step1Advice = "A full format of drive %s must first be performed.\r\n\r\nThis "
                                "step will prepare the drive for data destruction (wiping).";
const char* const Step3Advice =
    "Data on drive %s is now destroyed beyond recovery.\r\n\r\nQuorvane Voidmark will now "
    "perform a final step, a quick format of the drive, to remove all traces of the "
    "destruction process.";
const char* const ProgressHeading = "Destroying data on drive %s...";
const char* const SuccessText =
    "Drive %s has been formatted and its data was destroyed beyond recovery.";
const char* const FailureText =
    "Quorvane Voidmark was unable to format drive %s and destroy its data beyond recovery.";
const char* const FatalStartupText =
    "A fatal error occured while launching Quorvane Voidmark.\n\nThis error is very likely to "
    "have occured because there is not enough free memory. Please try to free some memory and "
    "retry.\n\nIf this error persists, contact the author.";

// The texts keep the desktop program's %s; a drive text may itself hold a '%'.
std::string FormatText(const char* pattern, const std::string& value) {
    std::string text = pattern;
    if (auto at = text.find("%s"); at != std::string::npos) {
        text.replace(at, 2, value);
    }
    return text;
}

// Message-box line ends (\r, \r\n) as terminal line ends.
std::string TerminalLines(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string SizeText(unsigned long long bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return buf;
}

std::string DriveRoot(char letter) {
    return std::string(1, letter) + ":\\";
}

std::string DriveName(char letter) {
    return std::string(1, letter) + ":";
}

// Settings and catalogue for the length of a command; never saved: options given on the
// command line apply to one run only.
class GlobalsScope {
public:
    GlobalsScope() {
        try {
            ready_ = InitializeGlobals();
        } catch (const std::exception& e) {
            // A user-defined method that cannot be read: the rest is usable.
            std::cerr << "voidmark-cli: " << e.what() << '\n';
            ready_ = WipeMethods != nullptr && EraseOptions != nullptr;
        }
    }
    ~GlobalsScope() { FinalizeGlobals(true); }
    GlobalsScope(const GlobalsScope&) = delete;
    GlobalsScope& operator=(const GlobalsScope&) = delete;
    bool Ready() const { return ready_; }

private:
    bool ready_ = false;
};

struct FormatOutcome {
    LONG result;
    std::string error;
};

// One format through the shell-format stand-in with progress and log on the terminal.
FormatOutcome RunFormat(char letter, bool full, const std::string& fileSystem,
                        const std::optional<std::string>& label) {
    bool terminal = IsTerminal(ConsoleStream::Error);
    ProgressPrinter progress(std::cerr, terminal, {}, terminal ? TerminalColumns() : 0);
    bool started = false;
    VolumeFormatter::Request request;
    request.fileSystem = fileSystem;
    request.label = label;
    request.onProgress = [&](std::uint64_t done, std::uint64_t total) {
        if (!started) {
            started = true;
            progress.Start(total);
            progress.SetStage("writing zeros");
        }
        progress.Update(done);
        return StopSignalReceived() == 0;
    };
    request.onLog = [&](const std::string& line) {
        progress.Clear();
        std::cout << line << '\n' << std::flush;
    };
    FormatOutcome outcome;
    outcome.result = FormatDrive(letter, full ? SHFMT_OPT_FULL : 0, request, &outcome.error);
    if (started) {
        progress.Finish();
    }
    return outcome;
}

bool FormatSucceeded(LONG result) {
    return result != SHFMT_ERROR && result != SHFMT_CANCEL && result != SHFMT_NOFORMAT;
}

} // namespace

int CliCommands::UnmappedDrive(char letter) const {
    return Problem(ExitUsage, "drive " + DriveName(letter) +
                                  " is not mapped to a volume (see 'voidmark-cli drives')");
}

int CliCommands::Problem(int code, const std::string& message) const {
    std::cerr << "voidmark-cli: " << message << '\n' << std::flush;
    return code;
}

bool CliCommands::Confirm(const std::string& question, const std::string& what) const {
    if (options_.yes) {
        return true;
    }
    if (!IsTerminal(ConsoleStream::Input)) {
        Problem(ExitUsage, "refusing to " + what +
                               " without confirmation (no terminal to ask; "
                               "give --yes)");
        return false;
    }
    std::cerr << question << "\nType yes to go on: " << std::flush;
    std::string answer;
    if (!ReadConsoleLine(answer) || answer != "yes") {
        Problem(ExitUsage, "not confirmed; nothing was changed");
        return false;
    }
    return true;
}

std::string CliCommands::DriveText(char letter) {
    for (const auto& d : ListDrives()) {
        if (d.letter != letter) {
            continue;
        }
        std::string name = d.label;
        if (name.empty()) {
            auto slash = d.mountPoint.find_last_of('/');
            name = (d.mountPoint == "/" || slash == std::string::npos)
                       ? std::string("File System")
                       : d.mountPoint.substr(slash + 1);
            if (name.empty()) {
                name = "File System";
            }
        }
        return name + " (" + DriveName(letter) + ")";
    }
    return DriveName(letter);
}

bool CliCommands::ResolveMethod(int& index, int& exitCode) const {
    int count = WipeMethods ? WipeMethods->Count() : 0;
    index = options_.method ? *options_.method : WipeMethodIndexOption->Value;
    if (index < 0 || index >= count) {
        exitCode =
            Problem(ExitUsage, "unknown method index " + std::to_string(index) + " (0 to " +
                                   std::to_string(count - 1) + "; see 'voidmark-cli methods')");
        return false;
    }
    return true;
}

WipeSettings CliCommands::RunWipeSettings(TWipeMethod* method) const {
    WipeSettings settings;
    settings.method = method;
    settings.bufferBytes =
        (options_.bufferKb ? *options_.bufferKb : WriteBufferSizes[WriteBufferSizeOption->Value]) *
        1024;
    settings.directWrites = !options_.cache && NoCachingBufferingOption->Value;
    settings.onError = options_.onError          ? *options_.onError
                       : ShowErrorsOption->Value ? OnErrorPolicy::Ask
                                                 : OnErrorPolicy::Ignore;
    return settings;
}

int CliCommands::CheckFormatTarget(VolumeFormatter& formatter, std::string& fsName) const {
    std::string whyNot;
    if (!options_.fileSystem.empty() && !VolumeFormatter::CanCreate(options_.fileSystem, whyNot)) {
        return Problem(ExitUsage, whyNot);
    }
    // Also refuses a caller that is not root, after the checks that refuse the volume.
    if (formatter.Inspect() != 0) {
        return Problem(ExitUsage, formatter.ErrorText());
    }
    fsName = options_.fileSystem.empty() ? formatter.GetTarget().fileSystem : options_.fileSystem;
    if (!VolumeFormatter::CanCreate(fsName, whyNot)) {
        return Problem(ExitUsage, whyNot + "; choose one with --fs");
    }
    if (options_.label && options_.label->size() > FileSystemType::Find(fsName)->maxLabelBytes) {
        return Problem(ExitUsage, "label '" + *options_.label + "' is too long for " + fsName);
    }
    return 0;
}

int CliCommands::Run() {
    if (options_.help) {
        std::cout << CliArguments::Help(options_.command);
        return ExitDone;
    }
    switch (options_.command) {
    case CliCommand::Drives:
        return Drives();
    case CliCommand::Methods:
        return Methods();
    case CliCommand::WipeFreeSpace:
        return WipeFreeSpace();
    case CliCommand::Format:
        return Format();
    case CliCommand::SecureFormat:
        return SecureFormat();
    case CliCommand::ImportReg:
        return ImportReg();
    case CliCommand::None:
        break;
    }
    std::cout << CliArguments::Usage();
    return ExitUsage;
}

int CliCommands::Drives() {
    auto drives = ListDrives();
    std::printf("%-6s %-28s %-14s %-12s %-16s %10s %10s\n", "Drive", "Mount point", "Device",
                "File system", "Label", "Size", "Free");
    for (const auto& d : drives) {
        std::string size = "-", free = "-";
        if (d.mounted) {
            ULONGLONG avail = 0, total = 0, totalFree = 0;
            if (GetDiskFreeSpaceExA(DriveRoot(d.letter).c_str(), &avail, &total, &totalFree)) {
                size = SizeText(total);
                free = SizeText(avail);
            }
        }
        std::printf("%-6s %-28s %-14s %-12s %-16s %10s %10s\n", DriveName(d.letter).c_str(),
                    d.mountPoint.c_str(), d.device.empty() ? "-" : d.device.c_str(),
                    d.mounted ? d.fileSystem.c_str() : "(no medium)",
                    d.label.empty() ? "-" : d.label.c_str(), size.c_str(), free.c_str());
    }
    return ExitDone;
}

int CliCommands::Methods() {
    GlobalsScope globals;
    if (!globals.Ready()) {
        return Problem(ExitFailed, TerminalLines(FatalStartupText));
    }
    std::printf("  %-5s %-44s %6s %8s %-7s %s\n", "Index", "Name", "Passes", "Verified", "Level",
                "Type");
    for (int i = 0; i < WipeMethods->Count(); ++i) {
        TWipeMethod* m = WipeMethods->GetMethod(i);
        int verified = 0;
        for (int p = 0; p < m->PassCount(); ++p) {
            verified += m->GetPass(p)->Verify ? 1 : 0;
        }
        const char* level = m->PassCount() < 2 ? "Low" : m->PassCount() <= 6 ? "Normal" : "High";
        std::printf("%c %-5d %-44s %6d %8d %-7s %s\n",
                    i == WipeMethodIndexOption->Value ? '*' : ' ', i, m->Name.c_str(),
                    m->PassCount(), verified, level, m->IsStandard ? "standard" : "user defined");
    }
    return ExitDone;
}

int CliCommands::WipeFreeSpace() {
    GlobalsScope globals;
    if (!globals.Ready()) {
        return Problem(ExitFailed, TerminalLines(FatalStartupText));
    }
    char letter = options_.drive;
    auto mountPoint = DriveMountPoint(letter);
    if (!mountPoint) {
        return UnmappedDrive(letter);
    }
    int methodIndex = 0, code = 0;
    if (!ResolveMethod(methodIndex, code)) {
        return code;
    }
    const WipeSettings settings = RunWipeSettings(WipeMethods->GetMethod(methodIndex));

    std::string driveText = DriveText(letter);
    if (!DriveAccessible(DriveRoot(letter))) {
        return Problem(ExitFailed, driveText + NotAccessibleText);
    }
    if (!Confirm("Wipe the free space of drive " + driveText + ", mounted at " + *mountPoint +
                     ", with \"" + settings.method->Name + "\"? Files on it are kept.",
                 "wipe drive " + DriveName(letter))) {
        return ExitUsage;
    }
    InstallStopSignalHandlers();
    std::cout << "Wiping the free space of drive " << driveText << " with " << settings.method->Name
              << '\n'
              << std::flush;
    WipeRunner runner;
    switch (runner.Run(letter, settings)) {
    case WipeRunner::Outcome::Completed:
        return ExitDone;
    case WipeRunner::Outcome::Interrupted:
        return ExitInterrupted;
    case WipeRunner::Outcome::Failed:
        break;
    }
    return Problem(
        ExitFailed,
        "the free space of drive " + DriveName(letter) + " was not wiped completely" +
            (runner.FirstFailure().empty() ? std::string() : ": " + runner.FirstFailure()));
}

int CliCommands::Format() {
    char letter = options_.drive;
    if (!DriveMountPoint(letter)) {
        return UnmappedDrive(letter);
    }
    VolumeFormatter formatter(letter);
    std::string fsName;
    if (int refused = CheckFormatTarget(formatter, fsName); refused != 0) {
        return refused;
    }
    const auto& target = formatter.GetTarget();
    if (!Confirm("Format drive " + DriveText(letter) + ", mounted at " + target.mountPoint + " (" +
                     target.device + "), as " + fsName + "? Every file on it will be lost.",
                 "format drive " + DriveName(letter))) {
        return ExitUsage;
    }
    InstallStopSignalHandlers();
    FormatOutcome outcome = RunFormat(letter, *options_.full, options_.fileSystem, options_.label);
    switch (outcome.result) {
    case SHFMT_NOFORMAT:
        return Problem(ExitUsage, outcome.error);
    case SHFMT_ERROR:
        return Problem(ExitFailed,
                       "format of drive " + DriveName(letter) + " failed: " + outcome.error);
    case SHFMT_CANCEL:
        Problem(ExitFailed, "format of drive " + DriveName(letter) + " stopped");
        return StopSignalReceived() != 0 ? ExitInterrupted : ExitFailed;
    default:
        break;
    }
    std::cout << "Drive " << DriveName(letter) << " has been formatted ("
              << (*options_.full ? "full" : "quick") << ")\n";
    return ExitDone;
}

int CliCommands::SecureFormat() {
    GlobalsScope globals;
    if (!globals.Ready()) {
        return Problem(ExitFailed, TerminalLines(FatalStartupText));
    }
    char letter = options_.drive;
    if (!DriveMountPoint(letter)) {
        return UnmappedDrive(letter);
    }
    int methodIndex = 0, code = 0;
    if (!ResolveMethod(methodIndex, code)) {
        return code;
    }
    VolumeFormatter formatter(letter);
    std::string fsName;
    if (int refused = CheckFormatTarget(formatter, fsName); refused != 0) {
        return refused;
    }
    const auto target = formatter.GetTarget();

    const WipeSettings settings = RunWipeSettings(WipeMethods->GetMethod(methodIndex));

    // The drive text is read once and used in every message of the run.
    const std::string driveText = DriveText(letter);
    if (!Confirm(TerminalLines(FormatText(ConfirmationText, driveText)) + "\n\nDrive " +
                     DriveName(letter) + " is " + target.mountPoint + " on " + target.device +
                     " (" + (target.fileSystem.empty() ? "unknown" : target.fileSystem) + ").",
                 "securely format drive " + DriveName(letter))) {
        return ExitUsage;
    }
    InstallStopSignalHandlers();

    bool failed = true;
    bool interrupted = false;
    auto finish = [&]() {
        if (failed) {
            std::cerr << FormatText(FailureText, driveText) << '\n';
            return interrupted ? ExitInterrupted : ExitFailed;
        }
        std::cout << FormatText(SuccessText, driveText) << '\n';
        return ExitDone;
    };

    if (!DriveAccessible(DriveRoot(letter))) {
        std::cerr << driveText << NotAccessibleText << '\n';
        return finish();
    }

    std::cout << "STEP 1: " << TerminalLines(FormatText(Step1Advice, driveText)) << '\n'
              << std::flush;
    FormatOutcome step1 = RunFormat(letter, true, options_.fileSystem, options_.label);
    if (!FormatSucceeded(step1.result)) {
        std::cerr << "voidmark-cli: full format failed: " << step1.error << '\n';
        interrupted = step1.result == SHFMT_CANCEL && StopSignalReceived() != 0;
        return finish();
    }

    std::cout << FormatText(ProgressHeading, driveText) << '\n' << std::flush;
    WipeRunner runner;
    WipeRunner::Outcome wipe = runner.Run(letter, settings);
    if (wipe == WipeRunner::Outcome::Interrupted) {
        interrupted = true;
        return finish();
    }
    if (wipe == WipeRunner::Outcome::Failed && !runner.FirstFailure().empty()) {
        std::cerr << "voidmark-cli: " << runner.FirstFailure() << '\n';
    }

    // The file system and label made in STEP 1 stay.
    std::cout << "STEP 3: " << TerminalLines(FormatText(Step3Advice, driveText)) << '\n'
              << std::flush;
    FormatOutcome step3 = RunFormat(letter, false, std::string(), std::nullopt);
    if (!FormatSucceeded(step3.result)) {
        std::cerr << "voidmark-cli: quick format failed: " << step3.error << '\n';
        return finish();
    }
    failed = wipe != WipeRunner::Outcome::Completed;
    return finish();
}

int CliCommands::ImportReg() {
    std::string message;
    if (!ImportRegFile(options_.file, message)) {
        return Problem(ExitFailed, message);
    }
    std::cout << message << '\n';
    return ExitDone;
}
