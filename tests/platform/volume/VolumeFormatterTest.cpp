// The volume formatter's checks before it destroys, on loop volumes: protected volumes
// compared by what is mounted where, every mkfs argument checked before the first zero,
// the confirmed volume and no other, and the zero writes under injected faults.
#include "platform/volume/VolumeFormatter.h"
#include "FaultSystemCalls.h"
#include "TestEnvironment.h"
#include "platform/drives/VolumeIdentity.h"
#include "platform/volume/ShellFormat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool MountedAt(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, target;
        fields >> id >> parent >> devno >> root >> target;
        if (target == path) {
            return true;
        }
    }
    return false;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Sets an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            saved_ = old;
            had_ = true;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_) {
            ::setenv(name_, saved_.c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::string saved_;
    bool had_ = false;
};

// A file on the volume that must survive every refused format.
void PlantKeeper(const LoopVolume& volume) {
    std::ofstream(volume.MountPoint() + "/keep.txt") << "kept";
}

void ExpectUntouched(const LoopVolume& volume, const std::string& context) {
    EXPECT_TRUE(MountedAt(volume.MountPoint())) << context;
    EXPECT_TRUE(Exists(volume.MountPoint() + "/keep.txt")) << context;
}

// A btrfs home folder inside nested subvolumes has an st_dev of its own, and a bind mount
// shows the volume's folder elsewhere: both are still the volume, and it is refused.
TEST(VolumeFormatter, ProtectedFoldersAreComparedByTheirVolume) {
    LoopVolume::Options options;
    options.fileSystem = "btrfs";
    options.sizeBytes = 128ull << 20;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    PlantKeeper(*volume);
    const std::string home = volume->MountPoint() + "/home";
    ASSERT_EQ(std::system(("btrfs -q subvolume create " + home + " >/dev/null 2>&1 && " +
                           "btrfs -q subvolume create " + home + "/user >/dev/null 2>&1")
                              .c_str()),
              0);
    struct stat top {
    }, user{};
    ASSERT_EQ(::stat(volume->MountPoint().c_str(), &top), 0);
    ASSERT_EQ(::stat((home + "/user").c_str(), &user), 0);
    ASSERT_NE(top.st_dev, user.st_dev) << "a subvolume has a device number of its own";

    ScopedTempDir elsewhere;
    const std::string bound = elsewhere.Path() + "/bound";
    ASSERT_EQ(::mkdir(bound.c_str(), 0755), 0);
    ASSERT_EQ(::mount((home + "/user").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0);
    struct Unbind {
        std::string path;
        ~Unbind() { ::umount2(path.c_str(), MNT_DETACH); }
    } unbind{bound};

    ScopedConfigDir config;
    config.MapDrive('D', volume->MountPoint());
    struct Case {
        const char* label;
        const char* variable;
        std::string value;
    };
    const Case cases[] = {
        {"HOME in a nested subvolume", "HOME", home + "/user"},
        {"HOME through a bind mount of a subvolume", "HOME", bound},
    };
    for (const Case& c : cases) {
        ScopedEnv env(c.variable, c.value);
        FaultSystemCalls calls;
        ScopedSystemCalls seam(calls);
        VolumeFormatter formatter('D');
        VolumeFormatter::Request request;
        request.full = true;
        EXPECT_EQ(formatter.Format(request), SHFMT_NOFORMAT) << c.label;
        EXPECT_NE(formatter.ErrorText().find("home folder"), std::string::npos)
            << c.label << ": " << formatter.ErrorText();
        EXPECT_EQ(calls.writes, 0) << c.label;
        ExpectUntouched(*volume, c.label);
    }
}

// Every argument mkfs would get is checked before anything changes: a label the file
// system or its tool refuses is refused with no zero written and the volume as it was.
TEST(VolumeFormatter, ARejectedLabelIsRefusedBeforeAnyZeroIsWritten) {
    MAKE_LOOP_VOLUME_OR_SKIP(volume, LoopVolume::Options{});
    PlantKeeper(*volume);
    ScopedConfigDir config;
    config.MapDrive('D', volume->MountPoint());
    struct Case {
        const char* fileSystem;
        std::string label;
    };
    const Case cases[] = {
        {"ext4", "SEVENTEEN-LETTERS"}, // mke2fs would cut it to 16 bytes
        {"ext4", "two\nlines"},
        {"ext4", "\x1b[2Jcleared"},
        {"ext4", "bad\xff utf8"},
        {"vfat", "A.B"},
        {"vfat", "caf\xc3\xa9"},
        {"vfat", " LEADING"},
        {"vfat", "TWELVE CHARS"},
        {"exfat", "TWELVE CHARS"}, // mkfs.exfat takes 11, whatever the file system allows
        {"btrfs", std::string(256, 'b')},
    };
    for (const Case& c : cases) {
        const std::string context = std::string(c.fileSystem) + " '" + c.label + "'";
        std::string whyNot;
        if (!VolumeFormatter::CanCreate(c.fileSystem, whyNot)) {
            continue; // that tool is not installed here
        }
        FaultSystemCalls calls;
        ScopedSystemCalls seam(calls);
        VolumeFormatter formatter('D');
        VolumeFormatter::Request request;
        request.full = true;
        request.fileSystem = c.fileSystem;
        request.label = c.label;
        int progress = 0;
        request.onProgress = [&](std::uint64_t, std::uint64_t) { return ++progress > 0; };
        EXPECT_EQ(formatter.Format(request), SHFMT_NOFORMAT) << context;
        EXPECT_NE(formatter.ErrorText().find("label"), std::string::npos)
            << context << ": " << formatter.ErrorText();
        EXPECT_EQ(formatter.ErrorText().find_first_of("\x1b\n"), std::string::npos)
            << context << ": the message shows control characters escaped";
        EXPECT_EQ(calls.writes, 0) << context;
        EXPECT_EQ(progress, 0) << context;
        ExpectUntouched(*volume, context);
    }
}

// Between the user's confirmation and the format another volume was mounted at the
// letter's mount point: the format refuses it and touches neither.
TEST(VolumeFormatter, AVolumeSwappedUnderTheMountPointIsRefused) {
    MAKE_LOOP_VOLUME_OR_SKIP(confirmed, LoopVolume::Options{});
    MAKE_LOOP_VOLUME_OR_SKIP(other, LoopVolume::Options{});
    PlantKeeper(*other);
    ScopedConfigDir config;
    config.MapDrive('D', confirmed->MountPoint());
    const auto identity = ResolveDriveVolume('D');
    ASSERT_TRUE(identity);

    ASSERT_TRUE(confirmed->Unmount());
    ASSERT_TRUE(other->Unmount());
    ASSERT_EQ(::mkdir(confirmed->MountPoint().c_str(), 0755), 0);
    ASSERT_EQ(::mount(other->Device().c_str(), confirmed->MountPoint().c_str(), "ext4", 0, nullptr),
              0);
    EXPECT_FALSE(SameVolumeMounted(*identity));

    FaultSystemCalls calls;
    {
        ScopedSystemCalls seam(calls);
        VolumeFormatter formatter('D');
        VolumeFormatter::Request request;
        request.full = true;
        request.volume = identity;
        EXPECT_EQ(formatter.Format(request), SHFMT_NOFORMAT);
        EXPECT_NE(formatter.ErrorText().find("not the volume that was confirmed"),
                  std::string::npos)
            << formatter.ErrorText();
    }
    EXPECT_EQ(calls.writes, 0);
    EXPECT_TRUE(MountedAt(confirmed->MountPoint()));
    EXPECT_TRUE(Exists(confirmed->MountPoint() + "/keep.txt")) << "the other volume is kept";

    ASSERT_EQ(::umount2(confirmed->MountPoint().c_str(), 0), 0);
    ASSERT_EQ(::rmdir(confirmed->MountPoint().c_str()), 0);
    ASSERT_TRUE(confirmed->Mount());
    ASSERT_TRUE(other->Mount());
    // The confirmed volume back in its place is formatted.
    VolumeFormatter formatter('D');
    VolumeFormatter::Request request;
    request.volume = identity;
    EXPECT_EQ(formatter.Format(request), 0) << formatter.ErrorText();
    EXPECT_TRUE(MountedAt(confirmed->MountPoint()));
}

// The zeros go through the system-call seam: a short write is resumed where it stopped, an
// interrupted one repeated, and a failing one ends the format as an error that names the
// byte (the device still gets a file system and is mounted again).
TEST(VolumeFormatter, ZeroWritesSurviveShortAndInterruptedWritesAndReportFailures) {
    LoopVolume::Options options;
    options.sizeBytes = 24ull << 20;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ScopedConfigDir config;
    config.MapDrive('D', volume->MountPoint());
    struct Case {
        const char* label;
        int faultAt; // which write call
        int error;   // 0: a short write of half the block
        LONG result;
    };
    const Case cases[] = {
        {"short write", 2, 0, 0},
        {"EINTR", 3, EINTR, 0},
        {"EIO", 3, EIO, SHFMT_ERROR},
    };
    for (const Case& c : cases) {
        FaultSystemCalls calls;
        calls.onWrite = [&](int n, int fd, const void* buf,
                            size_t count) -> std::optional<ssize_t> {
            if (n != c.faultAt) {
                return std::nullopt;
            }
            if (c.error != 0) {
                return FailWith(c.error);
            }
            return calls.RealWrite(fd, buf, count / 2);
        };
        std::uint64_t reached = 0, total = 0;
        int waits = 0;
        VolumeFormatter::Request request;
        request.full = true;
        request.onProgress = [&](std::uint64_t done, std::uint64_t size) {
            reached = done;
            total = size;
            return true;
        };
        request.onWait = [&] { ++waits; };
        LONG result = 0;
        std::string error;
        {
            ScopedSystemCalls seam(calls);
            VolumeFormatter formatter('D');
            result = formatter.Format(request);
            error = formatter.ErrorText();
        }
        EXPECT_EQ(result, c.result) << c.label << ": " << error;
        EXPECT_TRUE(MountedAt(volume->MountPoint())) << c.label;
        if (c.result == 0) {
            EXPECT_EQ(reached, total) << c.label;
            EXPECT_EQ(total, options.sizeBytes) << c.label;
        } else {
            EXPECT_NE(error.find("failed at byte"), std::string::npos) << c.label << ": " << error;
            EXPECT_LT(reached, total) << c.label;
        }
    }
}

// The device goes away between the confirmation and the format (a loop device detached, a
// stick pulled): the kernel lets it go at the unmount. The format stops there and says so;
// no mkfs runs on what is left, and nothing is mounted from it again.
TEST(VolumeFormatter, ADeviceThatWentAwayStopsTheFormatAndSaysSo) {
    LoopVolume::Options options;
    options.sizeBytes = 24ull << 20;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ScopedConfigDir config;
    config.MapDrive('D', volume->MountPoint());
    const auto identity = ResolveDriveVolume('D');
    ASSERT_TRUE(identity);
    ASSERT_TRUE(volume->DetachWhileMounted());

    std::vector<std::string> log;
    VolumeFormatter::Request request;
    request.full = true;
    request.volume = identity;
    request.onLog = [&](const std::string& line) { log.push_back(line); };
    VolumeFormatter formatter('D');
    EXPECT_EQ(formatter.Format(request), SHFMT_ERROR);
    EXPECT_NE(formatter.ErrorText().find(volume->Device() + " went away"), std::string::npos)
        << formatter.ErrorText();
    for (const std::string& line : log) {
        EXPECT_EQ(line.find("mkfs"), std::string::npos) << line;
        EXPECT_EQ(line.find("Mounted "), std::string::npos) << line;
    }
    EXPECT_FALSE(MountedAt(volume->MountPoint()));
}

} // namespace
