/*
 * Checks, without changing anything, whether formatting a letter can go ahead. It gives
 * NothingMounted, naming the mount point or "drive X:", when there is no volume; Ready when
 * Inspect returns 0; NeedsAuthentication for a refusal that is only about root; and Refused with
 * the formatter's error otherwise.
 */
#include "session/FormatReadiness.h"

#include "platform/drives/DriveMap.h"
#include "platform/volume/VolumeFormatter.h"
#include "session/SessionTexts.h"

bool FormatReadiness::FormattingNeedsAuthentication() {
    return !VolumeFormatter::RunningAsRoot();
}

FormatReadiness FormatReadiness::Check(char letter, const std::optional<VolumeIdentity>& volume) {
    FormatReadiness readiness;
    if (!volume) {
        const auto target = DriveMountPoint(letter);
        readiness.kind = Kind::NothingMounted;
        readiness.text = FormatText(Texts::ReadinessNothingMounted,
                                    {target ? *target : "drive " + std::string(1, letter) + ":"});
        return readiness;
    }
    VolumeFormatter formatter(letter);
    if (formatter.Inspect() == 0) {
        return readiness;
    }
    // A root refusal while already running as root is reported as Refused.
    if (formatter.RefusedForRoot() && FormattingNeedsAuthentication()) {
        readiness.kind = Kind::NeedsAuthentication;
        readiness.text = Texts::ReadinessAuthentication;
        return readiness;
    }
    readiness.kind = Kind::Refused;
    readiness.text = FormatText(Texts::ReadinessRefused, {formatter.ErrorText()});
    return readiness;
}
