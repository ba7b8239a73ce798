#include "session/ErasureReportRecorder.h"

#include "engine/SpaceEraser.h"
#include "platform/drives/MountTable.h"
#include "platform/drives/VolumeIdentity.h"
#include "platform/util/SafeFile.h"
#include "platform/win32/VolumeApi.h"
#include "wipers/Wipers.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

namespace {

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

// Runs mine, then what the event held before.
template <typename Event, typename Handler> void RunBefore(Event& event, Handler mine) {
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
    report_ = ErasureReport{};
    report_.toolVersion = VOIDMARK_VERSION;
    report_.host = ComputerName();
    report_.started = std::time(nullptr);
    report_.volume = volume;
    if (method) {
        report_.methodName = method->Name;
        for (int i = 0; i < method->PassCount(); ++i) {
            ErasureReport::Pass pass;
            pass.number = i + 1;
            pass.kind = PassKindText(*method->GetPass(i));
            pass.verified = method->GetPass(i)->Verify;
            report_.passes.push_back(pass);
        }
    }
}

ErasureReportRecorder::~ErasureReportRecorder() {
    report_.ended = std::time(nullptr);
}

void ErasureReportRecorder::Subscribe(TCustomSpaceEraser& eraser) {
    auto known = [this](int p) { return p >= 0 && p < static_cast<int>(report_.passes.size()); };
    RunBefore(eraser.OnSpaceWipeStart, [this, &eraser](TObject*, char, std::int64_t freeSpace) {
        report_.freeSpaceBytes = freeSpace;
        report_.unreachableReservedBytes = eraser.UnreachableReservedBytes;
    });
    RunBefore(eraser.OnPassStart, [this, known](TObject*, int p) {
        pass_ = p;
        checking_ = false;
        if (known(p) && !report_.passes[p].verified) {
            report_.passes[p].check = "not verified";
        }
    });
    RunBefore(eraser.OnCRCStart, [this, known](TObject*, int p) {
        pass_ = p;
        checking_ = true;
        if (known(p) && report_.passes[p].check != "failed") {
            report_.passes[p].check = "passed";
        }
    });
    // Bytes per pass from the progress: what is written while a pass runs, what is read
    // while it is checked (a rewrite after a failed check counts again).
    RunBefore(eraser.OnShowProgress, [this, known](TObject*, std::int64_t done) {
        if (done > lastDone_ && known(pass_)) {
            (checking_ ? report_.passes[pass_].bytesRead : report_.passes[pass_].bytesWritten) +=
                done - lastDone_;
        }
        lastDone_ = done;
    });
    RunAfter(eraser.OnCRCError, [this, known](TObject*, int p, TErrorHandlingDecision& decision) {
        if (known(p)) {
            report_.passes[p].check = "failed";
            report_.passes[p].answer = AnswerWord(decision);
        }
    });
}

void ErasureReportRecorder::End(const TCustomSpaceEraser& eraser,
                                const std::vector<ErrorReporter::Failure>& failures,
                                const std::vector<std::string>& undeletedFiles,
                                WipeOutcome outcome) {
    // The progress counted the device's bytes with each pass: they are given apart.
    const auto& tallies = eraser.PassTallies();
    for (std::size_t i = 0; i < tallies.size() && i < report_.passes.size(); ++i) {
        ErasureReport::Pass& pass = report_.passes[i];
        pass.deviceBytesWritten = tallies[i].DeviceWritten;
        pass.deviceBytesRead = tallies[i].DeviceChecked;
        pass.bytesWritten = std::max<std::int64_t>(0, pass.bytesWritten - tallies[i].DeviceWritten);
        pass.bytesRead = std::max<std::int64_t>(0, pass.bytesRead - tallies[i].DeviceChecked);
    }
    report_.notReachedBytes = std::max<std::int64_t>(eraser.NotReachedBytes, 0);
    report_.notReachedReason = NotReachedReasonText(eraser.NotReachedReasons);
    for (const auto& failure : failures) {
        report_.errors.push_back({failure.text, failure.count, AnswerWord(failure.answer)});
    }
    report_.undeletedFiles = undeletedFiles;
    report_.outcome = OutcomeWord(outcome);
}

void ErasureReportRecorder::DeviceStage(const std::string& device, std::int64_t bytes,
                                        double awaySeconds) {
    report_.throughDevice.device = device;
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
    if (!heldRoot.empty() && GetDiskFreeSpaceExA(heldRoot.c_str(), &available, &total, &free)) {
        v.sizeBytes = total;
    }
    return v;
}
