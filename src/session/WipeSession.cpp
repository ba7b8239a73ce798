#include "session/WipeSession.h"

#include "engine/DiskInfo.h"
#include "engine/SpaceEraser.h"
#include "platform/drives/FileSystemFacts.h"
#include "platform/drives/MountTable.h"
#include "platform/drives/VolumeHold.h"
#include "platform/util/ProgramFolders.h"
#include "platform/util/ScopeExit.h"
#include "platform/volume/UnreachableData.h"
#include "session/CrashJournal.h"
#include "session/ErasureReportRecorder.h"
#include "session/ErrorReporter.h"
#include "session/FreeExtentStage.h"
#include "session/QuestionAsker.h"
#include "session/SessionTexts.h"
#include "session/WipeView.h"
#include "wipers/Wipers.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace {

// ReleaseMethod in every case, also when an event handler throws.
struct MethodBinding {
    TEraser& eraser;
    bool bound;
    MethodBinding(TEraser& e, TWipeMethod* m) : eraser(e), bound(m != nullptr && e.BindMethod(m)) {}
    ~MethodBinding() {
        if (bound) {
            eraser.ReleaseMethod();
        }
    }
    MethodBinding(const MethodBinding&) = delete;
    MethodBinding& operator=(const MethodBinding&) = delete;
};

// Thrown from an event to end the wipe before it touches a volume that is not the one
// confirmed (the drive's paths would lead to the file system underneath, or to another).
struct VolumeLostError : std::runtime_error {
    VolumeLostError() : std::runtime_error("volume lost") {}
};

// Notices when the confirmed volume leaves its mount point during the wipe.
class VolumeGuard {
public:
    explicit VolumeGuard(const VolumeIdentity& volume) : volume_(volume) {}
    // While the wipe itself has the volume unmounted (its free extents written through the
    // device), its absence is no loss.
    void SetAway(bool away) { away_ = away; }
    bool Lost() {
        if (!lost_ && !away_) {
            lost_ = !SameVolumeMounted(volume_);
        }
        return lost_;
    }
    // At most once a second, for the per-block progress event.
    bool LostThrottled() {
        auto now = std::chrono::steady_clock::now();
        if (now - lastCheck_ < std::chrono::seconds(1)) {
            return lost_;
        }
        lastCheck_ = now;
        return Lost();
    }

private:
    const VolumeIdentity& volume_;
    bool lost_ = false;
    bool away_ = false;
    std::chrono::steady_clock::time_point lastCheck_{};
};

// The view's side of the eraser's events: the log lines, notes and progress of the wipe,
// the user's stop, the failures asked about, the files left undeleted. A volume that left
// its mount point ends the wipe before it writes anything more.
class ViewEvents {
public:
    ViewEvents(IWipeView& view, ErrorReporter& reporter, VolumeGuard& guard, char letter,
               std::string mountPoint, int passCount, std::vector<std::string>& undeleted,
               bool flash)
        : view_(view), reporter_(reporter), guard_(guard), drive_(1, letter),
          mountPoint_(std::move(mountPoint)), passCount_(passCount), undeleted_(undeleted),
          flash_(flash) {}
    ViewEvents(const ViewEvents&) = delete;
    ViewEvents& operator=(const ViewEvents&) = delete;

