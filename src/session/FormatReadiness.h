// What will stop a secure format of a drive before anything is written, read before the user
// confirms it, so that the confirmation itself says so: nothing mounted at the letter, a
// volume that is never formatted here (the root file system, the one holding a home or
// this program, a folder that is no volume), or a format that will ask for administrator
// authentication. It changes nothing; each step still checks again when it runs.
#pragma once

#include "platform/drives/VolumeIdentity.h"

#include <optional>
#include <string>

struct FormatReadiness {
    enum class Kind { Ready, NothingMounted, Refused, NeedsAuthentication };
    Kind kind = Kind::Ready;
    // The sentence for the confirmation; empty when Ready.
    std::string text;

    // volume: what is mounted at the letter now (ResolveDriveVolume), nullopt for nothing.
    static FormatReadiness Check(char letter, const std::optional<VolumeIdentity>& volume);
    // Whether formatting will ask for administrator authentication: the program does not
    // run as root, so the privileged part has to be authorised first.
    static bool FormattingNeedsAuthentication();
};
