// The volume formatter's checks before it destroys, on loop volumes: protected volumes
// compared by what is mounted where, every mkfs argument checked before the first zero,
// the confirmed volume and no other (also when its device number passes to another disk),
// the zero writes under injected faults, and where a stop leaves the volume.
#include "platform/volume/VolumeFormatter.h"
#include "FaultSystemCalls.h"
#include "TestEnvironment.h"
#include "platform/drives/VolumeIdentity.h"
#include "platform/volume/ShellFormat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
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

bool AnyLineStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// An image attached to a chosen loop device (a number just given up, to stand for a
// device number handed on to another disk) and detached at the end of the scope. Another
// user of the machine may take the number first: then nothing is attached.
class LoopAttachment {
public:
    LoopAttachment(const std::string& device, const std::string& image) : device_(device) {
        attached_ =
            std::system(("losetup " + device + " " + image + " >/dev/null 2>&1").c_str()) == 0;
    }
    ~LoopAttachment() {
        if (attached_) {
            std::system(("losetup -d " + device_ + " >/dev/null 2>&1").c_str());
        }
    }
    bool Attached() const { return attached_; }

private:
    std::string device_;
    bool attached_ = false;
};

void ExpectUntouched(const LoopVolume& volume, const std::string& context) {
    EXPECT_TRUE(MountedAt(volume.MountPoint())) << context;
    EXPECT_TRUE(Exists(volume.MountPoint() + "/keep.txt")) << context;
}

// A btrfs home folder inside nested subvolumes has an st_dev of its own, and a bind mount
// shows the volume's folder elsewhere: both are still the volume, and it is refused.

