// The unmounted stage of a free-space wipe on a file system that maps its free extents: once
// the temporary files fill the volume, the map is exactly what they did not reach (the
// blocks the file system holds back for itself). The volume is unmounted - only when
// nothing else uses it and it is not one that is never touched -, the wipe's own hold is let
// go, the block device is claimed and checked to be the volume's, every pass is written
// into exactly those extents, the volume is mounted again where it was with the options it
// had, and the hold is taken again and checked to be the same volume; the temporary files
// are deleted after that, as always. The crash journal records the stage before the
// unmount, so a run killed meanwhile is mounted again by the next start. Where the stage
// cannot run, the bytes of the map are named with the reason.
#pragma once

#include "engine/SpaceEraser.h"
#include "platform/drives/VolumeIdentity.h"

#include <functional>
#include <string>

class CrashJournal;
class IWipeView;
class VolumeHold;

class FreeExtentStage : public IFreeExtentStage {
public:
    struct Context {
        const VolumeIdentity& volume;
        VolumeHold& hold;
        CrashJournal& journal;
        IWipeView& view;
        // The user asked for the volume to stay mounted: the map is read and named only.
        bool stayMounted = false;
        // Told true before the volume goes away and false once it is back (or the stage
        // ended without it): a guard that watches the mount point must not take the
        // stage for a lost volume.
        std::function<void(bool away)> onAway;
    };
    explicit FreeExtentStage(Context context) : c_(std::move(context)) {}

    TFreeExtentResult Run(TCustomSpaceEraser& eraser) override;

    // Why the stage did not reach the map (who keeps the volume busy, what failed), empty
    // when it did or did not need to.
    const std::string& Problem() const { return problem_; }
    // How long the volume was unmounted, in seconds; 0 when it was not.
    double AwaySeconds() const { return awaySeconds_; }
    // The device the extents were written to; empty when none was.
    const std::string& Device() const { return device_; }

private:
    TFreeExtentResult Skip(TFreeExtentResult result, unsigned reason, const std::string& why);

    Context c_;
    std::string problem_;
    double awaySeconds_ = 0;
    std::string device_;
};
