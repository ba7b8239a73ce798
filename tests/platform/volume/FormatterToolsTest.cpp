// The pieces under the volume formatter: the tool runner's allow-list, its process group
// and passed descriptor, and the argument vectors handed to mkfs and the FUSE mount
// programs.
#include "ExecGate.h"
#include "TestEnvironment.h"
#include "platform/volume/ExternalCommand.h"
#include "platform/volume/MkfsRecipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

using Args = std::vector<std::string>;

TEST(ExternalCommand, RunsOnlyAllowedSystemToolsWithoutAShell) {
    for (const char* tool :
         {"sh", "bash", "dd", "../usr/sbin/mkfs.ext4", "/usr/sbin/mkfs.ext4", "mkfs.ext4;rm", "",
          // file systems with a row but no recipe: met on volumes, never made
          "mkfs.nilfs2", "mkfs.bcachefs", "mkfs.zfs"}) {
        EXPECT_FALSE(ExternalCommand::Allowed(tool)) << tool;
        auto r = ExternalCommand::Run(tool, {"-c", "true"});
        EXPECT_FALSE(r.started) << tool;
        EXPECT_NE(r.error.find("not an allowed tool"), std::string::npos) << r.error;
    }
    // The tools of no one file system: unmounting FUSE mounts, listing btrfs snapshots.
    for (const char* tool : {"fusermount", "fusermount3", "btrfs"}) {
        EXPECT_TRUE(ExternalCommand::Allowed(tool)) << tool;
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

// A tool runs in a process group of its own (a terminal's Ctrl-C reaches only this
// process), and a passed descriptor is the tool's PassedFd, also when it has that number
// already: mkfs makes its file system in the file this process holds open.
TEST(ExternalCommand, RunsAToolInAProcessGroupOfItsOwnWithThePassedDescriptor) {
    const auto mkfs = ExternalCommand::FindTool("mkfs.ext4");
    if (!mkfs) {
        GTEST_SKIP() << "mkfs.ext4 is not installed";
    }
    std::atomic<pid_t> started{0}, group{0};
    auto gateMade = ExecGate::Create(*mkfs, [&](pid_t pid) {
        if (ExecGate::ParentOf(pid) == getpid()) {
            group = getpgid(pid);
            started = pid;
        }
    });
    if (!gateMade) {
        VOIDMARK_SKIP_OR_FAIL(gateMade.error());
    }
    std::unique_ptr<ExecGate> gate = std::move(*gateMade);
    ScopedTempDir folder;
    const std::string image = folder.Path() + "/image";
    const int fd = open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
    struct Case {
        const char* label;
        int fd;
    };
    std::vector<Case> cases = {{"descriptor as opened", fd}};
    if (fcntl(ExternalCommand::PassedFd, F_GETFD) < 0 && errno == EBADF) {
        cases.push_back(
            {"descriptor that is PassedFd", dup3(fd, ExternalCommand::PassedFd, O_CLOEXEC)});
    }
    for (const Case& c : cases) {
        const char none[2] = {0, 0};
        ASSERT_EQ(pwrite(fd, none, 2, 1080), 2);
        started = 0;
        auto r = ExternalCommand::Run("mkfs.ext4", {"-F", "-q", ExternalCommand::PassedFdPath()},
                                      {}, c.fd);
        EXPECT_TRUE(r.Succeeded()) << c.label << ": " << r.output << r.error;
        ASSERT_NE(started.load(), 0) << c.label;
        EXPECT_EQ(group.load(), started.load()) << c.label << ": it leads a group of its own";
        EXPECT_NE(group.load(), getpgrp()) << c.label;
        unsigned char magic[2] = {};
        ASSERT_EQ(pread(fd, magic, 2, 1080), 2);
        EXPECT_TRUE(magic[0] == 0x53 && magic[1] == 0xEF) << c.label << ": no ext4 in the file";
        if (c.fd != fd) {
            close(c.fd);
        }
    }
    close(fd);
    // Standard descriptors are the tool's own.
    auto refused = ExternalCommand::Run("mkfs.ext4", {"-n", "/dev/null"}, {}, STDOUT_FILENO);
    EXPECT_FALSE(refused.started);
}

TEST(MkfsRecipe, ArgumentVectorsPerFileSystem) {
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
        const MkfsRecipe* type = MkfsRecipe::Find(c.fs);
        ASSERT_NE(type, nullptr) << c.fs;
        EXPECT_EQ(type->MkfsArguments("/dev/loop7", c.label, c.size), c.mkfs) << c.fs;
        EXPECT_TRUE(ExternalCommand::Allowed(type->mkfsTool)) << type->mkfsTool;
        if (const std::string& fuse = type->facts->fuseProgram; !fuse.empty()) {
            EXPECT_TRUE(ExternalCommand::Allowed(fuse)) << fuse;
        }
    }
    EXPECT_EQ(MkfsRecipe::Find("zfs"), nullptr);
    EXPECT_EQ(MkfsRecipe::Find("vfat")->FuseMountArguments("/dev/loop7", "/mnt/v"),
              (Args{"-o", "rw+,fsname=/dev/loop7", "/dev/loop7", "/mnt/v"}));
    EXPECT_EQ(MkfsRecipe::Find("ntfs")->FuseMountArguments("/dev/loop7", "/mnt/v"),
              (Args{"/dev/loop7", "/mnt/v"}));
}

} // namespace
