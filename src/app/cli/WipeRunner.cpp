/*
 * Runs one free-space wipe by wiring the eraser's events to the terminal. Lambdas in Run share
 * pass, part and checking state to build the progress stage, write log lines, collect names of
 * temporary files left behind, and turn a stop signal into a stop request. A VolumeWatch compares
 * the mount point's device number with the one at the start. Once it changes, no temporary file is
 * created, I/O errors abort, and the outcome is Failed whatever else happened.
 */
#include "app/cli/WipeRunner.h"

#include "app/cli/ErrorAnswerer.h"
#include "app/cli/ProgressPrinter.h"
#include "app/cli/WipeLog.h"
#include "engine/SpaceEraser.h"
#include "app/cli/Console.h"
#include "platform/volume/MountTable.h"
#include "platform/VolumeApi.h"
#include "settings/GlobalsAndOptions.h"
#include "wipers/Wipers.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

// ReleaseMethod in every case, also when an event handler throws.
struct MethodBinding {
    TEraser& eraser;
    bool bound;
    // bound holds BindMethod's result, and only a successful bind is released in the destructor,
    // also during unwinding.
    MethodBinding(TEraser& e, TWipeMethod* m) : eraser(e), bound(e.BindMethod(m)) {}
    ~MethodBinding() {
        if (bound) {
            eraser.ReleaseMethod();
        }
    }
    MethodBinding(const MethodBinding&) = delete;
    MethodBinding& operator=(const MethodBinding&) = delete;
};

// Notices when the volume of a drive leaves its mount point during the wipe. The drive's
// paths then lead to the folder underneath, on another file system, where the wipe must
// not go on filling temporary files.
class VolumeWatch {
public:
    explicit VolumeWatch(char drive) {
        // Without a mount point, or with none found in the mount table, devno_ stays empty and
        // Lost is always false.
        if (auto mountPoint = DriveMountPoint(drive)) {
            mountPoint_ = *mountPoint;
            devno_ = Current();
        }
    }
    bool Lost() {
        if (lost_ || !devno_) {
            return lost_;
        }
        // Once the device number differs, or no entry contains the mount point, lost_ stays true
        // without the mount table being read again.
        lost_ = Current() != devno_;
        return lost_;
    }
    // At most once a second, for the per-block progress event.
    bool LostThrottled() {
        auto now = std::chrono::steady_clock::now();
        // lastCheck_ starts at the clock's epoch, so the first call reads the mount table.
        if (now - lastCheck_ < std::chrono::seconds(1)) {
            return lost_;
        }
        lastCheck_ = now;
        return Lost();
    }
    const std::string& MountPoint() const { return mountPoint_; }

private:
    std::optional<dev_t> Current() const {
        MountTable table = MountTable::Load();
        const MountEntry* entry = table.FindContaining(mountPoint_);
        return entry ? std::optional<dev_t>(entry->devno) : std::nullopt;
    }
    std::string mountPoint_;
    std::optional<dev_t> devno_;
    bool lost_ = false;
    std::chrono::steady_clock::time_point lastCheck_{};
};

std::string MiBText(std::int64_t bytes) {
    char buf[32];
    // For example, 1572864 bytes gives "1.5 MiB".
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return buf;
}

} // namespace

const char* WipeRunner::OutcomeText(Outcome outcome) {
    switch (outcome) {
    case Outcome::Completed:
        return "Wiping completed.";
    case Outcome::Interrupted:
        return "Wiping interrupted by user.";
    case Outcome::Failed:
        break;
    }
    // Failed breaks out of the switch, and any other value also lands on the failure text.
    return "Wiping failed.";
}

