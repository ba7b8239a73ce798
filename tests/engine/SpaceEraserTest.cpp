#include "engine/SpaceEraser.h"
#include "EraserRecorder.h"
#include "FaultSystemCalls.h"
#include "TestEnvironment.h"
#include "platform/drives/VolumeHold.h"
#include "platform/drives/VolumeIdentity.h"
#include "platform/registry/Registry.h"
#include "platform/win32/FileApi.h"
#include "platform/win32/IoPipeline.h"
#include "wipers/Wipers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

// The temporary files (8 hex digits and .TMP) in a folder.
std::vector<std::string> TemporaryFiles(const std::string& folder) {
    static const std::regex name("[0-9A-F]{8}\\.TMP");
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (std::regex_match(entry.path().filename().string(), name)) {
            found.push_back(entry.path().filename().string());
        }
    }
    return found;
}

// The broadcast value in the HKLM hive: nullopt when absent.
std::optional<DWORD> Broadcast() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\FileSystem", 0,
                      KEY_READ, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    DWORD type = 0, value = 0, size = sizeof value;
    LONG r = RegQueryValueExA(key, "DisableLowDiskSpaceBroadcast", nullptr, &type,
                              reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_DWORD) {
        return std::nullopt;
    }
    return value;
}

void SetBroadcast(DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\FileSystem",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "DisableLowDiskSpaceBroadcast", 0, REG_DWORD,
                   reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

struct BroadcastCase {
    const char* name;
    std::optional<DWORD> before;
    std::optional<DWORD> after;
};

class BroadcastSwitch : public ::testing::TestWithParam<BroadcastCase> {};

TEST_P(BroadcastSwitch, OffWhileTheEraserExistsThenRestored) {
    ScopedConfigDir config;
    if (GetParam().before) {
        SetBroadcast(*GetParam().before);
    }
    {
        TSpaceEraser eraser;
        EXPECT_EQ(Broadcast(), std::optional<DWORD>(0xFFFFFFFFu));
    }
    EXPECT_EQ(Broadcast(), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Values, BroadcastSwitch,
                         ::testing::Values(BroadcastCase{"Absent", std::nullopt, std::nullopt},
                                           BroadcastCase{"Five", 5u, 5u},
                                           BroadcastCase{"Zero", 0u, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SpaceEraserNoVolume, UnmappedLetterEndsWithoutAnEventAfterTheQuestion) {
    ScopedConfigDir config;
    ScopedTempDir dir;
    config.MapDrive('C', dir.Path()); // an explicit map in which K: maps nowhere
    auto method = CreateStandardMethod(0);
    TSpaceEraser eraser;
    EraserRecorder rec(eraser);
    EXPECT_FALSE(eraser.WipeFreeSpace('K')) << "unbound";
    EXPECT_TRUE(rec.lines.empty());
    ASSERT_TRUE(eraser.BindMethod(method.get()));
    EXPECT_FALSE(eraser.WipeFreeSpace('K'));
    EXPECT_EQ(rec.lines, (Lines{"IOError accessing drive -> Ignore"}));
    eraser.ReleaseMethod();
}

// A loop-mounted volume mapped as V:, a bound method and a recorder.
class SpaceEraserTest : public ::testing::Test {
protected:
    bool MakeVolume(const std::string& fileSystem = "ext4", std::uint64_t size = 32ull << 20,
                    const std::string& mountOptions = "") {
        LoopVolume::Options options;
        options.fileSystem = fileSystem;
        options.sizeBytes = size;
        options.mountOptions = mountOptions;
        std::string whyNot;
        if (auto created = LoopVolume::Create(options)) {
            volume = std::move(*created);
        } else {
            whyNot = created.error();
        }
        if (!volume) {
            skipReason = whyNot;
            return false;
        }
        config.MapDrive('V', volume->MountPoint());
        return true;
    }
    void Bind(int methodIndex) {
        method = CreateStandardMethod(static_cast<std::uint8_t>(methodIndex));
        ASSERT_TRUE(eraser.BindMethod(method.get()));
    }
    std::string Posix(const std::string& windowsName) {
        return volume->MountPoint() + "/" + windowsName.substr(3);
    }
    void TearDown() override { eraser.ReleaseMethod(); }

    ScopedConfigDir config;
    std::unique_ptr<LoopVolume> volume;
    std::string skipReason;
    std::unique_ptr<TWipeMethod> method;
    TSpaceEraser eraser;
    EraserRecorder rec{eraser};
};

#define VOLUME_OR_SKIP(...)                                                                        \
    if (!MakeVolume(__VA_ARGS__)) {                                                                \
        VOIDMARK_SKIP_OR_FAIL(skipReason);                                                         \
        return;                                                                                    \
    }

TEST_F(SpaceEraserTest, OnePartFillsTheDriveQuietlyAndLeavesNothing) {
    VOLUME_OR_SKIP();
    Bind(1);
    const std::string device = fs::path(volume->Device()).filename().string();
    const std::string reserveFile = "/sys/fs/ext4/" + device + "/reserved_clusters";
    const std::string reserveBefore = FileContents(reserveFile);
    std::string reserveDuring, description;
    std::int64_t plannedSize = 0, firstFileSize = -1, maxProgress = 0;
    rec.afterEvent = [&](const std::string& line) {
        if (line.rfind("SpaceWipeStart", 0) == 0) {
            reserveDuring = FileContents(reserveFile);
        } else if (line.rfind("TemporaryCreate", 0) == 0 && plannedSize == 0) {
            plannedSize = eraser.FreeSpace;
        } else if (line == "WipeEnd true" && firstFileSize < 0) {
            firstFileSize = static_cast<std::int64_t>(fs::file_size(Posix(rec.created[0])));
            eraser.GetTargetDescription(description);
        } else if (line.rfind("Progress", 0) == 0) {
            maxProgress = std::max<std::int64_t>(maxProgress, std::stoll(line.substr(9)));
        }
    };
    EXPECT_TRUE(eraser.WipeFreeSpace('V'));

    ASSERT_GE(rec.created.size(), 1u);
    EXPECT_EQ(rec.lines[0], "SpaceWipeStart V " + std::to_string(eraser.FreeSpace));
    EXPECT_EQ(rec.Only("TemporaryCreate")[0],
              "TemporaryCreate " + std::to_string(eraser.FreeSpace) + " 1/1");
    // Fill files, if any, are announced as no part, so no part line is repeated.
    for (size_t i = 1; i < rec.created.size(); ++i) {
        EXPECT_TRUE(rec.Only("TemporaryCreate")[i].ends_with(" 0/0"));
    }
    EXPECT_EQ(int(rec.created.size()), 1 + eraser.FillFileCount);
    EXPECT_EQ(rec.ioQuestions, 0) << "the full drive is no question";
    EXPECT_EQ(rec.crcQuestions, 0);
    EXPECT_EQ(rec.deleted, rec.created);
    EXPECT_EQ(rec.lines.back(), "SpaceWipeEnd V true");
    EXPECT_TRUE(TemporaryFiles(volume->MountPoint()).empty());
    EXPECT_TRUE(std::regex_match(rec.created[0], std::regex("V:\\\\[0-7][0-9A-F]{7}\\.TMP")));
    EXPECT_EQ(description, "free space on drive V: (temporary file " + rec.created[0] + ")");
    EXPECT_EQ(eraser.TotalWipeSize(), eraser.FreeSpace * 2);
    EXPECT_LE(maxProgress, eraser.TotalWipeSize()) << "the gauge never passes 100 %";
    EXPECT_GT(maxProgress, 0);
    // Plain 64 KB writes leave the drive full a little before the planned size; larger
    // transfers in flight allocate in longer runs and may just reach it.
    EXPECT_LE(firstFileSize, plannedSize) << "the drive filled before the planned size";
    EXPECT_EQ(reserveDuring, "0\n");
    EXPECT_EQ(FileContents(reserveFile), reserveBefore);
    EXPECT_EQ(eraser.UnreachableReservedBytes, 0);
}

TEST_F(SpaceEraserTest, StopDuringTheSecondOfThreePartsEndsTheWipe) {
    VOLUME_OR_SKIP();
    Bind(0);
    rec.afterEvent = [&](const std::string& line) {
        if (line.rfind("SpaceWipeStart", 0) == 0) {
            // Two whole parts and a third, shorter one.
            eraser.SetPartSizeForTests(eraser.FreeSpace * 2 / 5 / 4096 * 4096);
        } else if (line ==
                   "Progress " + std::to_string(eraser.FreeSpace * 2 / 5 / 4096 * 4096 + 65536)) {
            eraser.RequestStop(true); // the first block of part 2
        }
    };
    EXPECT_FALSE(eraser.WipeFreeSpace('V'));
    EXPECT_EQ(eraser.PieceCount, 3);
    Lines creates = rec.Only("TemporaryCreate");
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_TRUE(creates[1].ends_with(" 2/3"));
    EXPECT_EQ(rec.deleted, rec.created);
    EXPECT_EQ(rec.lines.back(), "SpaceWipeEnd V false");
    EXPECT_TRUE(eraser.StopRequested());
    EXPECT_TRUE(TemporaryFiles(volume->MountPoint()).empty());
}

TEST_F(SpaceEraserTest, ChecksumAbortInTheFirstOfTwoPartsEndsTheWipe) {
    VOLUME_OR_SKIP();
    Bind(1);
    rec.afterEvent = [&](const std::string& line) {
        if (line.rfind("SpaceWipeStart", 0) == 0) {
            eraser.SetPartSizeForTests(eraser.FreeSpace * 2 / 3 / 4096 * 4096);
        }
    };
    FaultSystemCalls calls;
    bool corrupted = false;
    calls.onRead = [&](int, int fd, void* buf, size_t count) -> std::optional<ssize_t> {
        if (corrupted) {
            return std::nullopt;
        }
        corrupted = true;
        ssize_t got = calls.RealRead(fd, buf, count);
        static_cast<unsigned char*>(buf)[0] ^= 1;
        return got;
    };
    rec.crcAnswers = {ehAbort};
    {
        ScopedSystemCalls scoped(calls);
        EXPECT_FALSE(eraser.WipeFreeSpace('V'));
    }
    EXPECT_EQ(eraser.PieceCount, 2);
    EXPECT_EQ(rec.Only("TemporaryCreate").size(), 1u);
    EXPECT_EQ(rec.Only("CRCError"), (Lines{"CRCError 0 -> Abort"}));
    EXPECT_EQ(rec.deleted, rec.created);
    EXPECT_EQ(rec.lines.back(), "SpaceWipeEnd V false");
    EXPECT_TRUE(TemporaryFiles(volume->MountPoint()).empty());
}

// A part that cannot be created - refused, or no free inode on a full drive - is asked
// about as "opening file" and ends the wipe; it was never announced or listed, so the
// clean-up asks nothing about it.
TEST_F(SpaceEraserTest, APartThatCannotBeCreatedIsAskedAboutAndNeverListed) {
    VOLUME_OR_SKIP();
    Bind(0);
    for (const int error : {EACCES, ENOSPC}) {
        SCOPED_TRACE(std::strerror(error));
        FaultSystemCalls calls;
        calls.onOpen = [error](int, const char* path, int flags) -> std::optional<int> {
            if ((flags & O_CREAT) && std::string(path).ends_with(".TMP")) {
                return FailWith(error);
            }
            return std::nullopt;
        };
        rec.lines.clear();
        rec.ioKinds.clear();
        rec.ioCodes.clear();
        rec.ioAnswers = {ehRetry, ehAbort};
        {
            ScopedSystemCalls scoped(calls);
            EXPECT_FALSE(eraser.WipeFreeSpace('V'));
        }
        EXPECT_EQ(rec.ioKinds, (std::vector<TEraseIOErrors>{ioOpenFile, ioOpenFile}));
        EXPECT_EQ(rec.ioCodes[0], int(Win32ErrorFromErrno(error)));
        EXPECT_TRUE(rec.created.empty());
        EXPECT_TRUE(rec.Only("TemporaryDelete").empty());
        EXPECT_EQ(rec.lines.back(), "SpaceWipeEnd V false");
        EXPECT_TRUE(TemporaryFiles(volume->MountPoint()).empty());
    }
}

TEST_F(SpaceEraserTest, AHandlerThatThrowsStillCleansUp) {
    VOLUME_OR_SKIP();
    Bind(3);
    rec.afterEvent = [&](const std::string& line) {
        if (line == "PassStart 1") {
            throw std::runtime_error("front end failed");
        }
    };
    EXPECT_THROW(eraser.WipeFreeSpace('V'), std::runtime_error);
    EXPECT_EQ(rec.created.size(), 1u);
    EXPECT_EQ(rec.deleted, rec.created);
    EXPECT_EQ(rec.lines.back(), "SpaceWipeEnd V false");
    EXPECT_TRUE(TemporaryFiles(volume->MountPoint()).empty());
}

// A link planted under the drawn name between the check and the creation is neither
// followed nor deleted: another name is drawn without a question.
TEST_F(SpaceEraserTest, ANameTakenAfterItWasDrawnIsLeftAloneAndAnotherDrawn) {
    VOLUME_OR_SKIP();
    Bind(0);
    ScopedTempDir outside;
    const std::string victim = outside.Path() + "/victim.txt";
    std::ofstream(victim) << "somebody else's data";
    std::string planted;
    FaultSystemCalls calls;
    calls.onOpen = [&](int, const char* path, int flags) -> std::optional<int> {
        if ((flags & O_CREAT) && std::string(path).ends_with(".TMP") && planted.empty()) {
            planted = volume->MountPoint() + "/" + fs::path(path).filename().string();
            fs::create_symlink(victim, planted);
        }
        return std::nullopt;
    };
    {
        ScopedSystemCalls scoped(calls);
        EXPECT_TRUE(eraser.WipeFreeSpace('V'));
    }
    ASSERT_FALSE(planted.empty());
    ASSERT_GE(rec.created.size(), 1u);
    EXPECT_NE(Posix(rec.created[0]), planted);
    EXPECT_EQ(FileContents(victim), "somebody else's data");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(planted)));
    EXPECT_EQ(rec.deleted, rec.created);
    EXPECT_EQ(rec.ioQuestions, 0);
    fs::remove(planted);
    EXPECT_TRUE(TemporaryFiles(volume->MountPoint()).empty());
}

// Counts the volume flushes; a failing flush must not change the wipe.
class FlushCounter : public FaultSystemCalls {
public:
    bool fail = false;
    int flushes = 0;
    int Syncfs(int fd) override {
        ++flushes;
        return fail ? FailWith(EIO) : FaultSystemCalls::Syncfs(fd);
    }
};

// Blocks freed by a deletion are free only once the file system commits it, so the
// volume is flushed before the free space is measured and before each fill file.
TEST_F(SpaceEraserTest, TheVolumeIsFlushedBeforeEachMeasurement) {
    VOLUME_OR_SKIP();
    Bind(0);
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "flush fails" : "flush works");
        FlushCounter calls;
        calls.fail = fail;
        int flushesAtStart = -1, fillCreates = 0;
        std::vector<int> flushesAtCreate;
        rec.lines.clear();
        rec.created.clear();
        rec.deleted.clear();
        rec.afterEvent = [&](const std::string& line) {
            if (line.rfind("SpaceWipeStart", 0) == 0) {
                flushesAtStart = calls.flushes;
            } else if (line.rfind("TemporaryCreate", 0) == 0) {
                flushesAtCreate.push_back(calls.flushes);
                fillCreates += line.ends_with(" 0/0");
            }
        };
        {
            ScopedSystemCalls scoped(calls);
            EXPECT_TRUE(eraser.WipeFreeSpace('V'));
        }
        EXPECT_EQ(flushesAtStart, 1);
        ASSERT_GE(flushesAtCreate.size(), 1u);
        EXPECT_EQ(flushesAtCreate[0], 1) << "the part is not preceded by another flush";
        for (size_t i = 1; i < flushesAtCreate.size(); ++i) {
            EXPECT_GT(flushesAtCreate[i], flushesAtCreate[i - 1]) << "fill file " << i;
        }
        // The part fills the drive down to its last block (smaller writes where a full one
        // finds no room), so fill files follow only where room is left; each that does is
        // preceded by a flush (above).
        EXPECT_EQ(fillCreates + 1, static_cast<int>(flushesAtCreate.size()));
        EXPECT_EQ(rec.deleted, rec.created);
        EXPECT_TRUE(TemporaryFiles(volume->MountPoint()).empty());
    }
}

