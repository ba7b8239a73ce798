// One wipe of a drive's free space, run for a front end: the eraser set up from the
// settings, its events turned into log lines and progress on the front end's view, its
// failures into reports the front end asks about, the user's stop into a stop request;
// the method bound for the wipe and released in every case. The wipe is tied to the
// confirmed volume: if another volume is found at its mount point, or none, the wipe stops
// before it writes anything more, and the outcome says the volume was lost.
#pragma once

#include "platform/drives/VolumeIdentity.h"
#include "session/ErasureReport.h"
#include "session/ErrorReporter.h"
#include "session/WipeSettings.h"

#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <vector>

class CrashJournal;
class IWipeView;
class IQuestionAsker;
class TSpaceEraser;
struct JournalVolume;

enum class WipeOutcome { Completed, Failed, Interrupted, VolumeLost };

class WipeSession {
public:
    WipeSession(IWipeView& view, IQuestionAsker& asker) : view_(view), asker_(asker) {}

    // Wipes the free space of the volume; its temporary files are gone when it returns
    // (those that could not be deleted are listed in UndeletedFiles()). The last log line
    // is the outcome text.
    WipeOutcome Run(const VolumeIdentity& volume, const WipeSettings& settings);

    // The first failure of the run ("Error writing to file", "CRC check failed", or why
    // the volume was lost), empty if none.
    const std::string& FirstFailure() const { return firstFailure_; }
    // Temporary files the clean-up could not delete.
    const std::vector<std::string>& UndeletedFiles() const { return undeleted_; }
    // What the wipe did not reach ("12.0 MiB of free space was not reached (compression)"),
    // empty when it reached all it could.
    const std::string& NotReached() const { return notReached_; }
    std::int64_t NotReachedBytes() const { return notReachedBytes_; }
    // Every failure of the run with the answers given.
    const std::vector<ErrorReporter::Failure>& Failures() const { return failures_; }

    // The record of the last run (filled also when it failed or was stopped).
    const ErasureReport& Report() const { return report_; }

    // Whether the run names deleted data that is not free space (snapshots, deleted files
    // still open, small files in metadata). A secure format's wipe does not: its full
    // format left none.
    void NameDataNotInFreeSpace(bool name) { nameDataNotInFreeSpace_ = name; }

    static const char* OutcomeText(WipeOutcome outcome);

    // Why volume is no target for a wipe of free space: a file system that keeps its files in
    // memory (tmpfs, devtmpfs) or is the kernel's own (proc, sysfs, cgroup ...). Asked before
    // the user confirms, and again by Run() before anything is written.
    static tl::expected<void, std::string> CheckTarget(const VolumeIdentity& volume);

    // For a process that is about to exit without unwinding (its display is gone): ends the
    // running wipe's crash journal, so that the leftover recovery can take it and delete the
    // wipe's files. Nothing when no wipe runs.
    void EndJournalForExit();

private:
    static WipeOutcome Outcome(bool lost, bool stopped, bool wipedOK);
    // Begins the run's crash journal; a note tells the user when it cannot be written.
    void BeginJournal(CrashJournal& journal, const JournalVolume& volume);
    // The first failure, the failures and what was not reached, from the ended wipe.
    void TakeResults(const TSpaceEraser& eraser, const ErrorReporter& reporter);
    // Names on the view and in the report the deleted data on volume that the wipe could
    // not reach because it is not free space.
    void NameDataNotInFreeSpace(const VolumeIdentity& volume);
    // Why a wipe whose volume left its mount point failed, with the files left behind.
    std::string LostText(const VolumeIdentity& volume) const;

    IWipeView& view_;
    IQuestionAsker& asker_;
    std::string firstFailure_;
    std::vector<std::string> undeleted_;
    std::vector<ErrorReporter::Failure> failures_;
    std::string notReached_;
    std::int64_t notReachedBytes_ = 0;
    ErasureReport report_;
    CrashJournal* runningJournal_ = nullptr; // while Run() runs
    bool nameDataNotInFreeSpace_ = true;
};