    void Subscribe(TSpaceEraser& eraser) {
        eraser.OnSpaceWipeStart = [this, &eraser](TObject*, char, std::int64_t freeSpace) {
            view_.ShowNote("Free space of drive " + drive_ + ": " + MiBText(freeSpace));
            if (eraser.UnreachableReservedPartial) {
                view_.ShowNote(
                    "Note: " +
                    (eraser.UnreachableReservedBytes.value_or(0) > 0
                         ? "at least " + MiBText(*eraser.UnreachableReservedBytes) +
                               " of reserved space cannot be reached by the temporary files, "
                               "and the file system holds back more"
                         : std::string("the file system holds back free space that the "
                                       "temporary files cannot reach")) +
                    ", which only root can measure and reach (run as root to reach it)");
            } else if (eraser.UnreachableReservedBytes.value_or(0) > 0) {
                view_.ShowNote("Note: " + MiBText(*eraser.UnreachableReservedBytes) +
                               " of reserved space cannot be reached by the temporary files");
            } else if (!eraser.UnreachableReservedBytes) {
                view_.ShowNote("Note: the file system may keep reserved space that this wipe "
                               "cannot reach (run as root to reach it, or to measure it)");
            }
            if (flash_) {
                view_.ShowNote(Texts::FlashNote);
            }
        };
        eraser.OnTemporaryCreate = [this](TObject*, const std::string&, std::int64_t, int no,
                                          int count) {
            // Raised once the file exists, before its first write: a volume that left its
            // mount point gets no more data (the file itself is on the held volume and is
            // deleted).
            if (guard_.Lost()) {
                throw VolumeLostError();
            }
            pieceNo_ = no;
            pieceCount_ = count;
            if (count > 1) {
                view_.AddLogLine(FormatText(Texts::PartsLine, {no, count}));
            }
        };
        // Only the eraser's own files reach the clean-up (never a name somebody else took),
        // so these are the files a person may have to delete by hand.
        eraser.OnTemporaryDelete = [this](TObject*, const std::string& name, bool deletedOK) {
            if (!deletedOK) {
                // Named where the user finds it, with the drive's name the log used.
                undeleted_.push_back(MountedFileName(name, mountPoint_));
            }
        };
        eraser.OnPassStart = [this](TObject*, int p) {
            pass_ = p;
            checking_ = false;
            view_.AddLogLine(FormatText(Texts::PassLine, {p + 1}));
        };
        eraser.OnCRCStart = [this](TObject*, int p) {
            pass_ = p;
            checking_ = true;
            view_.AddCheckingLine(FormatText(Texts::CheckLine, {p + 1}));
        };
        eraser.OnShowProgress = [this, &eraser](TObject*, std::int64_t done) {
            view_.ShowProgress(std::max<std::int64_t>(done, 0),
                               std::max<std::int64_t>(eraser.TotalWipeSize(), 0), Stage());
            view_.ProcessPendingEvents();
            if ((view_.StopWanted() || guard_.LostThrottled()) && !eraser.StopRequested()) {
                eraser.RequestStop(true);
            }
        };
        eraser.OnIOError = [this](TObject* sender, TEraseIOErrors io, const std::string& msg,
                                  int code, TErrorHandlingDecision& decision) {
            if (guard_.Lost()) {
                // Nothing of the drive can be reached any more; no question can change that.
                decision = ehAbort;
                return;
            }
            reporter_.IOError(sender, io, msg, code, decision);
        };
        eraser.OnCRCError = [this](TObject* sender, int p, TErrorHandlingDecision& decision) {
            reporter_.CRCError(sender, p, decision);
        };
    }

private:
    // "pass 2 of 3 (check), part 1 of 4"
    std::string Stage() const {
        std::string text =
            "pass " + std::to_string(pass_ + 1) + " of " + std::to_string(passCount_);
        if (checking_) {
            text += " (check)";
        }
        if (pieceCount_ > 1) {
            text += ", part " + std::to_string(pieceNo_) + " of " + std::to_string(pieceCount_);
        }
        return text;
    }

    IWipeView& view_;
    ErrorReporter& reporter_;
    VolumeGuard& guard_;
    const std::string drive_;
    const std::string mountPoint_;
    const int passCount_;
    std::vector<std::string>& undeleted_;
    const bool flash_;
    int pass_ = 0, pieceCount_ = 0, pieceNo_ = 0;
    bool checking_ = false;
};

// The method bound for the wipe and released in every case; a lost volume ends it.
bool WipeWithMethod(TSpaceEraser& eraser, TWipeMethod* method, char letter) {
    MethodBinding binding(eraser, method);
    if (!binding.bound) {
        return false;
    }
    try {
        return eraser.WipeFreeSpace(letter);
    } catch (const VolumeLostError&) {
        return false;
    }
}