struct InPlaceCase {
    const char* name;
    bool refused; // the file system will not exempt the files from copy-on-write
};

class CopyOnWrite : public SpaceEraserTest, public ::testing::WithParamInterface<InPlaceCase> {};

// On a compressing copy-on-write volume every temporary file is exempted from copy-on-write
// (and so from compression) before its first write. Where that is refused, zeros are stored
// in a few blocks: the wipe measures it, does not call itself complete and says why.
TEST_P(CopyOnWrite, FilesOverwriteInPlaceOrTheShortfallIsNamed) {
    VOLUME_OR_SKIP("btrfs", 300ull << 20, "nodiscard,compress=zstd");
    Bind(0);
    FaultSystemCalls calls;
    if (GetParam().refused) {
        calls.onSetInodeFlags = [](int, int, int) -> std::optional<int> {
            return FailWith(ENOTTY);
        };
    }
    bool ok;
    {
        ScopedSystemCalls scoped(calls);
        ok = eraser.WipeFreeSpace('V');
    }
    EXPECT_EQ(rec.ioQuestions, 0);
    EXPECT_EQ(rec.deleted, rec.created);
    EXPECT_TRUE(TemporaryFiles(volume->MountPoint()).empty());
    if (!GetParam().refused) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(calls.inPlaceBeforeWrite, int(rec.created.size()));
        EXPECT_EQ(calls.writtenWithoutInPlace, 0);
        EXPECT_EQ(eraser.NotReachedBytes, 0);
        EXPECT_EQ(rec.lines.back(), "SpaceWipeEnd V true");
    } else {
        EXPECT_FALSE(ok);
        EXPECT_FALSE(eraser.StopRequested());
        EXPECT_GT(eraser.NotReachedBytes, 0);
        EXPECT_TRUE(eraser.NotReachedReasons & nrCompression);
        EXPECT_EQ(NotReachedReasonText(eraser.NotReachedReasons).find("compression"), 0u);
        EXPECT_EQ(rec.lines.back(), "SpaceWipeEnd V false");
    }
}

