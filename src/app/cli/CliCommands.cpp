/*
 * Carries out each voidmark-cli command from the parsed CliOptions and turns its outcome into a
 * process exit code. Run answers --version and --help first and sends recover straight to Recover.
 * Before every other named command except audit, it runs the leftover recovery, then dispatches.
 * Commands that read the method catalogue hold a GlobalsScope for their length. The wiping and
 * formatting commands resolve the volume at the drive letter once, check it, ask through Confirm,
 * install the stop-signal handlers and then run. A --report file is claimed by ClaimReport before
 * any work, held in report_, and written at the end by FinishRun or Audit.
 */
#include "app/cli/CliCommands.h"

#include "app/cli/Console.h"
#include "app/cli/ErrorAnswerer.h"
#include "app/cli/ProgressPrinter.h"
#include "app/cli/TerminalFormatStep.h"
#include "app/cli/TerminalView.h"
#include "engine/DiskInfo.h"
#include "platform/drives/DisplayName.h"
#include "platform/drives/DriveList.h"
#include "platform/drives/DriveMap.h"
#include "platform/drives/VolumeIdentity.h"
#include "platform/util/SizeText.h"
#include "platform/volume/MkfsRecipe.h"
#include "platform/volume/ShellFormat.h"
#include "platform/volume/VolumeFormatter.h"
#include "platform/win32/VolumeApi.h"
#include "session/FreeSpaceAudit.h"
#include "session/LeftoverRecovery.h"
#include "session/SecureFormat.h"
#include "session/SessionTexts.h"
#include "session/WipeSession.h"
#include "settings/GlobalsAndOptions.h"
#include "settings/RegImport.h"
#include "wipers/Wipers.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>

namespace {

// The root path of a letter, e.g. 'E' gives "E:\", as passed to GetDiskFreeSpaceExA and
// DriveAccessible.
std::string DriveRoot(char letter) {
    return std::string(1, letter) + ":\\";
}

// The short form used in messages, e.g. 'E' gives "E:".
std::string DriveName(char letter) {
    return std::string(1, letter) + ":";
}

// Settings and catalogue for the length of a command; never saved: options given on the
// command line apply to one run only.
class GlobalsScope {
public:
    // InitializeGlobals decides readiness. When it throws, the error is printed, and the scope
    // still counts as ready if both WipeMethods and EraseOptions exist, so the command can go on
    // with what was loaded.
    GlobalsScope() {
        try {
            ready_ = InitializeGlobals();
        } catch (const std::exception& e) {
            // A user-defined method that cannot be read: the rest is usable.
            std::cerr << "voidmark-cli: " << e.what() << '\n';
            ready_ = WipeMethods != nullptr && EraseOptions != nullptr;
        }
    }
    // FinalizeGlobals runs whether or not initialization succeeded. Copying is deleted so it runs
    // once per scope.
    ~GlobalsScope() { FinalizeGlobals(true); }
    GlobalsScope(const GlobalsScope&) = delete;
    GlobalsScope& operator=(const GlobalsScope&) = delete;
    bool Ready() const { return ready_; }

private:
    bool ready_ = false;
};

} // namespace

int CliCommands::UnmappedDrive(char letter) const {
    return Problem(ExitUsage, "drive " + DriveName(letter) +
                                  " is not mapped to a volume (see 'voidmark-cli drives')");
}

// The message goes through PrintableText before printing and is flushed at once, so it shows
// before any later prompt or progress output.
int CliCommands::Problem(int code, const std::string& message) const {
    std::cerr << "voidmark-cli: " << PrintableText(message) << '\n' << std::flush;
    return code;
}