// Formats drive D: with every system call going through calls; the result and the error text.
std::pair<LONG, std::string> FormatThrough(FaultSystemCalls& calls,
                                           const VolumeFormatter::Request& request) {
    ScopedSystemCalls seam(calls);
    VolumeFormatter formatter('D');
    const LONG result = formatter.Format(request);
    return {result, formatter.ErrorText()};
}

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
        if (!VolumeFormatter::CanCreate(c.fileSystem)) {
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
        const auto [result, error] = FormatThrough(calls, request);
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

// A stop ends the format where the volume is usable, and the text says how it was left:
// before the first write the old file system is mounted again; in the zeros they end at a
// block boundary and an empty file system is still made; a running mkfs is let finish.
TEST(VolumeFormatter, AStopLeavesAUsableVolumeAndSaysHowItWasLeft) {
    LoopVolume::Options options;
    options.sizeBytes = 24ull << 20;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ScopedConfigDir config;
    config.MapDrive('D', volume->MountPoint());
    enum class At { Start, Unmount, SecondBlock, Mkfs };
    struct Case {
        const char* label;
        At at;
        std::string said; // how ErrorText() begins
        bool oldKept;
    };
    const std::string at = " at " + volume->MountPoint();
    const Case cases[] = {
        {"before the format", At::Start, "stopped before anything was changed", true},
        {"during the unmount", At::Unmount,
         "stopped before anything was written; the old file system is mounted again" + at, true},
        {"during the zeros", At::SecondBlock,
         "stopped after writing zeros over 8 MiB of 24 MiB (the rest still holds its old "
         "data); an empty ext4 file system was made and mounted" +
             at + " so the drive stays usable",
         false},
        {"during mkfs", At::Mkfs,
         "stopped while mkfs.ext4 was running; it was let finish, so the drive holds a new, "
         "empty ext4 file system, mounted" +
             at,
         false},
    };
    for (const Case& c : cases) {
        PlantKeeper(*volume);
        bool stop = c.at == At::Start;
        int blocks = 0;
        std::uint64_t reached = 0;
        VolumeFormatter::Request request;
        request.full = true;
        request.stopRequested = [&] { return stop; };
        request.onProgress = [&](std::uint64_t done, std::uint64_t) {
            reached = done;
            stop = stop || (++blocks == 2 && c.at == At::SecondBlock);
            return true;
        };
        request.onLog = [&](const std::string& line) {
            stop = stop || (c.at == At::Unmount && line.rfind("Unmounting", 0) == 0) ||
                   (c.at == At::Mkfs && line.rfind("mkfs.", 0) == 0);
        };
        FaultSystemCalls calls;
        const auto [result, error] = FormatThrough(calls, request);
        EXPECT_EQ(result, SHFMT_CANCEL) << c.label << ": " << error;
        EXPECT_EQ(error, c.said) << c.label;
        EXPECT_TRUE(MountedAt(volume->MountPoint())) << c.label;
        EXPECT_EQ(Exists(volume->MountPoint() + "/keep.txt"), c.oldKept) << c.label;
        if (c.oldKept) {
            EXPECT_EQ(calls.writes, 0) << c.label;
        }
        if (c.at == At::SecondBlock) {
            EXPECT_EQ(reached, 8ull << 20) << "two whole blocks of zeros, then the stop";
        }
        if (c.at == At::Mkfs) {
            EXPECT_EQ(reached, options.sizeBytes) << "the zeros were complete";
        }
    }
}

// Between the confirmation and the writes the loop device behind the volume was detached,
// and its number perhaps given to another image: whatever answers to the device then gets
// nothing (no zero, no mkfs, no mount), and the message says what happened.
TEST(VolumeFormatter, ADeviceGoneOrTakenByAnotherDiskGetsNothing) {
    enum class Change { Detached, ReplacedAfterUnmount, ReplacedBeforeFormat };
    struct Case {
        const char* label;
        Change change;
        LONG result;
        std::string said; // %s: the device
    };
    const Case cases[] = {
        {"detached while mounted", Change::Detached, SHFMT_ERROR,
         "the device %s is gone (detached or removed); nothing was written to it"},
        {"another image on its number after the unmount", Change::ReplacedAfterUnmount, SHFMT_ERROR,
         "the device %s is no longer the volume you confirmed"},
        {"another image on its number, mounted in its place", Change::ReplacedBeforeFormat,
         SHFMT_NOFORMAT, "not the volume that was confirmed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LoopVolume::Options options;
        options.sizeBytes = 24ull << 20;
        MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
        ScopedConfigDir config;
        config.MapDrive('D', volume->MountPoint());
        const auto identity = ResolveDriveVolume('D');
        ASSERT_TRUE(identity);
        if (identity->diskSequence == 0) {
            GTEST_SKIP() << "this kernel keeps no disk sequence numbers";
        }
        const std::string device = volume->Device();
        const std::string& mountPoint = volume->MountPoint();

        // The other disk: an ext4 image of the same size, so only its sequence number differs.
        ScopedTempDir scratch;
        const std::string otherImage = scratch.Path() + "/other.img";
        {
            const int fd = ::open(otherImage.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(options.sizeBytes)), 0);
            ::close(fd);
        }
        ASSERT_EQ(std::system(("mkfs.ext4 -F -q " + otherImage + " >/dev/null 2>&1").c_str()), 0);
        const std::string otherBefore = FileContents(otherImage);

        std::unique_ptr<LoopAttachment> other;
        std::string ownBefore; // the volume's image as the format found it after the unmount
        FaultSystemCalls calls;
        calls.onOpen = [&](int, const char* path, int) -> std::optional<int> {
            if (device == path && ownBefore.empty()) {
                ownBefore = FileContents(volume->ImagePath());
                if (c.change == Change::ReplacedAfterUnmount) {
                    other = std::make_unique<LoopAttachment>(device, otherImage);
                }
            }
            return std::nullopt;
        };
        if (c.change == Change::ReplacedBeforeFormat) {
            ASSERT_TRUE(volume->Unmount()) << volume->LastError();
            ASSERT_TRUE(volume->Detach()) << volume->LastError();
            other = std::make_unique<LoopAttachment>(device, otherImage);
            if (other->Attached()) {
                ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
                ASSERT_EQ(::mount(device.c_str(), mountPoint.c_str(), "ext4", MS_RDONLY, nullptr),
                          0);
            }
        } else {
            // Mounted, the device is let go at the format's unmount.
            ASSERT_TRUE(volume->Detach()) << volume->LastError();
        }

        VolumeFormatter::Request request;
        request.full = true;
        request.volume = identity;
        std::vector<std::string> log;
        request.onLog = [&](const std::string& line) { log.push_back(line); };
        const auto [result, error] = FormatThrough(calls, request);
        if (c.change == Change::ReplacedBeforeFormat && other->Attached()) {
            EXPECT_EQ(::umount2(mountPoint.c_str(), 0), 0);
        }
        if (c.change != Change::Detached && !other->Attached()) {
            // Somebody else took the number first; the format claimed nothing of theirs
            // either, but this case proves nothing.
            VOIDMARK_SKIP_OR_FAIL("loop device " + device + " was taken by another user");
        }
        std::string said = c.said;
        if (c.change == Change::Detached &&
            error.find("another disk has taken its place") != std::string::npos) {
            // Another process attached the freed number before the format looked again: the
            // formatter says so, which is as true; it still writes nothing (checked below).
            said = "the device %s is no longer the volume you confirmed";
        }
        if (auto p = said.find("%s"); p != std::string::npos) {
            said.replace(p, 2, device);
        }
        EXPECT_EQ(result, c.result) << error;
        EXPECT_NE(error.find(said), std::string::npos) << error;
        EXPECT_EQ(calls.writes, 0);
        EXPECT_FALSE(AnyLineStartsWith(log, "mkfs.")) << "no file system was made";
        EXPECT_FALSE(MountedAt(mountPoint)) << "nothing was mounted in the volume's place";
        EXPECT_TRUE(FileContents(otherImage) == otherBefore) << "the other image is unchanged";
        if (!ownBefore.empty()) {
            EXPECT_TRUE(FileContents(volume->ImagePath()) == ownBefore)
                << "the detached image is unchanged";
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
    ASSERT_TRUE(volume->Detach());

    std::vector<std::string> log;
    VolumeFormatter::Request request;
    request.full = true;
    request.volume = identity;
    request.onLog = [&](const std::string& line) { log.push_back(line); };
    VolumeFormatter formatter('D');
    EXPECT_EQ(formatter.Format(request), SHFMT_ERROR);
    EXPECT_NE(formatter.ErrorText().find("the device " + volume->Device() + " is gone"),
              std::string::npos)
        << formatter.ErrorText();
    for (const std::string& line : log) {
        EXPECT_EQ(line.find("mkfs"), std::string::npos) << line;
        EXPECT_EQ(line.find("Mounted "), std::string::npos) << line;
    }
    EXPECT_FALSE(MountedAt(volume->MountPoint()));
}

} // namespace
