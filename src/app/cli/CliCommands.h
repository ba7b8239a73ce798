// The commands of voidmark-cli, each returning the process exit code.
#pragma once

#include "app/cli/CliArguments.h"
#include "platform/drives/VolumeIdentity.h"
#include "platform/util/OutputFile.h"

#include <optional>
#include <string>

class VolumeFormatter;
struct ErasureReport;
struct WipeSettings;

constexpr int ExitDone = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2; // bad arguments, or refused before anything was changed
constexpr int ExitInterrupted = 130;

class CliCommands {
public:
    explicit CliCommands(const CliOptions& options) : options_(options) {}
    int Run();

private:
    int Drives();
    int Methods();
    int WipeFreeSpace();
    int Format();
    int SecureFormat();
    int ImportReg();
    int Recover();
    int Audit();

    // One line "voidmark-cli: problem" on standard error; returns code.
    int Problem(int code, const std::string& message) const;
    // The usage problem of a letter that maps to no volume.
    int UnmappedDrive(char letter) const;
    // Asks to type "yes"; without a terminal only --yes lets it go on.
    bool Confirm(const std::string& question, const std::string& what) const;
    // The method of the run (--method or the setting); false with a message printed and
    // exitCode set.
    bool ResolveMethod(int& index, int& exitCode) const;
    // The wipe of the run: the options given, else the settings.
    WipeSettings RunWipeSettings(int methodIndex) const;
    // --on-error, else the "ShowErrors" setting: ask, or ignore.
    OnErrorPolicy ErrorPolicy() const;
    // The checks before a format, which change nothing: the volume at the letter is still
    // the one read for the confirmation, the file system can be created, the volume may be
    // formatted (by root), the label fits. 0 with fsName set to the file
    // system to create, else the exit code, with a message printed.
    int CheckFormatTarget(VolumeFormatter& formatter, const std::optional<VolumeIdentity>& volume,
                          std::string& fsName) const;

    // Claims the --report file (if given) before the run: only a new file or a regular
    // file of the caller's, in a folder that can be written and, when destroyed is set,
    // not on the volume the command destroys. False with the message printed and exitCode
    // set.
    bool ClaimReport(int& exitCode, const VolumeIdentity* destroyed = nullptr);
    // The summary of a run on standard error and its report in the --report file; the exit
    // code of the run (a report that cannot be written fails a run that was done).
    int FinishRun(const ErasureReport& report, int exitCode) const;

    const CliOptions& options_;
    std::optional<OutputFile> report_;
};
