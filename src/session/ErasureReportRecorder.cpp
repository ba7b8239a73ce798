/*
 * Fills one ErasureReport over the whole life of a wipe. The constructor resets the report and
 * records the tool, host, start time, volume and one entry per pass of the method. Subscribe
 * chains handlers onto the eraser's events, so free space and the answers to failed checks arrive
 * while it runs. End copies the engine's per-pass tallies, unwritten ranges, not-reached bytes,
 * failures and outcome. The report is held by reference and must outlive the recorder, and a
 * pass's index in report_.passes is the same 0-based index that events and tallies use.
 */
#include "session/ErasureReportRecorder.h"

#include "engine/SpaceEraser.h"
#include "platform/drives/MountTable.h"
#include "platform/drives/VolumeIdentity.h"
#include "platform/util/SafeFile.h"
#include "platform/win32/FileApi.h"
#include "platform/win32/VolumeApi.h"
#include "wipers/Wipers.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

namespace {

// A constant pass gives text like "constant 0x00" and a random pass gives its low-high range. A
// pattern pass gives "pattern" and then each byte in hex, so bytes 0x55, 0xAA, 0 give "pattern 55
// AA".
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
        // A zero byte ends the pattern, so no byte after it is shown.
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
    // The decision's value is used as the index into words, so ehRetry..ehAbort must be the first
    // four values in this order. Anything past ehAbort reads "ignore".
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
    // Any value not handled above also reads "failed".
    return "failed";
}

// Runs mine, then what the event held before.
template <typename Event, typename Handler> void RunBefore(Event& event, Handler mine) {
    // The previous handler is moved into the closure, so each chaining nests one more wrapper. The
    // args are passed as lvalues to both handlers, so a reference parameter such as the decision
    // carries changes from one handler to the next.
    event = [mine, before = std::move(event)](auto&&... args) {
        mine(args...);
        if (before) {
            before(args...);
        }
    };
}

// Runs what the event held before, then mine.
template <typename Event, typename Handler> void RunAfter(Event& event, Handler mine) {
    event = [mine, before = std::move(event)](auto&&... args) {
        if (before) {
            before(args...);
        }
        mine(args...);
    };
}

} // namespace

ErasureReportRecorder::ErasureReportRecorder(ErasureReport& report,
                                             const ErasureReport::Volume& volume,
                                             const TWipeMethod* method)
    : report_(report) {
    // Resetting first keeps nothing from an earlier run in a reused report.
    report_ = ErasureReport{};
    report_.toolVersion = VOIDMARK_VERSION;
    report_.host = ComputerName();
    report_.started = std::time(nullptr);
    report_.volume = volume;
    if (method) {
        report_.methodName = method->Name;
        for (int i = 0; i < method->PassCount(); ++i) {
            ErasureReport::Pass pass;
            // The report numbers passes from 1, while the index i stays the engine's index.
            pass.number = i + 1;
            pass.kind = PassKindText(*method->GetPass(i));
            pass.verified = method->GetPass(i)->Verify;
            report_.passes.push_back(pass);
        }
    }
}

ErasureReportRecorder::~ErasureReportRecorder() {
    // The destructor stamps the end time even when End was never reached.
    report_.ended = std::time(nullptr);
}

void ErasureReportRecorder::Subscribe(TCustomSpaceEraser& eraser) {
    // An event's pass index outside the method's passes is ignored, so it never indexes past the
    // list.
    auto known = [this](int p) { return p >= 0 && p < static_cast<int>(report_.passes.size()); };
    RunBefore(eraser.OnSpaceWipeStart, [this, &eraser](TObject*, char, std::int64_t freeSpace) {
        report_.freeSpaceBytes = freeSpace;
        // This value is read from the eraser when the free-space wipe starts, not at End.
        report_.unreachableReservedBytes = eraser.UnreachableReservedBytes;
    });
    // The answer to a failed check; the bytes and how each check ended come from the
    // engine's own count at the end.
    RunAfter(eraser.OnCRCError, [this, known](TObject*, int p, TErrorHandlingDecision& decision) {
        if (known(p)) {
            // This handler runs after the earlier handlers, so it records their final decision. A
            // Skip that an earlier handler rewrote to Abort therefore reads "abort", and a later
            // failed check on the same pass overwrites the answer.
            report_.passes[p].answer = AnswerWord(decision);
        }
    });
}

std::string ErasureReportRecorder::CheckWord(const TPassTally& tally, bool verified) {
    // The order of these tests matters. With Regions 3 and ChecksPassed 2, the pass is
    // "incomplete", but with ChecksFailed 1 as well it is "failed", even if a check was also cut.
    if (!verified) {
        return "not verified";
    }
    if (tally.Regions == 0) {
        return "not run";
    }
    if (tally.ChecksFailed > 0 || tally.NotWritten > 0) {
        return "failed";
    }
    // Passed only when the read-back of every region the pass went over ran to its end
    // and agreed.
    if (tally.ChecksCut > 0 || tally.ChecksPassed < tally.Regions) {
        return "incomplete";
    }
    return "passed";
}

