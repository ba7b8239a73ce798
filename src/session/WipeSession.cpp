#include "session/WipeSession.h"

#include "engine/SpaceEraser.h"
#include "platform/drives/MountTable.h"
#include "platform/drives/VolumeHold.h"
#include "platform/util/CrashJournal.h"
#include "platform/util/SafeFile.h"
#include "platform/win32/VolumeApi.h"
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

std::string PassKindText(const TWipePass& pass) {
    char buf[48];
    switch (pass.Kind) {
    case pkConstant:
        std::snprintf(buf, sizeof buf, "constant 0x%02X", pass.Value);
        return buf;
    case pkRandom:
        std::snprintf(buf, sizeof buf, "random 0x%02X-0x%02X", pass.RandomLow, pass.RandomHigh);
        return buf;
    case pkPattern:
        break;
    }
    std::string text = "pattern";
    for (unsigned char c : pass.Pattern) {
        if (c == 0) {
            break;
        }
        std::snprintf(buf, sizeof buf, " %02X", c);
        text += buf;
    }
    return text;
}

const char* AnswerWord(TErrorHandlingDecision decision) {
    static const char* const words[] = {"retry", "ignore", "skip", "abort"};
    return decision <= ehAbort ? words[decision] : "ignore";
}

const char* OutcomeWord(WipeOutcome outcome) {
    switch (outcome) {
    case WipeOutcome::Completed:
        return "completed";
    case WipeOutcome::Interrupted:
        return "interrupted";
    case WipeOutcome::VolumeLost:
        return "volume lost";
    case WipeOutcome::Failed:
        break;
    }
    return "failed";
}

// What the report says of the volume: the mount, its device and the disk behind it.
ErasureReport::Volume DescribeVolume(const VolumeIdentity& volume) {
    ErasureReport::Volume v;
    v.letter = std::string(1, volume.letter) + ":";
    v.mountPoint = volume.mountPoint;
    const MountTable mounts = MountTable::Load();
    if (const MountEntry* entry = mounts.FindTarget(volume.mountPoint)) {
        v.fileSystem = entry->fileSystem;
        if (entry->source.rfind("/dev/", 0) == 0) {
            v.device = entry->source;
            v.uuid = MountTable::Uuid(entry->source);
        }
    }
    if (volume.blockDevice) {
        v.model = MountTable::DiskModel(volume.device);
        v.serial = MountTable::DiskSerial(volume.device);
    }
    ULONGLONG available = 0, total = 0, free = 0;
    if (GetDiskFreeSpaceExA((std::string(1, volume.letter) + ":\\").c_str(), &available, &total,
                            &free)) {
        v.sizeBytes = total;
    }
    return v;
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
    notReached_.clear();
    notReachedBytes_ = 0;
    report_ = ErasureReport{};
    report_.toolVersion = VOIDMARK_VERSION;
    report_.host = ComputerName();
    report_.started = std::time(nullptr);
    report_.volume = DescribeVolume(volume);
    if (settings.method) {
        report_.methodName = settings.method->Name;
        for (int i = 0; i < settings.method->PassCount(); ++i) {
            ErasureReport::Pass pass;
            pass.number = i + 1;
            pass.kind = PassKindText(*settings.method->GetPass(i));
            pass.verified = settings.method->GetPass(i)->Verify;
            report_.passes.push_back(pass);
        }
    }
    // Ends the report however the run leaves.
    struct ReportEnd {
        ErasureReport& report;
        ~ReportEnd() { report.ended = std::time(nullptr); }
    } reportEnd{report_};

    // Every path of the drive leads to this volume from here on, wherever it goes.
    VolumeHold hold(volume);
    if (!hold.Held()) {
        firstFailure_ = "drive " + std::string(1, volume.letter) + ": " + hold.Problem();
        return WipeOutcome::VolumeLost;
    }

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
        report_.freeSpaceBytes = freeSpace;
        report_.unreachableReservedBytes = eraser.UnreachableReservedBytes;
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
        // Raised once the file exists, before its first write: a volume that left its mount
        // point gets no more data (the file itself is on the held volume and is deleted).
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
        if (p >= 0 && p < static_cast<int>(report_.passes.size()) && !report_.passes[p].verified) {
            report_.passes[p].check = "not verified";
        }
        view_.AddLogLine(FormatText(Texts::PassLine, {p + 1}));
    };
    eraser.OnCRCStart = [&](TObject*, int p) {
        pass = p;
        checking = true;
        if (p >= 0 && p < static_cast<int>(report_.passes.size()) &&
            report_.passes[p].check != "failed") {
            report_.passes[p].check = "passed";
        }
        view_.AddCheckingLine(FormatText(Texts::CheckLine, {p + 1}));
    };
    // Bytes per pass from the progress: what is written while a pass runs, what is read
    // while it is checked (a rewrite after a failed check counts again).
    std::int64_t lastDone = 0;
    eraser.OnShowProgress = [&](TObject*, std::int64_t done) {
        if (done > lastDone && pass >= 0 && pass < static_cast<int>(report_.passes.size())) {
            (checking ? report_.passes[pass].bytesRead : report_.passes[pass].bytesWritten) +=
                done - lastDone;
        }
        lastDone = done;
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
        if (p >= 0 && p < static_cast<int>(report_.passes.size())) {
            report_.passes[p].check = "failed";
            report_.passes[p].answer = AnswerWord(decision);
        }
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
    notReachedBytes_ = eraser.NotReachedBytes;
    if (eraser.NotReachedBytes > 0) {
        // The files were written, yet the free space was not all covered: not a completed
        // wipe, and the user is told how much and why.
        const std::string reasons = NotReachedReasonText(eraser.NotReachedReasons);
        notReached_ = MiBText(eraser.NotReachedBytes) + " of free space was not reached" +
                      (reasons.empty() ? std::string() : " (" + reasons + ")");
        if (firstFailure_.empty()) {
            firstFailure_ = notReached_;
        }
    }

    report_.notReachedBytes = std::max<std::int64_t>(eraser.NotReachedBytes, 0);
    report_.notReachedReason = NotReachedReasonText(eraser.NotReachedReasons);
    for (const auto& failure : failures_) {
        report_.errors.push_back({failure.text, failure.count, AnswerWord(failure.answer)});
    }
    report_.undeletedFiles = undeleted_;
    const WipeOutcome outcome =
        Outcome(guard.Lost(), stoppedEarly || eraser.StopRequested(), wipedOK);
    report_.outcome = OutcomeWord(outcome);
    if (outcome == WipeOutcome::VolumeLost) {
        // The wipe stopped when its volume left the drive's mount point.
        firstFailure_ = lostText;
        if (!undeleted_.empty()) {
            firstFailure_ += "; once it is mounted again, delete what is left of";
            for (const auto& name : undeleted_) {
                firstFailure_ += " " + name;
            }
        }
    }
    return outcome;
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