WipeRunner::Outcome WipeRunner::Run(char drive, const WipeSettings& settings) {
    TSpaceEraser eraser;
    eraser.UserBufferSize = settings.bufferBytes;
    eraser.DirectWrites = settings.directWrites;
    IgnoreAllErrors = settings.onError == OnErrorPolicy::Ignore;

    bool terminal = IsTerminal(ConsoleStream::Error);
    ProgressPrinter progress(std::cerr, terminal, {}, terminal ? TerminalColumns() : 0);
    WipeLog log(std::cout, &progress);
    ErrorAnswerer answerer(settings.onError, std::cerr, ReadConsoleLine, log, &progress);

    VolumeWatch watch(drive);
    const std::string lostText = "the volume of drive " + std::string(1, drive) +
                                 ": left its mount point " + watch.MountPoint() +
                                 " during the wipe";
    const int passCount = settings.method ? settings.method->PassCount() : 0;
    int pass = 0, pieceNo = 0, pieceCount = 0;
    bool checking = false;
    bool progressStarted = false;
    // For example, passCount 3, pass 1 while checking, part 1 of 2 gives "pass 2 of 3 (check),
    // part 1 of 2"; a single part adds no part text.
    auto updateStage = [&] {
        std::string stage = "pass " + std::to_string(pass + 1) + " of " + std::to_string(passCount);
        if (checking) {
            stage += " (check)";
        }
        if (pieceCount > 1) {
            stage += ", part " + std::to_string(pieceNo) + " of " + std::to_string(pieceCount);
        }
        progress.SetStage(stage);
    };

    eraser.OnSpaceWipeStart = [&](TObject*, char, std::int64_t freeSpace) {
        progressStarted = true;
        // A negative total size is clamped to 0 before the unsigned conversion.
        progress.Start(
            static_cast<std::uint64_t>(std::max<std::int64_t>(eraser.TotalWipeSize(), 0)));
        std::cerr << "Free space of drive " << drive << ": " << MiBText(freeSpace) << '\n';
        if (eraser.UnreachableReservedBytes > 0) {
            std::cerr << "Note: " << MiBText(eraser.UnreachableReservedBytes)
                      << " of reserved space cannot be reached by this wipe\n";
        } else if (eraser.UnreachableReservedBytes < 0) {
            std::cerr << "Note: the file system may keep reserved space that this wipe cannot "
                         "reach (run as root to reach it, or to measure it)\n";
        }
    };
    eraser.OnTemporaryCreate = [&](TObject*, const std::string&, std::int64_t, int no, int count) {
        // Raised before the file is created: throwing keeps it off the wrong file system.
        if (watch.Lost()) {
            // The exception leaves WipeFreeSpace and is caught below, where it is swallowed only
            // while the watch reports the volume lost.
            throw std::runtime_error(lostText);
        }
        pieceNo = no;
        pieceCount = count;
        if (count > 1) {
            char line[96];
            std::snprintf(line, sizeof line, "Wiping drive surface in 2GB parts - part %d of %d",
                          no, count);
            log.Add(line);
        }
    };
    // Only the eraser's own files reach the clean-up (never a name somebody else took),
    // so these are the files a person may have to delete by hand.
    std::vector<std::string> undeletedNames;
    eraser.OnTemporaryDelete = [&](TObject*, const std::string& name, bool deletedOK) {
        if (!deletedOK) {
            undeletedNames.push_back(name);
        }
    };
    eraser.OnPassStart = [&](TObject*, int p) {
        pass = p;
        checking = false;
        updateStage();
        log.Add("Wipe pass " + std::to_string(p + 1) + " in progress");
    };
    eraser.OnCRCStart = [&](TObject*, int p) {
        pass = p;
        checking = true;
        updateStage();
        log.AddOpen("Checking pass " + std::to_string(p + 1) + " ...");
    };
    eraser.OnShowProgress = [&](TObject*, std::int64_t done) {
        progress.Update(static_cast<std::uint64_t>(std::max<std::int64_t>(done, 0)));
        // RequestStop is called only once. Both a stop signal and a lost volume end the wipe this
        // way, with the mount check made at most once a second.
        if ((StopSignalReceived() != 0 || watch.LostThrottled()) && !eraser.StopRequested()) {
            eraser.RequestStop(true);
        }
    };
    eraser.OnIOError = [&](TObject* sender, TEraseIOErrors io, const std::string& msg, int code,
                           TErrorHandlingDecision& decision) {
        if (watch.Lost()) {
            // Nothing of the drive can be reached any more; no question can change that.
            decision = ehAbort;
            return;
        }
        answerer.IOError(sender, io, msg, code, decision);
    };
    eraser.OnCRCError = [&](TObject* sender, int p, TErrorHandlingDecision& decision) {
        answerer.CRCError(sender, p, decision);
    };

    bool wipedOK = false;
    // A stop that came before the wipe: the job would withdraw it, so no wipe at all.
    bool stoppedEarly = StopSignalReceived() != 0;
    if (!stoppedEarly) {
        // The method stays bound only inside this block, so it is released before the outcome is
        // reported. If binding fails, no wipe runs and wipedOK stays false, giving Failed.
        MethodBinding binding(eraser, settings.method);
        if (binding.bound) {
            try {
                wipedOK = eraser.WipeFreeSpace(drive);
            } catch (const std::runtime_error&) {
                if (!watch.Lost()) {
                    // Any other runtime_error, with the volume still in place, goes on to the
                    // caller.
                    throw;
                }
                wipedOK = false;
            }
        }
    }
    if (progressStarted) {
        progress.Finish();
    }
    // Writes a checking line that is still open, so the outcome line follows it.
    log.Flush();
    firstFailure_ = answerer.FirstFailure();

    if (watch.Lost()) {
        // Its temporary files could not be deleted through the drive's paths any more.
        firstFailure_ = lostText;
        // For example, undeleted names a and b add "; once it is mounted again, delete what is
        // left of a b".
        if (!undeletedNames.empty()) {
            firstFailure_ += "; once it is mounted again, delete what is left of";
            for (const auto& n : undeletedNames) {
                firstFailure_ += " " + n;
            }
        }
        log.Add(OutcomeText(Outcome::Failed));
        return Outcome::Failed;
    }
    // A stop outranks success: a wipe that finished after a stop was requested still reports
    // Interrupted.
    Outcome outcome = (stoppedEarly || eraser.StopRequested()) ? Outcome::Interrupted
                      : wipedOK                                ? Outcome::Completed
                                                               : Outcome::Failed;
    log.Add(OutcomeText(outcome));
    return outcome;
}
