// The pieces under the volume formatter: the tool runner's allow-list and the argument
// vectors handed to mkfs and the FUSE mount programs.
#include "platform/volume/ExternalCommand.h"
#include "platform/volume/FileSystemType.h"

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;

TEST(ExternalCommand, RunsOnlyAllowedSystemToolsWithoutAShell) {
    for (const char* tool :
         {"sh", "bash", "dd", "../usr/sbin/mkfs.ext4", "/usr/sbin/mkfs.ext4", "mkfs.ext4;rm", ""}) {
        EXPECT_FALSE(ExternalCommand::Allowed(tool)) << tool;
        auto r = ExternalCommand::Run(tool, {"-c", "true"});
        EXPECT_FALSE(r.started) << tool;
        EXPECT_NE(r.error.find("not an allowed tool"), std::string::npos) << r.error;
    }
    auto path = ExternalCommand::FindTool("mkfs.ext4");
    if (!path) {
        GTEST_SKIP() << "mkfs.ext4 is not installed";
    }
    EXPECT_TRUE(path->rfind("/usr/sbin/", 0) == 0 || path->rfind("/sbin/", 0) == 0) << *path;
    // An argument with shell syntax is one argument: the tool sees it as a device name.
    auto r = ExternalCommand::Run("mkfs.ext4", {"-n", "/nonexistent; touch /tmp/pwned"});
    EXPECT_TRUE(r.started);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.output.find("/nonexistent; touch /tmp/pwned"), std::string::npos) << r.output;
    EXPECT_EQ(ExternalCommand::Describe("mkfs.vfat", {"-n", "MY DISK", "/dev/loop0"}),
              "mkfs.vfat -n 'MY DISK' /dev/loop0");
}

TEST(FileSystemType, ArgumentVectorsPerFileSystem) {
    struct Case {
        const char* fs;
        std::string label;
        std::uint64_t size;
        Args mkfs;
    };
    const std::uint64_t MiB = 1 << 20;
    const Case cases[] = {
        {"ext4", "DATA", 64 * MiB, {"-F", "-q", "-L", "DATA", "/dev/loop7"}},
        {"ext2", "", 64 * MiB, {"-F", "-q", "/dev/loop7"}},
        {"xfs", "X", 512 * MiB, {"-f", "-q", "-L", "X", "/dev/loop7"}},
        {"btrfs", "", 256 * MiB, {"-f", "-q", "--mixed", "/dev/loop7"}},
        {"btrfs", "", 4096 * MiB, {"-f", "-q", "/dev/loop7"}},
        {"vfat", "A B", 64 * MiB, {"-I", "-n", "A B", "/dev/loop7"}},
        {"exfat", "E", 64 * MiB, {"-L", "E", "/dev/loop7"}},
        {"ntfs", "N", 64 * MiB, {"-Q", "-F", "-L", "N", "/dev/loop7"}},
    };
    for (const auto& c : cases) {
        const FileSystemType* type = FileSystemType::Find(c.fs);
        ASSERT_NE(type, nullptr) << c.fs;
        EXPECT_EQ(type->MkfsArguments("/dev/loop7", c.label, c.size), c.mkfs) << c.fs;
        EXPECT_TRUE(ExternalCommand::Allowed(type->mkfsTool)) << type->mkfsTool;
        if (const std::string& fuse = type->facts->fuseProgram; !fuse.empty()) {
            EXPECT_TRUE(ExternalCommand::Allowed(fuse)) << fuse;
        }
    }
    EXPECT_EQ(FileSystemType::Find("zfs"), nullptr);
    EXPECT_EQ(FileSystemType::Find("vfat")->FuseMountArguments("/dev/loop7", "/mnt/v"),
              (Args{"-o", "rw+,fsname=/dev/loop7", "/dev/loop7", "/mnt/v"}));
    EXPECT_EQ(FileSystemType::Find("ntfs")->FuseMountArguments("/dev/loop7", "/mnt/v"),
              (Args{"/dev/loop7", "/mnt/v"}));
}

} // namespace