// The journal's record of the volume, from the mount table the run holds and the folder
// it holds: what the next start needs to find this very file system again.
JournalVolume JournalOf(const VolumeIdentity& volume, const MountTable& mounts,
                        const VolumeHold& hold) {
    JournalVolume record;
    record.device = volume.device;
    record.mountPoint = volume.mountPoint;
    if (const MountEntry* entry = mounts.FindTarget(volume.mountPoint)) {
        record.root = entry->root;
        if (entry->source.rfind("/dev/", 0) == 0) {
            record.uuid = MountTable::Uuid(entry->source);
        }
        record.mark = FileSystemMark::Read(hold.RootFd(), *entry);
    }
    return record;
}

} // namespace

const char* WipeSession::OutcomeText(WipeOutcome outcome) {
    switch (outcome) {
    case WipeOutcome::Completed:
        return Texts::WipeCompleted;
    case WipeOutcome::Interrupted:
        return Texts::WipeInterrupted;
    case WipeOutcome::Failed:
    case WipeOutcome::VolumeLost:
        break;
    }
    return Texts::WipeFailed;
}

tl::expected<void, std::string> WipeSession::CheckTarget(const VolumeIdentity& volume) {
    const FileSystemFacts* facts =
        FileSystemFacts::FindMounted(volume.fileSystem, volume.mountPoint);
    if (!facts || facts->storage == Storage::Disk) {
        return {};
    }
    const std::string where = "drive " + std::string(1, volume.letter) + ": (" + volume.mountPoint +
                              ") is " + facts->name;
    return tl::make_unexpected(
        where +
        (facts->storage == Storage::Memory
             ? ", which keeps its files in the machine's memory, not on a disk"
             : ", the kernel's own file system, not a volume") +
        "; it has no free space of a disk to wipe, and nothing was written");
}

