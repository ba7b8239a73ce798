// A volume's label as a plain user reads it: the device itself cannot be read, so the label
// comes from the links the device manager keeps; root reads the superblock.
#include "platform/drives/MountTable.h"

#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(MountTableLabel, APlainUserReadsTheLabelFromTheLinksRootFromTheSuperblock) {
    LoopVolume::Options options;
    options.label = "SECRETS";
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ScopedTempDir links;
    ASSERT_EQ(chmod(links.Path().c_str(), 0755), 0);
    // The device manager writes unsafe bytes of a label as \xHH.
    ASSERT_EQ(symlink(volume->Device().c_str(), (links.Path() + "/MY\\x20STICK").c_str()), 0);
    MountTable::SetLabelLinkFolderForTests(links.Path());
    struct Reset {
        ~Reset() { MountTable::SetLabelLinkFolderForTests(""); }
    } reset;

    // Root reads what the superblock holds, whatever a link says.
    EXPECT_EQ(MountTable::Label(volume->Device()), "SECRETS");
    // Only root may read the device (the node is shared: its mode is given back).
    struct stat node {};
    ASSERT_EQ(stat(volume->Device().c_str(), &node), 0);
    struct Mode {
        std::string path;
        mode_t mode;
        ~Mode() { chmod(path.c_str(), mode & 07777); }
    } mode{volume->Device(), node.st_mode};
    ASSERT_EQ(chmod(volume->Device().c_str(), 0600), 0);
    ASSERT_EQ(seteuid(65534), 0);
    const std::string linked = MountTable::Label(volume->Device());
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(linked, "MY STICK");

    // Without a link the label of an unreadable device is not known: empty, never invented.
    ASSERT_EQ(unlink((links.Path() + "/MY\\x20STICK").c_str()), 0);
    ASSERT_EQ(seteuid(65534), 0);
    const std::string unknown = MountTable::Label(volume->Device());
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(unknown, "");
}

} // namespace
