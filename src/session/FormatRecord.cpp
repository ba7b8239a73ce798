/*
 * Journals each stage of a format. Attach points the request's onStage at Enter. On the first
 * stage, Enter begins the journal for the target volume, then records the stage, whether the
 * format is full, the new and old file systems, and the device. The destructor forgets the format
 * and ends the journal whichever way the format returned.
 */
#include "session/FormatRecord.h"

FormatRecord::~FormatRecord() {
    journal_.ForgetFormat();
    journal_.End();
}

const char* FormatRecord::StageName(VolumeFormatter::Stage stage) {
    switch (stage) {
    case VolumeFormatter::Stage::Unmounting:
        return "unmounting";
    case VolumeFormatter::Stage::WritingZeros:
        return "zeros";
    case VolumeFormatter::Stage::CreatingFileSystem:
        return "mkfs";
    case VolumeFormatter::Stage::Mounting:
        break;
    }
    return "mounting";
}

void FormatRecord::Attach(VolumeFormatter::Request& request) {
    request.onStage = [this](VolumeFormatter::Stage stage, const VolumeFormatter::Target& target,
                             const std::string& fileSystem,
                             bool full) { Enter(stage, target, fileSystem, full); };
}

void FormatRecord::Enter(VolumeFormatter::Stage stage, const VolumeFormatter::Target& target,
                         const std::string& fileSystem, bool full) {
    if (!journal_.Active()) {
        JournalVolume volume;
        volume.device = static_cast<dev_t>(target.deviceNumber);
        volume.mountPoint = target.mountPoint;
        volume.uuid = MountTable::Uuid(target.device);
        // If Begin fails, this stage goes unrecorded but the format itself continues, since Enter
        // returns nothing to stop it.
        if (!journal_.Begin(volume)) {
            return;
        }
    }
    JournalFormat format;
    format.stage = StageName(stage);
    format.full = full;
    format.fileSystem = fileSystem;
    format.oldFileSystem = target.fileSystem;
    format.device = target.device;
    format.diskSequence = target.diskSequence;
    journal_.RecordFormat(format);
}