WipeOutcome WipeSession::Run(const VolumeIdentity& volume, const WipeSettings& settings) {
    firstFailure_.clear();
    undeleted_.clear();
    failures_.clear();
    notReached_.clear();
    notReachedBytes_ = 0;
    journalProblem_.clear();
    if (auto target = CheckTarget(volume); !target) {
        firstFailure_ = target.error();
        return WipeOutcome::Failed;
    }

    // One look at the mount table for the whole run: the hold, the report and the journal
    // see the same volume, and the letter is not looked up again.
    const MountTable mounts = MountTable::Load();
    // Every path of the wipe leads to this volume from here on, wherever it goes.
    VolumeHold hold(volume, mounts);
    const ErasureReport::Volume described =
        ErasureReportRecorder::DescribeVolume(volume, mounts, hold.RootPath());
    ErasureReportRecorder recorder(report_, described, settings.method);
    const bool flash = described.medium == "flash";
    if (flash) {
        report_.mediumNote = Texts::FlashNote;
    }
    if (!hold.Held()) {
        firstFailure_ = "drive " + std::string(1, volume.letter) + ": " + hold.Problem();
        return WipeOutcome::VolumeLost;
    }
    // No journal, no wipe: a run that is killed would leave its files and the volume's
    // reserves behind with nothing to tell the next start.
    CrashJournal journal;
    if (const auto begun = BeginJournal(journal, JournalOf(volume, mounts, hold)); !begun) {
        firstFailure_ = begun.error();
        return WipeOutcome::Failed;
    }
    runningJournal_ = &journal;
    const ScopeExit notRunning([this] { runningJournal_ = nullptr; });

    TSpaceEraser eraser(&journal);
    eraser.HeldRoot = hold.RootPath();
    settings.ApplyTo(eraser);
    ErrorReporter reporter(asker_, view_);
    VolumeGuard guard(volume);
    ViewEvents events(view_, reporter, guard, volume.letter, volume.mountPoint,
                      settings.method ? settings.method->PassCount() : 0, undeleted_, flash);
    events.Subscribe(eraser);
    recorder.Subscribe(eraser);
    FreeExtentStage stage({volume, hold, journal, view_, settings.stayMounted,
                           [&guard](bool away) { guard.SetAway(away); }});
    eraser.ExtentStage = &stage;

    // A stop that came before the wipe: the engine would withdraw it, so no wipe at all.
    const bool stoppedEarly = view_.StopWanted();
    const bool wipedOK =
        !stoppedEarly && !guard.Lost() && WipeWithMethod(eraser, settings.method, volume.letter);
    const WipeOutcome outcome =
        Outcome(guard.Lost(), stoppedEarly || eraser.StopRequested(), wipedOK);
    TakeResults(eraser, reporter);
    if (!stage.Problem().empty()) {
        if (eraser.ExtentResult.Ended) {
            // The stage failed, or left the volume unmounted: that is what the user must
            // know first.
            view_.AddLogLine(stage.Problem());
            if (firstFailure_.empty() || firstFailure_ == notReached_) {
                firstFailure_ = stage.Problem();
            }
        }
        notReached_ += notReached_.empty() ? std::string() : ": " + stage.Problem();
        if (firstFailure_.rfind(MiBText(eraser.NotReachedBytes), 0) == 0) {
            firstFailure_ = notReached_;
        }
    }
    if (outcome == WipeOutcome::VolumeLost) {
        firstFailure_ = LostText(volume);
    } else if (outcome == WipeOutcome::Interrupted) {
        // A stage that could not mount the volume again is said with the stop.
        firstFailure_ = "stopped by the user" + (eraser.VolumeAway && !stage.Problem().empty()
                                                     ? "; " + stage.Problem()
                                                     : std::string());
    } else if (outcome == WipeOutcome::Completed) {
        firstFailure_.clear();
    } else if (firstFailure_.empty()) {
        firstFailure_ = "the wipe could not be run";
    }
    if (report_.freeSpaceBytes == 0 &&
        (outcome == WipeOutcome::Interrupted || outcome == WipeOutcome::Failed)) {
        // Ended before the eraser measured the free space (a stop before the start): none
        // of it was reached, and the report says how much that is.
        report_.freeSpaceBytes = std::max<std::int64_t>(0, GetDriveFreeSpace(hold.RootPath()));
    }
    recorder.DeviceStage(stage.Device(), eraser.ExtentResult.DeviceBytes, stage.AwaySeconds());
    recorder.End(eraser, failures_, undeleted_, outcome, firstFailure_);
    if (nameDataNotInFreeSpace_ && outcome != WipeOutcome::VolumeLost) {
        NameDataNotInFreeSpace(volume);
    }
    // The window's log names every stretch a pass did not write, as the report does.
    for (const ErasureReport::NotWritten& n : report_.notWritten) {
        view_.AddLogLine("Not written: " + ErasureReport::NotWrittenText(n));
    }
    if (outcome != WipeOutcome::Completed && report_.notReachedBytes > 0 && notReached_.empty()) {
        notReachedBytes_ = report_.notReachedBytes;
        notReached_ = MiBText(report_.notReachedBytes) + " of free space was not reached (" +
                      report_.notReachedReason + ")";
    }
    return outcome;
}

void WipeSession::EndJournalForExit() {
    if (runningJournal_) {
        runningJournal_->End();
    }
}

tl::expected<void, std::string> WipeSession::JournalReady() {
    CrashJournal probe;
    if (const auto begun = probe.Begin(JournalVolume{}); !begun) {
        return tl::make_unexpected(FormatText(Texts::NoJournal, {begun.error(), StateDir()}));
    }
    return {}; // ended with nothing recorded: removed
}