// --yes skips the question entirely. With no terminal on standard input, the command refuses
// rather than wait for input. Only the exact answer "yes" goes on; ReadConsoleLine has already
// dropped a trailing carriage return. End of input, a stop signal or any other word refuses. Each
// refusal prints its message, but the caller picks the exit code.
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
    std::cerr << PrintableText(question) << "\nType yes to go on: " << std::flush;
    std::string answer;
    if (!ReadConsoleLine(answer) || answer != "yes") {
        Problem(ExitUsage, "not confirmed; nothing was changed");
        return false;
    }
    return true;
}

bool CliCommands::ResolveMethod(int& index, int& exitCode) const {
    // With no catalogue the count is 0, so every index is refused. E.g. with 5 methods the range
    // is 0 to 4, and an index of 7 prints "unknown method index 7 (0 to 4; ...)".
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

// Starts from the stored settings for the method and overrides only what was given: e.g. bufferKb
// 256 gives 262144 bytes, and --cache turns direct writes off. Errors are shown under every policy
// except Ignore.
WipeSettings CliCommands::RunWipeSettings(int methodIndex) const {
    WipeSettings settings = WipeSettings::FromOptions(methodIndex);
    if (options_.bufferKb) {
        settings.bufferBytes = *options_.bufferKb * 1024;
    }
    if (options_.cache) {
        settings.directWrites = false;
    }
    if (options_.stayMounted) {
        settings.stayMounted = true;
    }
    settings.showErrors = ErrorPolicy() != OnErrorPolicy::Ignore;
    return settings;
}

// An explicit --on-error wins. Otherwise the ShowErrors setting maps true to Ask and false to
// Ignore, so Skip and Abort come only from the command line.
OnErrorPolicy CliCommands::ErrorPolicy() const {
    return options_.onError          ? *options_.onError
           : ShowErrorsOption->Value ? OnErrorPolicy::Ask
                                     : OnErrorPolicy::Ignore;
}

// The checks run in this order: the --fs name, then the inspection of the volume, then the chosen
// file system, then the full request. A given --fs that cannot be created is refused before the
// volume is inspected.
int CliCommands::CheckFormatTarget(VolumeFormatter& formatter,
                                   const std::optional<VolumeIdentity>& volume,
                                   std::string& fsName) const {
    if (!options_.fileSystem.empty()) {
        if (auto can = VolumeFormatter::CanCreate(options_.fileSystem); !can) {
            return Problem(ExitUsage, can.error());
        }
    }
    // Also refuses a caller that is not root, after the checks that refuse the volume.
    if (formatter.Inspect() != 0) {
        return Problem(ExitUsage, formatter.ErrorText());
    }
    // Without --fs, the file system now on the volume is kept, and it too must be one that can be
    // created.
    fsName = options_.fileSystem.empty() ? formatter.GetTarget().fileSystem : options_.fileSystem;
    if (auto can = VolumeFormatter::CanCreate(fsName); !can) {
        return Problem(ExitUsage, can.error() + "; choose one with --fs");
    }
    // Every argument mkfs will get, before the user is asked and long before the zeros.
    VolumeFormatter::Request request;
    // With neither --full nor --quick given, the format is full.
    request.full = options_.full.value_or(true);
    request.fileSystem = options_.fileSystem;
    request.label = options_.label;
    request.volume = volume;
    if (formatter.Check(request) != 0) {
        return Problem(ExitUsage, formatter.ErrorText());
    }
    if (!volume) {
        // Mounted only since it was read: the question would name something unread.
        return Problem(ExitUsage, "drive " + DriveName(options_.drive) +
                                      " changed while it was checked; nothing was changed");
    }
    return 0;
}

int CliCommands::Run() {
    if (options_.version) {
        std::cout << "voidmark-cli " << VOIDMARK_VERSION << '\n';
        return ExitDone;
    }
    if (options_.help) {
        std::cout << CliArguments::Help(options_.command);
        return ExitDone;
    }
    // Recover runs its own recovery pass, so it returns before the general pass below.
    if (options_.command == CliCommand::Recover) {
        return Recover();
    }
    // What a wipe that was killed left behind is cleaned before anything else is done; not
    // before an audit, which must leave every volume exactly as it finds it.
    if (options_.command != CliCommand::None && options_.command != CliCommand::Audit) {
        // Each line from the recovery goes to standard error, before the command itself starts.
        for (const std::string& line : LeftoverRecovery::Run(LeftoverRecovery::Mode::AtStart)) {
            std::cerr << "voidmark-cli: " << PrintableText(line) << '\n';
        }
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
    case CliCommand::Audit:
        return Audit();
    case CliCommand::Recover:
    // None reaches the usage text and exit code 2 here; Recover has already returned above.
    case CliCommand::None:
        break;
    }
    std::cout << CliArguments::Usage();
    return ExitUsage;
}

// Prints every drive from ListDrives as a fixed-width table. Size and free space appear only for
// mounted drives whose free-space query succeeds, else "-". The Free column is the space available
// to the caller, not the total free count.
int CliCommands::Drives() {
    auto drives = ListDrives();
    std::printf("%-6s %-28s %-14s %-12s %-16s %10s %10s\n", "Drive", "Mount point", "Device",
                "File system", "Label", "Size", "Free");
    for (const auto& d : drives) {
        std::string size = "-", free = "-";
        if (d.mounted) {
            ULONGLONG avail = 0, total = 0, totalFree = 0;
            if (GetDiskFreeSpaceExA(DriveRoot(d.letter).c_str(), &avail, &total, &totalFree)) {
                size = SizeText(total, SizeUnits::Binary);
                free = SizeText(avail, SizeUnits::Binary);
            }
        }
        std::printf("%-6s %-28s %-14s %-12s %-16s %10s %10s\n", DriveName(d.letter).c_str(),
                    PrintableText(d.mountPoint).c_str(),
                    d.device.empty() ? "-" : PrintableText(d.device).c_str(),
                    d.mounted ? PrintableText(d.fileSystem).c_str() : "(no medium)",
                    d.label.empty() ? "-" : PrintableText(d.label).c_str(), size.c_str(),
                    free.c_str());
    }
    return ExitDone;
}

// The level follows from the pass count: 0 or 1 is Low, 2 to 6 Normal, 7 or more High. E.g. a
// 3-pass method with one verified pass shows 3, 1, Normal. The default method from the settings is
// marked with '*'.
int CliCommands::Methods() {
    GlobalsScope globals;
    if (!globals.Ready()) {
        return Problem(ExitFailed, PlainLines(Texts::FatalStartup));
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
                    i == WipeMethodIndexOption->Value ? '*' : ' ', i,
                    PrintableText(m->Name).c_str(), m->PassCount(), verified, level,
                    m->IsStandard ? "standard" : "user defined");
    }
    return ExitDone;
}

