// The texts both front ends show say true things on Linux, and files left on a volume are
// named where the user finds them.
#include "session/SessionTexts.h"

#include <gtest/gtest.h>

namespace {

TEST(SessionTexts, NoTextSpeaksOfWindowsOrItsDrivesAndDialogs) {
    const char* const texts[] = {Texts::Description, Texts::NotAccessible, Texts::WipeNote,
                                 Texts::MoreInfo,    Texts::Confirmation,  Texts::Step1Advice,
                                 Texts::Step3Advice, Texts::FormatFailed};
    for (const char* text : texts) {
        const std::string s = text;
        for (const char* falseHere : {"Windows", "drive C:", "drive door", "Hard Disk is Low"}) {
            EXPECT_EQ(s.find(falseHere), std::string::npos) << falseHere << " in: " << s;
        }
    }
}

TEST(SessionTexts, FilesOfADriveAreNamedByTheirMountPath) {
    struct Case {
        const char* drivePath;
        const char* mountPoint;
        const char* named;
    };
    const Case cases[] = {
        {"F:\\146AD839.TMP", "/media/stick", "/media/stick/146AD839.TMP (F:\\146AD839.TMP)"},
        {"F:\\146AD839.TMP", "/", "/146AD839.TMP (F:\\146AD839.TMP)"},
        {"F:\\A\\B.TMP", "/mnt/f/", "/mnt/f/A/B.TMP (F:\\A\\B.TMP)"},
        {"146AD839.TMP", "/media/stick", "146AD839.TMP"}, // no drive part: as it stands
        {"F:\\146AD839.TMP", "", "F:\\146AD839.TMP"},     // the mount point is not known
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MountedFileName(c.drivePath, c.mountPoint), c.named) << c.drivePath;
    }
}

} // namespace