void ErasureReportRecorder::End(const TCustomSpaceEraser& eraser,
                                const std::vector<ErrorReporter::Failure>& failures,
                                const std::vector<std::string>& undeletedFiles, WipeOutcome outcome,
                                const std::string& failure) {
    // The files' bytes and the device's are counted apart by the engine.
    const auto& tallies = eraser.PassTallies();
    // The loop stops at the shorter list; a pass without a tally keeps its defaults.
    for (std::size_t i = 0; i < report_.passes.size() && i < tallies.size(); ++i) {
        ErasureReport::Pass& pass = report_.passes[i];
        const TPassTally& tally = tallies[i];
        pass.bytesWritten = tally.Written;
        pass.bytesRead = tally.Checked;
        pass.bytesNotWritten = tally.NotWritten;
        pass.deviceBytesWritten = tally.DeviceWritten;
        pass.deviceBytesRead = tally.DeviceChecked;
        pass.check = CheckWord(tally, pass.verified);
        // The read-back note is kept only for verified passes.
        pass.readBackNote = pass.verified ? tally.CacheNote : std::string();
    }
    for (const TUnwrittenRange& range : eraser.UnwrittenRanges()) {
        // Each range gets the report's 1-based pass number and a text of the form "operation:
        // system text", with the system text's trailing blanks and full stops trimmed.
        report_.notWritten.push_back(
            {range.FileName, range.Pass + 1, range.Offset, range.Bytes,
             IOErrorText(range.Operation) + std::string(": ") +
                 ErrorReporter::TrimSystemText(FormatMessageText(range.Error))});
    }
    // A negative count from the engine is stored as 0.
    report_.notReachedBytes = std::max<std::int64_t>(eraser.NotReachedBytes, 0);
    report_.notReachedAtLeast = eraser.NotReachedPartial;
    report_.notReachedReason = NotReachedReasonText(eraser.NotReachedReasons);
    // Completed runs keep the eraser's figures. Example: a wipe interrupted before the eraser
    // counted anything, with freeSpaceBytes 5 GiB, reports 5 GiB not reached for reason "stopped".
    if (outcome != WipeOutcome::Completed && report_.notReachedBytes == 0 &&
        !report_.notReachedAtLeast) {
        // Ended before the eraser could tell (nothing written, or the drive not even
        // measured): none of the free space is known to be wiped.
        report_.notReachedBytes = std::max<std::int64_t>(report_.freeSpaceBytes, 0);
        // Failed and VolumeLost both give "failure".
        report_.notReachedReason = outcome == WipeOutcome::Interrupted ? "stopped" : "failure";
    }
    for (const auto& f : failures) {
        report_.errors.push_back({f.text, f.count, AnswerWord(f.answer)});
    }
    report_.undeletedFiles = undeletedFiles;
    report_.outcome = OutcomeWord(outcome);
    // The failure text and a "clear" sanitization depend on the outcome alone: a run that did not
    // complete never claims "clear".
    report_.failure = outcome == WipeOutcome::Completed ? std::string() : failure;
    report_.sanitization = outcome == WipeOutcome::Completed ? "clear" : "none";
}

void ErasureReportRecorder::DeviceStage(const std::string& device, std::int64_t bytes,
                                        double awaySeconds) {
    report_.throughDevice.device = device;
    // Bytes are stored only when a device is named, so an empty device records 0.
    report_.throughDevice.bytes = device.empty() ? 0 : bytes;
    report_.throughDevice.awaySeconds = awaySeconds;
}

ErasureReport::Volume ErasureReportRecorder::DescribeVolume(const VolumeIdentity& volume,
                                                            const MountTable& mounts,
                                                            const std::string& heldRoot) {
    ErasureReport::Volume v;
    v.letter = std::string(1, volume.letter) + ":";
    v.mountPoint = volume.mountPoint;
    if (const MountEntry* entry = mounts.FindTarget(volume.mountPoint)) {
        v.fileSystem = entry->fileSystem;
        // rfind with position 0 is a prefix test. Device and uuid are filled only for a mount
        // source under /dev/.
        if (entry->source.rfind("/dev/", 0) == 0) {
            v.device = entry->source;
            v.uuid = MountTable::Uuid(entry->source);
        }
    }
    if (volume.blockDevice) {
        v.model = MountTable::DiskModel(volume.device);
        v.serial = MountTable::DiskSerial(volume.device);
    }
    if (volume.blockDevice) {
        v.deviceSizeBytes = MountTable::DeviceBytes(volume.device);
        // The medium stays unset when the rotational flag cannot be read.
        if (const auto rotational = MountTable::DiskRotational(volume.device)) {
            v.medium = *rotational ? "rotational" : "flash";
        }
    }
    ULONGLONG available = 0, total = 0, free = 0;
    // The size is the total bytes of the held root's volume. It is left unset when there is no
    // root or the call fails.
    if (!heldRoot.empty() && GetDiskFreeSpaceExA(heldRoot.c_str(), &available, &total, &free)) {
        v.sizeBytes = total;
    }
    return v;
}
