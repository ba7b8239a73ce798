// A volume's label as a plain user reads it: the device itself cannot be read, so the label
// comes from the mounted file system or the links the device manager keeps; root reads the
// superblock.
#include "platform/drives/MountTable.h"

#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(MountTableLabel, APlainUserReadsTheLabelFromTheMountOrTheLinksRootFromTheSuperblock) {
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

    // Where it is mounted the kernel says the label of the file system itself (the user must
    // reach the mount point; a folder of another file system there is not asked).
    ASSERT_EQ(chmod(std::filesystem::path(volume->MountPoint()).parent_path().c_str(), 0755), 0);
    ASSERT_EQ(seteuid(65534), 0);
    const std::string mounted = MountTable::Label(volume->Device(), volume->MountPoint());
    const std::string elsewhere = MountTable::Label(volume->Device(), "/");
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(mounted, "SECRETS");
    EXPECT_EQ(elsewhere, "MY STICK");

    // Without a link the label of an unreadable device is not known: empty, never invented.
    ASSERT_EQ(unlink((links.Path() + "/MY\\x20STICK").c_str()), 0);
    ASSERT_EQ(seteuid(65534), 0);
    const std::string unknown = MountTable::Label(volume->Device());
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(unknown, "");
}

} // namespace