INSTANTIATE_TEST_SUITE_P(Exemption, CopyOnWrite,
                         ::testing::Values(InPlaceCase{"Granted", false},
                                           InPlaceCase{"Refused", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The caller's quota ends the filling quietly (as a full drive does), but the free space
// beyond it is not reached: the wipe says so instead of calling itself complete.
TEST_F(SpaceEraserTest, AQuotaThatEndsTheFillingIsNamedAsWhatWasNotReached) {
    VOLUME_OR_SKIP();
    Bind(1);
    FaultSystemCalls calls;
    std::int64_t quotaLeft = -1;
    calls.onWrite = [&](int, int fd, const void* buf, size_t count) -> std::optional<ssize_t> {
        if (quotaLeft < 0) {
            quotaLeft = eraser.FreeSpace / 2;
        }
        const std::int64_t end = ::lseek(fd, 0, SEEK_CUR) + std::int64_t(count);
        struct stat st {};
        ::fstat(fd, &st);
        const std::int64_t growth = std::max<std::int64_t>(0, end - st.st_size);
        if (growth == 0) {
            return std::nullopt; // overwriting what the quota already counts
        }
        if (quotaLeft <= 0) {
            return FailWith(EDQUOT);
        }
        const size_t allowed = std::min<size_t>(count, size_t(quotaLeft));
        const ssize_t done = calls.RealWrite(fd, buf, allowed);
        quotaLeft -= std::max<ssize_t>(done, 0);
        return done;
    };
    bool ok;
    {
        ScopedSystemCalls scoped(calls);
        ok = eraser.WipeFreeSpace('V');
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(rec.ioQuestions, 0) << "the quota ends the filling quietly";
    EXPECT_EQ(rec.crcQuestions, 0);
    EXPECT_GE(eraser.NotReachedBytes, eraser.FreeSpace / 2 - (1 << 20));
    EXPECT_TRUE(eraser.NotReachedReasons & nrQuota);
    EXPECT_EQ(rec.deleted, rec.created);
    EXPECT_EQ(rec.lines.back(), "SpaceWipeEnd V false");
    EXPECT_TRUE(TemporaryFiles(volume->MountPoint()).empty());
}

// Held by its caller, the wipe keeps to its volume when the letter is pointed elsewhere
// mid-wipe: every temporary file is made, measured and deleted there, and a file of the
// same name in the new place is left alone.
class HeldVolume : public SpaceEraserTest, public ::testing::WithParamInterface<const char*> {};

// btrfs gives the files of its top subvolume a device number other than the mount's.
TEST_P(HeldVolume, KeepsTheWipeWhenTheLetterIsPointedElsewhere) {
    const std::string fileSystem = GetParam();
    VOLUME_OR_SKIP(fileSystem, fileSystem == "btrfs" ? 300ull << 20 : 32ull << 20, "nodiscard");
    Bind(0);
    // The new place is a volume of its own, so that a wipe that followed the letter
    // would fill nothing but it.
    LoopVolume::Options options;
    options.sizeBytes = 32ull << 20;
    MAKE_LOOP_VOLUME_OR_SKIP(elsewhere, options);
    const auto identity = ResolveDriveVolume('V');
    ASSERT_TRUE(identity);
    const VolumeHold hold(*identity, MountTable::Load());
    ASSERT_TRUE(hold.Held()) << hold.Problem();
    eraser.HeldRoot = hold.RootPath();
    std::string planted;
    rec.afterEvent = [&](const std::string& line) {
        if (line.rfind("TemporaryCreate", 0) == 0 && planted.empty()) {
            planted = elsewhere->MountPoint() + "/" + rec.created[0].substr(3);
            std::ofstream(planted) << "a stranger's file";
            config.MapDrive('V', elsewhere->MountPoint());
        }
    };
    EXPECT_TRUE(eraser.WipeFreeSpace('V'));
    ASSERT_FALSE(planted.empty());
    EXPECT_EQ(rec.ioQuestions, 0);
    EXPECT_EQ(eraser.NotReachedBytes, 0);
    EXPECT_EQ(FileContents(planted), "a stranger's file");
    EXPECT_EQ(rec.deleted, rec.created);
    EXPECT_TRUE(TemporaryFiles(volume->MountPoint()).empty());
    EXPECT_EQ(TemporaryFiles(elsewhere->MountPoint()).size(), 1u) << "only the planted file";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, HeldVolume, ::testing::Values("ext4", "btrfs"),
                         [](const auto& info) { return std::string(info.param); });

// A drive that fills in the first of three parts (the file system took more for itself
// than it said): no further part is created, no question is asked, and what the drive
// still reports free is named as not reached.
TEST_F(SpaceEraserTest, ADriveFullInAnEarlyPartCreatesNoFurtherPart) {
    VOLUME_OR_SKIP();
    Bind(0);
    std::int64_t room = -1;
    FaultSystemCalls calls;
    calls.onWrite = [&](int, int fd, const void* buf, size_t count) -> std::optional<ssize_t> {
        if (room < 0) {
            room = eraser.FreeSpace / 4; // less than the first part
        }
        const std::int64_t end = ::lseek(fd, 0, SEEK_CUR) + std::int64_t(count);
        struct stat st {};
        ::fstat(fd, &st);
        const std::int64_t growth = std::max<std::int64_t>(0, end - st.st_size);
        if (growth == 0) {
            return std::nullopt;
        }
        if (room <= 0) {
            return FailWith(ENOSPC);
        }
        const ssize_t done = calls.RealWrite(fd, buf, std::min<size_t>(count, size_t(room)));
        room -= std::max<ssize_t>(done, 0);
        return done;
    };
    rec.afterEvent = [&](const std::string& line) {
        if (line.rfind("SpaceWipeStart", 0) == 0) {
            eraser.SetPartSizeForTests(eraser.FreeSpace * 2 / 5 / 4096 * 4096);
        }
    };
    bool ok;
    {
        ScopedSystemCalls scoped(calls);
        ok = eraser.WipeFreeSpace('V');
    }
    EXPECT_EQ(eraser.PieceCount, 3);
    const Lines creates = rec.Only("TemporaryCreate");
    ASSERT_GE(creates.size(), 1u);
    EXPECT_TRUE(creates[0].ends_with(" 1/3"));
    for (size_t i = 1; i < creates.size(); ++i) {
        EXPECT_TRUE(creates[i].ends_with(" 0/0")) << "only fill files after the first part";
    }
    EXPECT_EQ(rec.ioQuestions, 0);
    EXPECT_FALSE(ok);
    EXPECT_GT(eraser.NotReachedBytes, eraser.FreeSpace / 2);
    EXPECT_EQ(rec.deleted, rec.created);
    EXPECT_TRUE(TemporaryFiles(volume->MountPoint()).empty());
}

} // namespace

namespace {

// A crash journal that cannot write what it is given (its folder filled up during the run).
class RefusingJournal : public IWipeJournal {
public:
    bool refuseReserves = false;
    bool refuseFiles = false;
    int filesRecorded = 0;

    bool RecordReserve(const std::string&, const std::string&) override { return !refuseReserves; }
    void ForgetReserve(const std::string&) override {}
    bool RecordPendingFile(const std::string&) override {
        filesRecorded += refuseFiles ? 0 : 1;
        return !refuseFiles;
    }
    void RecordFile(const std::string&, ino_t, unsigned long long) override {}
    void ForgetFile(const std::string&) override {}
};

// What the journal cannot record is not changed: a reserve (and the low-disk-space
// warnings) it cannot hold stay as they are, and named as not reached; a file it cannot
// name is not made.
TEST(SpaceEraserJournal, WhatTheJournalCannotRecordIsNotChanged) {
    struct Case {
        const char* name;
        bool refuseReserves, refuseFiles;
    };
    for (const Case& c :
         {Case{"reserves refused", true, false}, Case{"files refused", false, true}}) {
        SCOPED_TRACE(c.name);
        ScopedConfigDir config;
        LoopVolume::Options options;
        options.sizeBytes = 32ull << 20;
        MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
        config.MapDrive('V', volume->MountPoint());
        const std::string device = fs::path(volume->Device()).filename().string();
        const std::string reserveFile = "/sys/fs/ext4/" + device + "/reserved_clusters";
        const std::string reserveBefore = FileContents(reserveFile);
        RefusingJournal journal;
        journal.refuseReserves = c.refuseReserves;
        journal.refuseFiles = c.refuseFiles;
        std::string reserveDuring;
        bool wiped = false;
        {
            TSpaceEraser eraser(&journal);
            EXPECT_EQ(Broadcast(),
                      c.refuseReserves ? std::nullopt : std::optional<DWORD>(0xFFFFFFFFu));
            EraserRecorder rec{eraser};
            rec.afterEvent = [&](const std::string& line) {
                if (line.rfind("SpaceWipeStart", 0) == 0) {
                    reserveDuring = FileContents(reserveFile);
                }
            };
            auto method = CreateStandardMethod(0);
            ASSERT_TRUE(eraser.BindMethod(method.get()));
            wiped = eraser.WipeFreeSpace('V');
            eraser.ReleaseMethod();
            EXPECT_EQ(rec.created.empty(), c.refuseFiles);
            if (c.refuseReserves) {
                // The reserve kept is free space no file reached, and the wipe says so.
                EXPECT_GT(eraser.NotReachedBytes, 0);
                EXPECT_NE(eraser.NotReachedReasons & (nrHeldBack | nrReserve), 0u);
            }
        }
        EXPECT_FALSE(wiped);
        EXPECT_EQ(reserveDuring, c.refuseReserves ? reserveBefore : "0\n");
        EXPECT_EQ(FileContents(reserveFile), reserveBefore);
        EXPECT_TRUE(TemporaryFiles(volume->MountPoint()).empty());
        EXPECT_EQ(Broadcast(), std::nullopt);
    }
}

} // namespace

// The next part's first writes go to the disk while the part before it is flushed. A flush
// that fails then is asked about in its own place (after that part's blocks, before its
// end), the failure is that part's, and the part queued ahead is announced only once it
// starts - never, when the answer ends the wipe - and deleted with the rest.
TEST(SpaceEraserFlush, AFailedFlushWithTheNextPartQueuedIsThatPartsFailure) {
    struct Case {
        const char* name;
        TErrorHandlingDecision answer;
        std::size_t partsStarted;
    };
    const Case cases[] = {{"Abort", ehAbort, 1}, {"Ignore", ehIgnore, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopVolume::Options options;
        options.fileSystem = "ext2"; // no journal: the only flushes of the disk are the wipe's
        options.sizeBytes = 32ull << 20;
        options.failingDisk = true;
        MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
        ScopedConfigDir config;
        config.MapDrive('V', volume->MountPoint());
        bool asynchronous = false;
        {
            const std::string probe = volume->MountPoint() + "/probe";
            const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            asynchronous = IoPipeline(fd, 1).Asynchronous();
            ::close(fd);
            ::unlink(probe.c_str());
        }
        auto method = CreateStandardMethod(0);
        TSpaceEraser eraser;
        EraserRecorder rec(eraser);
        ASSERT_TRUE(eraser.BindMethod(method.get()));
        rec.ioAnswers = {c.answer};
        bool armed = false;
        std::size_t filesAtQuestion = 0;
        rec.afterEvent = [&](const std::string& line) {
            if (line.rfind("SpaceWipeStart", 0) == 0) {
                eraser.SetPartSizeForTests(eraser.FreeSpace * 2 / 5 / 4096 * 4096);
            } else if (line.rfind("WipeStart", 0) == 0 && !armed) {
                armed = true;
                ASSERT_TRUE(volume->FailRange("flush", 1)) << volume->LastError();
            } else if (line.rfind("IOError", 0) == 0) {
                filesAtQuestion = TemporaryFiles(volume->MountPoint()).size();
            }
        };
        EXPECT_FALSE(eraser.WipeFreeSpace('V'));
        eraser.ReleaseMethod();
        ASSERT_TRUE(volume->FailRange("none")) << volume->LastError();

        ASSERT_EQ(rec.ioKinds, (std::vector<TEraseIOErrors>{ioFlushBuffers}));
        const std::int64_t part = eraser.FreeSpace * 2 / 5 / 4096 * 4096;
        // Asked right after the first part's last block, before that part ends.
        const auto question = std::find_if(rec.lines.begin(), rec.lines.end(), [](const auto& l) {
            return l.rfind("IOError", 0) == 0;
        });
        ASSERT_NE(question, rec.lines.end());
        EXPECT_EQ(*std::prev(question), "Progress " + std::to_string(part));
        EXPECT_EQ(*std::next(question),
                  c.answer == ehAbort ? "WipeEnd false" : std::string("WipeEnd true"));
        const Lines creates = rec.Only("TemporaryCreate");
        EXPECT_EQ(std::count_if(creates.begin(), creates.end(),
                                [](const std::string& l) { return l.ends_with("/3"); }),
                  static_cast<std::ptrdiff_t>(c.partsStarted));
        if (asynchronous) {
            EXPECT_EQ(filesAtQuestion, 2u) << "the next part was made while the flush ran";
        }
        // Ignored, the whole of the first part's pass counts as not written; nothing else.
        if (c.answer == ehIgnore) {
            ASSERT_EQ(eraser.UnwrittenRanges().size(), 1u);
            const TUnwrittenRange& r = eraser.UnwrittenRanges()[0];
            EXPECT_EQ(r.FileName, rec.created.at(0));
            EXPECT_EQ(r.Operation, ioFlushBuffers);
            EXPECT_EQ(r.Pass, 0);
            EXPECT_EQ(r.Offset, 0);
            EXPECT_EQ(r.Bytes, part);
        }
        EXPECT_EQ(rec.deleted, rec.created);
        EXPECT_EQ(rec.lines.back(), "SpaceWipeEnd V false");
        EXPECT_TRUE(TemporaryFiles(volume->MountPoint()).empty());
    }
}