tl::expected<void, std::string> WipeSession::BeginJournal(CrashJournal& journal,
                                                          const JournalVolume& volume) {
    if (const auto begun = journal.Begin(volume); !begun) {
        return tl::make_unexpected(FormatText(Texts::NoJournal, {begun.error(), StateDir()}));
    }
    // A change the journal cannot record is not made (the eraser leaves the reserve, makes
    // no more files); the wipe then fails with the reason.
    journal.OnWriteFailed = [this](CrashJournal*, const std::string& why) {
        const std::string text = FormatText(Texts::JournalWriteFailed, {why});
        if (journalProblem_.empty()) {
            journalProblem_ = text;
            view_.ShowNote("Note: " + text);
        }
    };
    return {};
}

void WipeSession::TakeResults(const TSpaceEraser& eraser, const ErrorReporter& reporter) {
    // Not the first failure: one that a Retry mended did not end the run. A journal that
    // could not record a change ends the run too.
    firstFailure_ = reporter.EndingFailure().empty() ? journalProblem_ : reporter.EndingFailure();
    failures_ = reporter.Failures();
    notReachedBytes_ = eraser.NotReachedBytes;
    if (eraser.NotReachedBytes > 0 || eraser.NotReachedPartial) {
        // The files were written, yet the free space was not all covered: not a completed
        // wipe, and the user is told how much and why - where only root could measure it
        // all, what was measured and that there is more, never a figure made up.
        const std::string reasons = NotReachedReasonText(eraser.NotReachedReasons);
        const std::string why = reasons.empty() ? std::string() : " (" + reasons + ")";
        if (!eraser.NotReachedPartial) {
            notReached_ = MiBText(eraser.NotReachedBytes) + " of free space was not reached" + why;
        } else if (eraser.NotReachedBytes > 0) {
            notReached_ = "at least " + MiBText(eraser.NotReachedBytes) +
                          " of free space was not reached" + why +
                          "; the file system holds back more, an amount only root can measure";
        } else {
            notReached_ = "free space the file system holds back was not reached" + why +
                          ", an amount only root can measure";
        }
        if (firstFailure_.empty()) {
            firstFailure_ = notReached_;
        }
    }
}

void WipeSession::NameDataNotInFreeSpace(const VolumeIdentity& volume) {
    const FileSystemFacts* facts =
        FileSystemFacts::FindMounted(volume.fileSystem, volume.mountPoint);
    const UnreachableData data = UnreachableData::Find(volume, facts);
    auto name = [this](const char* kind, const std::string& text) {
        view_.ShowNote("Note: " + text);
        report_.notFreeSpace.push_back({kind, text});
    };
    for (const std::string& snapshot : data.snapshots) {
        name("snapshot", FormatText(Texts::SnapshotKeeps, {snapshot}));
    }
    for (const OpenDeletedFile& file : data.openDeleted) {
        name("still open",
             FormatText(Texts::StillOpenKeeps, {file.path, static_cast<int>(file.pid), file.process,
                                                MiBText(static_cast<std::int64_t>(file.bytes))}));
    }
    if (data.smallFilesInMetadata && facts) {
        name("small files in metadata", FormatText(Texts::MetadataKeeps, {facts->name}));
    }
}

std::string WipeSession::LostText(const VolumeIdentity& volume) const {
    // The wipe stopped when its volume left the drive's mount point.
    std::string text = "the volume of drive " + std::string(1, volume.letter) +
                       ": left its mount point " + volume.mountPoint + " during the wipe";
    if (!undeleted_.empty()) {
        // The crash journal keeps them: the next start deletes them from the volume.
        text += "; its temporary files";
        for (const auto& name : undeleted_) {
            text += " " + name;
        }
        text += " stay on it until Quorvane Voidmark (the window or voidmark-cli) is started "
                "again with the volume mounted, which deletes them";
    }
    return text;
}

WipeOutcome WipeSession::Outcome(bool lost, bool stopped, bool wipedOK) {
    if (lost) {
        return WipeOutcome::VolumeLost;
    }
    if (stopped) {
        return WipeOutcome::Interrupted;
    }
    return wipedOK ? WipeOutcome::Completed : WipeOutcome::Failed;
}