// Steps in order: catalogue, drive mapping, method, settings, report claim, access, volume, target
// check, confirmation, then the wipe. Every refusal before the wipe changes nothing on the drive.
int CliCommands::WipeFreeSpace() {
    GlobalsScope globals;
    if (!globals.Ready()) {
        return Problem(ExitFailed, PlainLines(Texts::FatalStartup));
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
    const WipeSettings settings = RunWipeSettings(methodIndex);
    // The wipe leaves files intact: the report may go onto the volume wiped.
    if (!ClaimReport(code)) {
        return code;
    }

    if (!DriveAccessible(DriveRoot(letter))) {
        return Problem(ExitFailed, GetDriveDisplayName(letter) + Texts::NotAccessible);
    }
    // The volume asked about is the volume wiped.
    const auto volume = ResolveDriveVolume(letter);
    if (!volume) {
        return Problem(ExitFailed, GetDriveDisplayName(letter) + Texts::NotAccessible);
    }
    if (auto target = WipeSession::CheckTarget(*volume); !target) {
        return Problem(ExitUsage, target.error());
    }
    const std::string driveText = GetDriveDisplayName(*volume);
    if (!Confirm("Wipe the free space of drive " + driveText + " with \"" + settings.method->Name +
                     "\"? Files on it are kept.\n" + VolumeLine(*volume),
                 "wipe drive " + DriveName(letter))) {
        return ExitUsage;
    }
    // Until this call a stop signal still has its default effect, so an interrupt at the question
    // ends the process at once.
    InstallStopSignalHandlers();
    std::cout << "Wiping the free space of drive " << PrintableText(driveText) << " with "
              << PrintableText(settings.method->Name) << '\n'
              << std::flush;
    TerminalView view;
    ErrorAnswerer answerer(ErrorPolicy(), std::cerr, ReadConsoleLine, &view.Progress());
    WipeSession session(view, answerer);
    const WipeOutcome outcome = session.Run(*volume, settings);
    view.ShowWipeOutcome(WipeSession::OutcomeText(outcome), outcome == WipeOutcome::Interrupted,
                         std::string());
    int exitCode = ExitDone;
    // Interrupted exits 130. Failed and VolumeLost exit 1, adding the first failure when there is
    // one. The summary and report are still handled in every case.
    switch (outcome) {
    case WipeOutcome::Completed:
        break;
    case WipeOutcome::Interrupted:
        exitCode = ExitInterrupted;
        break;
    case WipeOutcome::Failed:
    case WipeOutcome::VolumeLost:
        exitCode = Problem(
            ExitFailed,
            "the free space of drive " + DriveName(letter) + " was not wiped completely" +
                (session.FirstFailure().empty() ? std::string() : ": " + session.FirstFailure()));
        break;
    }
    return FinishRun(session.Report(), exitCode);
}

// Needs no catalogue. The volume is resolved once and handed to both the checks and the format
// itself.
int CliCommands::Format() {
    char letter = options_.drive;
    if (!DriveMountPoint(letter)) {
        return UnmappedDrive(letter);
    }
    // What is at the letter now: the question names it, and the format refuses another.
    const auto volume = ResolveDriveVolume(letter);
    VolumeFormatter formatter(letter);
    std::string fsName;
    if (int refused = CheckFormatTarget(formatter, volume, fsName); refused != 0) {
        return refused;
    }
    if (!Confirm("Format drive " + GetDriveDisplayName(*volume) + " as " + fsName +
                     "? Every file on it will be lost.\n" + VolumeLine(*volume),
                 "format drive " + DriveName(letter))) {
        return ExitUsage;
    }
    InstallStopSignalHandlers();
    const FormatStepResult result = TerminalFormatStep::RunFormat(
        letter, *options_.full, options_.fileSystem, options_.label, volume);
    if (!result) {
        const std::string& text = result.error().text;
        // SHFMT_NOFORMAT counts as a refusal (exit 2). SHFMT_CANCEL exits 130 only when a stop
        // signal arrived, otherwise 1. Any other code exits 1 with the formatter's text.
        switch (result.error().code) {
        case SHFMT_NOFORMAT:
            return Problem(ExitUsage, text);
        case SHFMT_CANCEL:
            // The text says how the volume was left ("stopped while mkfs.ext4 was running; ...").
            Problem(ExitFailed, "format of drive " + DriveName(letter) + " " +
                                    (text.empty() ? std::string("stopped") : text));
            return StopSignalReceived() != 0 ? ExitInterrupted : ExitFailed;
        default:
            return Problem(ExitFailed, "format of drive " + DriveName(letter) + " failed: " + text);
        }
    }
    std::cout << "Drive " << DriveName(letter) << " has been formatted ("
              << (*options_.full ? "full" : "quick") << ")\n";
    return ExitDone;
}

// Like WipeFreeSpace, but the report may not lie on the volume it formats, and the wipe and format
// run as one sequence through TerminalFormatStep.
int CliCommands::SecureFormat() {
    GlobalsScope globals;
    if (!globals.Ready()) {
        return Problem(ExitFailed, PlainLines(Texts::FatalStartup));
    }
    char letter = options_.drive;
    if (!DriveMountPoint(letter)) {
        return UnmappedDrive(letter);
    }
    int methodIndex = 0, code = 0;
    if (!ResolveMethod(methodIndex, code)) {
        return code;
    }
    // What is at the letter now is what the question names and what every step checks
    // before it writes.
    const auto volume = ResolveDriveVolume(letter);
    // The report's target first: refused at once, not after the checks of the format.
    if (!ClaimReport(code, volume ? &*volume : nullptr)) {
        return code;
    }
    VolumeFormatter formatter(letter);
    std::string fsName;
    if (int refused = CheckFormatTarget(formatter, volume, fsName); refused != 0) {
        return refused;
    }
    const WipeSettings settings = RunWipeSettings(methodIndex);

    // The drive text is read once and used in every message of the run.
    const std::string driveText = GetDriveDisplayName(*volume);
    if (!Confirm(
            PlainLines(FormatText(Texts::Confirmation, {driveText + "\r" + VolumeLine(*volume)})),
            "securely format drive " + DriveName(letter))) {
        return ExitUsage;
    }
    InstallStopSignalHandlers();

    TerminalView view;
    ErrorAnswerer answerer(ErrorPolicy(), std::cerr, ReadConsoleLine, &view.Progress());
    TerminalFormatStep formatStep(options_.fileSystem, options_.label);
    ::SecureFormat sequence(view, answerer, formatStep);
    const SecureFormatResult result = sequence.Run(*volume, driveText, settings);
    // Checked in order, so success wins over the other flags; refused maps to exit 2, as for a
    // refusal before the run.
    const int exitCode = result.success       ? ExitDone
                         : result.interrupted ? ExitInterrupted
                         : result.refused     ? ExitUsage
                                              : ExitFailed;
    if (result.stepsRun < 2) {
        return exitCode; // nothing was wiped: nothing to report
    }
    return FinishRun(result.report, exitCode);
}

// Runs with no GlobalsScope and no confirmation. The result text goes to standard output; a
// failure exits 1 with its error.
int CliCommands::ImportReg() {
    const auto imported = ImportRegFile(options_.file);
    if (!imported) {
        return Problem(ExitFailed, imported.error());
    }
    std::cout << *imported << '\n';
    return ExitDone;
}

int CliCommands::Recover() {
    // What a volume that is mounted again still has is cleaned before anything is forgotten.
    const bool forget = !options_.forget.empty();
    // With --forget, the AtStart pass runs first and its lines are shown, then the named entry is
    // forgotten. If nothing was forgotten the command exits 1. Without --forget, the OnDemand pass
    // runs, and an empty result prints a line saying so.
    const auto lines = LeftoverRecovery::Run(forget ? LeftoverRecovery::Mode::AtStart
                                                    : LeftoverRecovery::Mode::OnDemand);
    for (const std::string& line : lines) {
        std::cout << PrintableText(line) << '\n';
    }
    if (forget) {
        const auto forgotten = LeftoverRecovery::Forget(options_.forget);
        for (const std::string& line : forgotten) {
            std::cout << PrintableText(line) << '\n';
        }
        return forgotten.empty()
                   ? Problem(ExitFailed, "no interrupted wipe waits for a volume last "
                                         "mounted at or with the UUID " +
                                             options_.forget)
                   : ExitDone;
    }
    if (lines.empty()) {
        std::cout << "Nothing left behind by an interrupted wipe.\n";
    }
    return ExitDone;
}

// Runs no leftover recovery (see Run), and takes no confirmation, because it changes no volume.
int CliCommands::Audit() {
    const char letter = options_.drive;
    if (!DriveMountPoint(letter)) {
        return UnmappedDrive(letter);
    }
    const auto volume = ResolveDriveVolume(letter);
    if (!volume) {
        return Problem(ExitFailed, GetDriveDisplayName(letter) + Texts::NotAccessible);
    }
    int code = 0;
    if (!ClaimReport(code)) {
        return code;
    }
    // Checked here rather than through the destroyed argument of ClaimReport so that the message
    // can say the audit leaves the drive unchanged; exit code 2.
    if (report_ && OnVolume(report_->FolderDevice(), *volume)) {
        // Writing it there could overwrite the very free blocks the audit looks at.
        return Problem(ExitUsage, "--report: " + options_.report + " is on drive " +
                                      DriveName(letter) +
                                      ", which the audit leaves as it is; write the report "
                                      "to another volume");
    }
    InstallStopSignalHandlers();
    std::cout << "Auditing the free space of drive " << PrintableText(GetDriveDisplayName(*volume))
              << '\n'
              << std::flush;
    // The progress goes to standard error and starts only at the first callback, since the total
    // is known only then.
    ProgressPrinter progress(std::cerr, IsTerminal(ConsoleStream::Error), {}, TerminalColumns());
    bool started = false;
    const auto result =
        FreeSpaceAudit::Run(*volume, options_.find, [&](std::uint64_t done, std::uint64_t total) {
            if (!started) {
                progress.Start(total);
                progress.SetStage("reading the free space");
                started = true;
            }
            progress.Update(done);
            // Returning false once a stop signal has arrived is how the audit is asked to stop.
            return StopSignalReceived() == 0;
        });
    if (started) {
        progress.Finish();
    }
    if (!result) {
        return Problem(result.error().refused ? ExitUsage : ExitFailed, result.error().text);
    }
    std::cout << PrintableText(result->Summary()) << std::flush;
    const int exitCode = result->outcome == "interrupted" ? ExitInterrupted : ExitDone;
    if (!report_) {
        return exitCode;
    }
    if (const auto saved = result->Save(*report_); !saved) {
        Problem(ExitFailed, "the audit report was not written: " + saved.error());
        // A report that cannot be written turns a finished audit into exit 1 but keeps 130 for an
        // interrupted one.
        return exitCode == ExitDone ? ExitFailed : exitCode;
    }
    std::cerr << "Audit report written to " << PrintableText(options_.report) << '\n';
    return exitCode;
}

// report_ is cleared first, so a failed claim leaves no file held. When destroyed is given, a
// claimed file whose folder lies on that volume is turned into an error.
bool CliCommands::ClaimReport(int& exitCode, const VolumeIdentity* destroyed) {
    if (options_.report.empty()) {
        return true;
    }
    report_.reset();
    auto claimed = OutputFile::Claim(options_.report);
    if (claimed && destroyed && OnVolume(claimed->FolderDevice(), *destroyed)) {
        claimed = tl::make_unexpected(
            options_.report + " is on drive " + DriveName(destroyed->letter) +
            ", which this command destroys; write the report to another volume");
    }
    if (!claimed) {
        exitCode = Problem(ExitUsage, "--report: " + claimed.error());
        return false;
    }
    report_ = std::move(*claimed);
    return true;
}

// The summary always goes to standard error. When --report was given but no file is held, the save
// counts as failed with an empty reason. A failed save turns exit 0 into 1 and keeps any other
// code, e.g. 130 stays 130.
int CliCommands::FinishRun(const ErasureReport& report, int exitCode) const {
    std::cerr << PrintableText(report.Summary()) << std::flush;
    if (options_.report.empty()) {
        return exitCode;
    }
    const auto saved = report_ ? report.Save(*report_) : tl::make_unexpected(std::string());
    if (!saved) {
        Problem(ExitFailed, "the erasure report was not written: " + saved.error());
        return exitCode == ExitDone ? ExitFailed : exitCode;
    }
    std::cerr << "Erasure report written to " << PrintableText(options_.report) << '\n';
    return exitCode;
}
