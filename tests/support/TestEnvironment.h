// Test fixtures for real volumes and a private configuration: loop-mounted file-system
// images and drive letters mapped to folders through a throw-away config dir.
#pragma once

#include "platform/util/ProgramFolders.h"
#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// True when VOIDMARK_REQUIRE_ROOT_TESTS=1: a test that cannot get root or a loop device
// then fails instead of skipping.
bool RootTestsRequired();

// Skips the test (or fails it when root tests are required) with the reason.
#define VOIDMARK_SKIP_OR_FAIL(reason)                                                              \
    do {                                                                                           \
        if (RootTestsRequired()) {                                                                 \
            FAIL() << "required volume test cannot run: " << (reason);                             \
        } else {                                                                                   \
            GTEST_SKIP() << (reason);                                                              \
        }                                                                                          \
    } while (0)

// A file-system image attached with `losetup -f --show` and mounted in a temporary folder.
// The destructor unmounts, detaches only the device it attached and deletes the image,
// also when the test failed.
class LoopVolume {
public:
    struct Options {
        std::string fileSystem = "ext4"; // ext2 ext3 ext4 xfs btrfs vfat exfat ntfs
        std::uint64_t sizeBytes = 64ull << 20;
        unsigned sectorSize = 512; // losetup -b
        bool directIo = false;     // losetup --direct-io=on
        std::string label;
        // mount(2) data for file systems the kernel mounts ("nodiscard,compress=zstd");
        // FUSE mounts ignore it.
        std::string mountOptions;
        // Further mkfs arguments ("-O", "inline_data"), before the device.
        std::vector<std::string> mkfsOptions;
        // A disk with bad sectors: the loop device sits on a file served by our FUSE
        // program (failing_disk), whose reads or writes fail with EIO in the range set by
        // FailRange. ImagePath() is still the image that holds what reached the "disk".
        bool failingDisk = false;
    };
    // Why not when it cannot be made (not root, no loop device, no tool).
    static tl::expected<std::unique_ptr<LoopVolume>, std::string> Create(const Options& options);
    ~LoopVolume();
    LoopVolume(const LoopVolume&) = delete;
    LoopVolume& operator=(const LoopVolume&) = delete;

    const std::string& MountPoint() const { return mountPoint_; }
    const std::string& Device() const { return device_; }
    const std::string& ImagePath() const { return imagePath_; }
    const Options& GetOptions() const { return options_; }
    bool Mounted() const { return mounted_; }
    // Unmounts (keeps device and image) and removes the empty mount folder, as desktops
    // do, so a drive letter mapped to it has no medium; Mount() makes the folder again
    // and mounts at the same place. Both say whether they succeeded (see LastError()).
    bool Unmount();
    bool Mount();
    // Flushes and drops caches so the image file shows what reached the device.
    void Sync();
    // Detaches the loop device now (`losetup -d`; a mounted one is let go at its unmount)
    // and forgets it: its number may belong to someone else afterwards, so nothing here
    // touches it again. Device() still names it.
    bool Detach();
    const std::string& LastError() const { return lastError_; }
    // A failing disk only: transfers of the loop device touching [offset, offset + length)
    // of the device fail with EIO from now on; what is "write", "read" or "both", and
    // "none" ends the failures; "flush" fails the next offset flushes of the device. False
    // when the disk is no failing one or refused it.
    bool FailRange(const std::string& what, std::uint64_t offset = 0, std::uint64_t length = 0);

private:
    LoopVolume() = default;
    Options options_;
    std::string workDir_, imagePath_, device_, mountPoint_, lastError_;
    std::string fuseMount_; // the failing disk's FUSE mount, empty without one
    bool mounted_ = false;
    bool detached_ = false;
};

// Creates the volume or skips the test (fails it when root tests are required); for use
// in a test body only, since it returns from it.
#define MAKE_LOOP_VOLUME_OR_SKIP(var, options)                                                     \
    auto var##_created = LoopVolume::Create((options));                                            \
    if (!var##_created) {                                                                          \
        VOIDMARK_SKIP_OR_FAIL(var##_created.error());                                              \
    }                                                                                              \
    std::unique_ptr<LoopVolume> var = std::move(*var##_created)

// A temporary config dir set as QUORVANE_CONFIG_DIR for the scope (hives and the
// dosdevices map live there); the previous value is restored and the folder deleted.
// While it lives, a mapped folder that is no mount point stands as a drive on the file
// system it lives on (SetFolderDrivesForTests), as most tests map throw-away folders; a
// test of the rule that a letter names a mounted file system turns that off.
class ScopedConfigDir {
public:
    ScopedConfigDir();
    ~ScopedConfigDir();
    ScopedConfigDir(const ScopedConfigDir&) = delete;
    ScopedConfigDir& operator=(const ScopedConfigDir&) = delete;
    const std::string& Path() const { return path_; }
    // dosdevices/<letter>: -> target (creating dosdevices/ makes the map explicit).
    void MapDrive(char letter, const std::string& target);

private:
    std::string path_;
    std::string saved_;
    bool hadSaved_ = false;
};

// A temporary folder deleted with its contents at the end of the scope.
class ScopedTempDir {
public:
    ScopedTempDir();
    ~ScopedTempDir();
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// The names in a folder (not "." and ".."), sorted; empty when it cannot be read.
std::vector<std::string> ListFolder(const std::string& path);
// size random bytes (a fresh seed each call): a marker no file system holds by chance.
std::string RandomMarker(std::size_t size);
// size random bytes drawn from seed: the same bytes for the same seed.
std::vector<unsigned char> RandomData(std::size_t size, unsigned seed);
// The whole file; empty when it cannot be read.
std::string FileContents(const std::string& path);

// The value of one tag (TYPE, LABEL ...) that blkid reads on device; empty when it finds none.
std::string BlkidValue(const std::string& tag, const std::string& device);

// Counts the offsets p of the file where file[p, p+64) equals some 64-byte window of marker
// (forensic scans): 0 when no 64 consecutive bytes of the marker survive; a marker kept
// once in whole counts marker.size() - 63. A marker shorter than 64 bytes counts 0.
std::uint64_t CountMarkerWindows(const std::string& imagePath, const std::string& marker);

// Fills the volume to its last block with files of the marker (repeated from each file's
// start), then deletes them.
void FillWithSecretAndDelete(LoopVolume& volume, const std::string& marker);
// Writes the marker into every free extent of the volume's map (from each extent's start)
// while it is unmounted, as a hostile user would: whatever the allocator kept from the files
// holds it too. Fails the test (fatally) when the map or the device cannot be had.
void PlantInEveryFreeExtent(LoopVolume& volume, const std::string& marker);

// Whether folder holds none of the program's temporary files (8 hex digits and ".TMP").
bool NoTemporaryFiles(const std::string& folder);
// Whether the JSON file at path validates against the JSON schema at schemaPath (python3's
// jsonschema, which the dependencies install).
bool ValidatesAgainstSchema(const std::string& path, const std::string& schemaPath);
