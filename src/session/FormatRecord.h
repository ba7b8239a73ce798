// The crash journal of one format: each stage that changes the volume is on disk before it
// begins, so that a format that is killed (kill -9, a power cut) is named at the next start
// with what the volume holds, instead of a drive that just shows no medium. The record is
// dropped when the format returns, whatever it returned: the front end tells that outcome.
// A journal that cannot be written does not stop the format (there is nothing a later
// start could clean); only the naming is lost.
#pragma once

#include "platform/volume/VolumeFormatter.h"
#include "session/CrashJournal.h"

class FormatRecord {
public:
    FormatRecord() = default;
    ~FormatRecord();
    FormatRecord(const FormatRecord&) = delete;
    FormatRecord& operator=(const FormatRecord&) = delete;

    // Makes request record its stages here; the record must outlive the format.
    void Attach(VolumeFormatter::Request& request);

    // "unmounting", "zeros", "mkfs", "mounting": the stage's name in the journal.
    static const char* StageName(VolumeFormatter::Stage stage);

private:
    void Enter(VolumeFormatter::Stage stage, const VolumeFormatter::Target& target,
               const std::string& fileSystem, bool full);

    CrashJournal journal_;
};
