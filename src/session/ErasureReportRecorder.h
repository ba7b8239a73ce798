// Writes one wipe into its erasure report: what is known before it starts (tool, host,
// volume, method and its passes); then, subscribed to the eraser's events, the free space,
// the bytes each pass wrote and read back and how its check ended; at the end what was not
// reached, the failures with their answers, the undeleted files and the outcome.
#pragma once

#include "session/ErasureReport.h"
#include "session/ErrorReporter.h"
#include "session/WipeSession.h"

#include <cstdint>
#include <string>
#include <vector>

class MountTable;
struct TPassTally;
class TCustomSpaceEraser;
class TWipeMethod;
struct VolumeIdentity;

class ErasureReportRecorder {
public:
    // Starts report afresh: tool, host, start time, volume, and the passes of method (none
    // without one).
    ErasureReportRecorder(ErasureReport& report, const ErasureReport::Volume& volume,
                          const TWipeMethod* method);
    // Sets the report's end time, however the run leaves.
    ~ErasureReportRecorder();
    ErasureReportRecorder(const ErasureReportRecorder&) = delete;
    ErasureReportRecorder& operator=(const ErasureReportRecorder&) = delete;

    // Adds the recorder's handlers to the eraser's events, beside those already set: they
    // run first, except on a failed check, where the recorder notes the answer the
    // handler there gave. The recorder must outlive the eraser's events.
    void Subscribe(TCustomSpaceEraser& eraser);
    // What the run ended with: the bytes and checks of every pass from the engine's count,
    // what was not written or not reached and why, the failures and the outcome; failure:
    // what ended a run that did not complete.
    void End(const TCustomSpaceEraser& eraser, const std::vector<ErrorReporter::Failure>& failures,
             const std::vector<std::string>& undeletedFiles, WipeOutcome outcome,
             const std::string& failure);
    // How a pass's check ended, from its tally: "not verified", "not run", "failed",
    // "incomplete" or "passed".
    static std::string CheckWord(const TPassTally& tally, bool verified);

    // What the report says of the volume: the mount, its device and the disk behind it,
    // from the identity and the mount table the run holds; the size is read through the
    // held root folder (none without one).
    static ErasureReport::Volume DescribeVolume(const VolumeIdentity& volume,
                                                const MountTable& mounts,
                                                const std::string& heldRoot);

    // The free extents written through the device while the volume was unmounted: the
    // device, the bytes (every pass wrote them all) and how long the volume was away.
    void DeviceStage(const std::string& device, std::int64_t bytes, double awaySeconds);

private:
    ErasureReport& report_;
};
