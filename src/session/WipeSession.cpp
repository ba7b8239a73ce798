#include "session/WipeSession.h"

#include "engine/SpaceEraser.h"
#include "platform/CrashJournal.h"
#include "platform/volume/MountTable.h"
#include "session/ErrorReporter.h"
#include "session/QuestionAsker.h"
#include "session/SessionTexts.h"
#include "session/WipeView.h"
#include "wipers/Wipers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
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
    bool Lost() {
        if (!lost_) {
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
    std::chrono::steady_clock::time_point lastCheck_{};
};

std::string MiBText(std::int64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return buf;
}

JournalVolume JournalOf(const VolumeIdentity& volume) {
    JournalVolume record;
    record.device = volume.device;
    record.mountPoint = volume.mountPoint;
    const MountTable mounts = MountTable::Load();
    if (const MountEntry* entry = mounts.FindTarget(volume.mountPoint);
        entry && entry->source.rfind("/dev/", 0) == 0) {
        record.uuid = MountTable::Uuid(entry->source);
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

WipeOutcome WipeSession::Run(const VolumeIdentity& volume, const WipeSettings& settings) {
    firstFailure_.clear();
    undeleted_.clear();
    failures_.clear();

    // On disk before the eraser changes anything, so a run that is killed can be cleaned
    // up by the next start.
    CrashJournal journal;
    std::string journalProblem;
    if (!journal.Begin(JournalOf(volume), journalProblem)) {
        view_.ShowNote("Note: " + journalProblem +
                       "; if this wipe is killed, its temporary files stay behind");
    }
    ScopedCrashJournal journalInForce(journal);

    TSpaceEraser eraser;
    settings.ApplyTo(eraser);
    ErrorReporter reporter(asker_, view_);
    VolumeGuard guard(volume);
    const std::string drive(1, volume.letter);
    const std::string lostText = "the volume of drive " + drive + ": left its mount point " +
                                 volume.mountPoint + " during the wipe";

    const int passCount = settings.method ? settings.method->PassCount() : 0;
    int pass = 0, pieceCount = 0, pieceNo = 0;
    bool checking = false;
    auto stage = [&] {
        std::string text = "pass " + std::to_string(pass + 1) + " of " + std::to_string(passCount);
        if (checking) {
            text += " (check)";
        }
        if (pieceCount > 1) {
            text += ", part " + std::to_string(pieceNo) + " of " + std::to_string(pieceCount);
        }
        return text;
    };

    eraser.OnSpaceWipeStart = [&](TObject*, char, std::int64_t freeSpace) {
        view_.ShowNote("Free space of drive " + drive + ": " + MiBText(freeSpace));
        if (eraser.UnreachableReservedBytes > 0) {
            view_.ShowNote("Note: " + MiBText(eraser.UnreachableReservedBytes) +
                           " of reserved space cannot be reached by this wipe");
        } else if (eraser.UnreachableReservedBytes < 0) {
            view_.ShowNote("Note: the file system may keep reserved space that this wipe "
                           "cannot reach (run as root to reach it, or to measure it)");
        }
    };
    eraser.OnTemporaryCreate = [&](TObject*, const std::string&, std::int64_t, int no, int count) {
        // Raised before the file is created: throwing keeps it off the wrong file system.
        if (guard.Lost()) {
            throw VolumeLostError();
        }
        pieceNo = no;
        pieceCount = count;
        if (count > 1) {
            view_.AddLogLine(FormatText(Texts::PartsLine, {no, count}));
        }
    };
    // Only the eraser's own files reach the clean-up (never a name somebody else took), so
    // these are the files a person may have to delete by hand.
    eraser.OnTemporaryDelete = [&](TObject*, const std::string& name, bool deletedOK) {
        if (!deletedOK) {
            undeleted_.push_back(name);
        }
    };
    eraser.OnPassStart = [&](TObject*, int p) {
        pass = p;
        checking = false;
        view_.AddLogLine(FormatText(Texts::PassLine, {p + 1}));
    };
    eraser.OnCRCStart = [&](TObject*, int p) {
        pass = p;
        checking = true;
        view_.AddCheckingLine(FormatText(Texts::CheckLine, {p + 1}));
    };
    eraser.OnShowProgress = [&](TObject*, std::int64_t done) {
        view_.ShowProgress(std::max<std::int64_t>(done, 0),
                           std::max<std::int64_t>(eraser.TotalWipeSize(), 0), stage());
        view_.ProcessPendingEvents();
        if ((view_.StopWanted() || guard.LostThrottled()) && !eraser.StopRequested()) {
            eraser.RequestStop(true);
        }
    };
    eraser.OnIOError = [&](TObject* sender, TEraseIOErrors io, const std::string& msg, int code,
                           TErrorHandlingDecision& decision) {
        if (guard.Lost()) {
            // Nothing of the drive can be reached any more; no question can change that.
            decision = ehAbort;
            return;
        }
        reporter.IOError(sender, io, msg, code, decision);
    };
    eraser.OnCRCError = [&](TObject* sender, int p, TErrorHandlingDecision& decision) {
        reporter.CRCError(sender, p, decision);
    };

    bool wipedOK = false;
    // A stop that came before the wipe: the engine would withdraw it, so no wipe at all.
    const bool stoppedEarly = view_.StopWanted();
    if (!stoppedEarly && !guard.Lost()) {
        MethodBinding binding(eraser, settings.method);
        if (binding.bound) {
            try {
                wipedOK = eraser.WipeFreeSpace(volume.letter);
            } catch (const VolumeLostError&) {
                wipedOK = false;
            }
        }
    }
    firstFailure_ = reporter.FirstFailure();
    failures_ = reporter.Failures();

    if (guard.Lost()) {
        // Its temporary files could not be deleted through the drive's paths any more.
        firstFailure_ = lostText;
        if (!undeleted_.empty()) {
            firstFailure_ += "; once it is mounted again, delete what is left of";
            for (const auto& name : undeleted_) {
                firstFailure_ += " " + name;
            }
        }
        return WipeOutcome::VolumeLost;
    }
    if (stoppedEarly || eraser.StopRequested()) {
        return WipeOutcome::Interrupted;
    }
    return wipedOK ? WipeOutcome::Completed : WipeOutcome::Failed;
}
