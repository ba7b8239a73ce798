#include "EraserRecorder.h"
#include "FaultSystemCalls.h"
#include "TestEnvironment.h"
#include "TestEraser.h"
#include "engine/EraseTools.h"
#include "platform/util/AlignedMemory.h"
#include "platform/win32/FileApi.h"
#include "platform/win32/IoPipeline.h"
#include "wipers/Wipers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;
constexpr int kBlock = 4096;

std::unique_ptr<TWipeMethod> ConstantMethod(int passes, bool verify) {
    auto method = std::make_unique<TWipeMethod>();
    for (int i = 0; i < passes; ++i) {
        TWipePass* pass = method->AddPass();
        pass->SetConstant(static_cast<std::uint8_t>(0x11 * (i + 1)));
        pass->Verify = verify;
    }
    return method;
}

// An eraser bound to a method with 4 KB blocks, its target a file in a folder mapped as
// drive T:, and a recorder on its events.
class BaseEraserTest : public ::testing::Test {
protected:
    void SetUp() override { config.MapDrive('T', dir.Path()); }
    void Bind(int passes = 1, bool verify = true) {
        method = ConstantMethod(passes, verify);
        eraser.UserBufferSize = kBlock;
        eraser.DirectWrites = false;
        ASSERT_TRUE(eraser.BindMethod(method.get()));
        ASSERT_EQ(eraser.BufferSize(), kBlock);
        ASSERT_TRUE(eraser.BeginJob());
        eraser.SetTargetFile("T:\\REGION.BIN");
        ASSERT_NE(eraser.OpenTargetFile(CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    }
    std::uintmax_t FileSize() { return std::filesystem::file_size(dir.Path() + "/REGION.BIN"); }

    ScopedTempDir dir;
    ScopedConfigDir config;
    std::unique_ptr<TWipeMethod> method;
    TestEraser eraser;
    EraserRecorder rec{eraser};
};

struct RegionCase {
    const char* name;
    std::int64_t size;
    Lines events;
};

class RegionEvents : public BaseEraserTest, public ::testing::WithParamInterface<RegionCase> {};

TEST_P(RegionEvents, OneVerifiedPass) {
    Bind();
    EXPECT_TRUE(eraser.WipeRegion(true, GetParam().size, 0));
    EXPECT_EQ(rec.lines, GetParam().events);
    EXPECT_EQ(eraser.Progress(), 2 * GetParam().size);
    EXPECT_EQ(FileSize(), std::uintmax_t(GetParam().size));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RegionEvents,
    ::testing::Values(RegionCase{"TwoAndAHalfBlocks",
                                 10240,
                                 {"WipeStart 10240 0", "PassStart 0", "Progress 4096",
                                  "Progress 8192", "Progress 10240", "CRCStart 0", "Progress 14336",
                                  "Progress 18432", "Progress 20480", "WipeEnd true"}},
                      // Three writes, the last of 0 bytes; two reads.
                      RegionCase{"ExactlyTwoBlocks",
                                 8192,
                                 {"WipeStart 8192 0", "PassStart 0", "Progress 4096",
                                  "Progress 8192", "Progress 8192", "CRCStart 0", "Progress 12288",
                                  "Progress 16384", "WipeEnd true"}},
                      RegionCase{"Empty",
                                 0,
                                 {"WipeStart 0 0", "PassStart 0", "Progress 0", "CRCStart 0",
                                  "WipeEnd true"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BaseEraserTest, UnboundEraserDoesNothing) {
    EXPECT_FALSE(eraser.BeginJob());
    eraser.SetTargetFile("T:\\REGION.BIN");
    EXPECT_EQ(eraser.OpenTargetFile(CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(eraser.WipeRegion(true, 10240, 0));
    EXPECT_TRUE(rec.lines.empty());
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/REGION.BIN"));
}

// The first read of the read-back returns one byte changed.
void CorruptFirstReadBack(FaultSystemCalls& calls, int& corrupted) {
    calls.onRead = [&calls, &corrupted](int, int fd, void* buf,
                                        size_t count) -> std::optional<ssize_t> {
        if (corrupted > 0) {
            return std::nullopt;
        }
        ++corrupted;
        ssize_t got = calls.RealRead(fd, buf, count);
        static_cast<unsigned char*>(buf)[0] ^= 0x5A;
        return got;
    };
}

TEST_F(BaseEraserTest, ChecksumMismatchAnsweredRetryRewritesThePassFromItsProgress) {
    Bind();
    FaultSystemCalls calls;
    int corrupted = 0;
    CorruptFirstReadBack(calls, corrupted);
    rec.crcAnswers = {ehRetry};
    bool ok;
    {
        ScopedSystemCalls scoped(calls);
        ok = eraser.WipeRegion(true, 10240, 0);
    }
    EXPECT_TRUE(ok);
    const Lines writeAndCheck = {"PassStart 0",    "Progress 4096", "Progress 8192",
                                 "Progress 10240", "CRCStart 0",    "Progress 14336",
                                 "Progress 18432", "Progress 20480"};
    Lines expected = {"WipeStart 10240 0"};
    expected.insert(expected.end(), writeAndCheck.begin(), writeAndCheck.end());
    expected.push_back("CRCError 0 -> Retry");
    expected.insert(expected.end(), writeAndCheck.begin(), writeAndCheck.end());
    expected.push_back("WipeEnd true");
    EXPECT_EQ(rec.lines, expected);
}

TEST_F(BaseEraserTest, StopWhileWritingEndsAfterTheBlockWithoutFlushOrCheck) {
    Bind(2, true);
    FaultSystemCalls calls;
    rec.afterEvent = [&](const std::string& line) {
        if (line == "Progress 4096") {
            eraser.RequestStop(true);
        }
    };
    bool ok;
    {
        ScopedSystemCalls scoped(calls);
        ok = eraser.WipeRegion(true, 10240, 0);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(rec.lines,
              (Lines{"WipeStart 10240 0", "PassStart 0", "Progress 4096", "WipeEnd false"}));
    EXPECT_EQ(calls.fsyncs, 0);
    EXPECT_TRUE(eraser.StopRequested());
}

// A stop during the read-back ends the region as a stop: no checksum question, and the
// stop stays for the caller to see.
TEST_F(BaseEraserTest, AStopDuringTheCheckIsAStopNotAChecksumFailure) {
    Bind();
    rec.afterEvent = [&](const std::string& line) {
        if (line == "Progress 14336") {
            eraser.RequestStop(true);
        }
    };
    EXPECT_FALSE(eraser.WipeRegion(true, 10240, 0));
    EXPECT_EQ(rec.lines,
              (Lines{"WipeStart 10240 0", "PassStart 0", "Progress 4096", "Progress 8192",
                     "Progress 10240", "CRCStart 0", "Progress 14336", "WipeEnd false"}));
    EXPECT_EQ(rec.crcQuestions, 0);
    EXPECT_TRUE(eraser.StopRequested());
    EXPECT_EQ(eraser.Progress(), 14336);
    // What the engine counts: all of the pass written, one block read back, a check cut
    // short (never one that passed).
    const TPassTally& tally = eraser.PassTallies().at(0);
    EXPECT_EQ(tally.Written, 10240);
    EXPECT_EQ(tally.Checked, 4096);
    EXPECT_EQ(tally.ChecksCut, 1);
    EXPECT_EQ(tally.ChecksPassed, 0);
}

// A stop requested while a checksum question is open is not withdrawn by Ignore.
TEST_F(BaseEraserTest, IgnoringAChecksumFailureKeepsAStopRequestedMeanwhile) {
    Bind(2, true);
    FaultSystemCalls calls;
    int corrupted = 0;
    CorruptFirstReadBack(calls, corrupted);
    rec.crcAnswers = {ehIgnore};
    rec.afterEvent = [&](const std::string& line) {
        if (line.rfind("CRCError", 0) == 0) {
            eraser.RequestStop(true);
        }
    };
    {
        ScopedSystemCalls scoped(calls);
        EXPECT_FALSE(eraser.WipeRegion(true, 10240, 0));
    }
    EXPECT_TRUE(eraser.StopRequested());
    EXPECT_EQ(rec.Only("PassStart"), (Lines{"PassStart 0"}));
}

struct FullDriveCase {
    const char* name;
    int fullAtWrite;    // the write call that meets the full drive
    size_t bytesBefore; // bytes it still takes
};

class FullDrive : public BaseEraserTest, public ::testing::WithParamInterface<FullDriveCase> {};

// In a free-space eraser a full drive ends the pass quietly, and the read-back checks
// exactly what was written, also when the region is a whole number of blocks.
TEST_P(FullDrive, EndsThePassWithoutAQuestionAndTheCheckAgrees) {
    const FullDriveCase& c = GetParam();
    Bind();
    eraser.SetFreeSpaceKind();
    FaultSystemCalls calls;
    calls.onWrite = [&](int n, int fd, const void* buf, size_t count) -> std::optional<ssize_t> {
        if (n < c.fullAtWrite) {
            return std::nullopt;
        }
        if (n == c.fullAtWrite && c.bytesBefore > 0) {
            return calls.RealWrite(fd, buf, std::min(count, c.bytesBefore));
        }
        return FailWith(ENOSPC);
    };
    bool ok;
    {
        ScopedSystemCalls scoped(calls);
        ok = eraser.WipeRegion(true, 4 * kBlock, 0);
    }
    EXPECT_TRUE(ok);
    EXPECT_EQ(rec.ioQuestions, 0);
    EXPECT_EQ(rec.crcQuestions, 0);
    EXPECT_EQ(FileSize(), std::uintmax_t((c.fullAtWrite - 1) * kBlock + c.bytesBefore));
}

INSTANTIATE_TEST_SUITE_P(Where, FullDrive,
                         ::testing::Values(FullDriveCase{"ThirdBlockPartly", 3, 1000},
                                           FullDriveCase{"FirstBlockPartly", 1, 1000},
                                           FullDriveCase{"FirstBlockNothing", 1, 0},
                                           FullDriveCase{"LastBlockNothing", 4, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The drive fills during the first pass after 2 blocks and 1000 bytes: that is what every
// later pass overwrites. A later pass that meets a full drive before it (copy-on-write, a
// file system that needs room to overwrite) is a write failure like any other, asked
// about; it never ends the pass quietly.
constexpr std::int64_t kExtent = 2 * kBlock + 1000;

struct LaterPassCase {
    const char* name;
    std::vector<TErrorHandlingDecision> answers;
    bool result;
    int crcQuestions;
    std::int64_t secondPassWritten;
};

class FullDriveInALaterPass : public BaseEraserTest,
                              public ::testing::WithParamInterface<LaterPassCase> {};

TEST_P(FullDriveInALaterPass, IsAskedAndTheCheckReadsWhatWasWritten) {
    const LaterPassCase& c = GetParam();
    Bind(3, true);
    eraser.SetFreeSpaceKind();
    FaultSystemCalls calls;
    std::int64_t firstPassBytes = 0;
    int secondPassWrites = 0;
    calls.onWrite = [&](int, int fd, const void* buf, size_t count) -> std::optional<ssize_t> {
        const auto value = static_cast<const unsigned char*>(buf)[0];
        if (value == 0x11) { // the first pass: the drive takes kExtent bytes
            const std::int64_t room = kExtent - firstPassBytes;
            if (room <= 0) {
                return FailWith(ENOSPC);
            }
            const ssize_t done =
                calls.RealWrite(fd, buf, std::min<size_t>(count, static_cast<size_t>(room)));
            firstPassBytes += done > 0 ? done : 0;
            return done;
        }
        if (value == 0x22 && ++secondPassWrites == 2) {
            return FailWith(ENOSPC); // the second block of the second pass, once
        }
        return std::nullopt;
    };
    rec.ioAnswers = {c.answers.begin(), c.answers.end()};
    bool ok;
    {
        ScopedSystemCalls scoped(calls);
        ok = eraser.WipeRegion(true, 4 * kBlock, 0);
    }
    EXPECT_EQ(ok, c.result);
    EXPECT_EQ(rec.ioKinds, std::vector<TEraseIOErrors>(c.answers.size(), ioWriteFile));
    EXPECT_EQ(rec.ioCodes, std::vector<int>(c.answers.size(), int(ERROR_DISK_FULL)));
    EXPECT_EQ(rec.crcQuestions, c.crcQuestions);
    EXPECT_EQ(FileSize(), std::uintmax_t(kExtent)) << "later passes never extend the file";
    EXPECT_EQ(eraser.RegionExtent(), kExtent);
    EXPECT_EQ(eraser.PassTallies()[0].Written, kExtent);
    if (c.result) {
        EXPECT_EQ(eraser.PassTallies()[1].Written, c.secondPassWritten);
        EXPECT_EQ(eraser.PassTallies()[2].Written, kExtent);
        EXPECT_EQ(eraser.PassTallies()[2].Checked, kExtent);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FullDriveInALaterPass,
    ::testing::Values(LaterPassCase{"Abort", {ehAbort}, false, 0, 0},
                      LaterPassCase{"Skip", {ehSkip}, false, 0, 0},
                      LaterPassCase{"Retry", {ehRetry}, true, 0, kExtent},
                      // The block is stepped over: the check finds the first pass's bytes.
                      LaterPassCase{"Ignore", {ehIgnore}, true, 1, kExtent - kBlock}),
    [](const auto& info) { return std::string(info.param.name); });

// Retry after a check of a pass that the full drive cut short takes back what that pass
// added - its writes and its read-back - never the planned size.
TEST_F(BaseEraserTest, ChecksumRetryAfterAShortPassTakesBackWhatThePassAdded) {
    Bind();
    eraser.SetFreeSpaceKind();
    FaultSystemCalls calls;
    // The drive holds kExtent bytes of the file: writes beyond that offset fail.
    calls.onWrite = [&](int, int fd, const void* buf, size_t count) -> std::optional<ssize_t> {
        const std::int64_t room = kExtent - ::lseek(fd, 0, SEEK_CUR);
        if (room <= 0) {
            return FailWith(ENOSPC);
        }
        return calls.RealWrite(fd, buf, std::min<size_t>(count, static_cast<size_t>(room)));
    };
    int corrupted = 0;
    CorruptFirstReadBack(calls, corrupted);
    rec.crcAnswers = {ehRetry};
    std::vector<std::int64_t> progress;
    rec.afterEvent = [&](const std::string& line) {
        if (line.rfind("Progress ", 0) == 0) {
            progress.push_back(std::stoll(line.substr(9)));
        }
    };
    {
        ScopedSystemCalls scoped(calls);
        EXPECT_TRUE(eraser.WipeRegion(true, 4 * kBlock, 0));
    }
    EXPECT_EQ(rec.Only("CRCError"), (Lines{"CRCError 0 -> Retry"}));
    // The first run: 2 whole blocks counted, then 3 reads; the rerun starts again at 0.
    EXPECT_EQ(progress, (std::vector<std::int64_t>{4096, 8192, 12288, 16384, 17384, 4096, 8192,
                                                   9192, 13288, 17384, 18384}));
    EXPECT_EQ(eraser.Progress(), 2 * kExtent);
}

struct FlushCase {
    const char* name;
    int error;
    DWORD code;
};

class FullDriveAtTheFlush : public BaseEraserTest,
                            public ::testing::WithParamInterface<FlushCase> {};

// A pass whose flush fails may never have reached the disk: even in a free-space eraser
// a full drive or quota there is asked about, not taken as the end of the filling.
TEST_P(FullDriveAtTheFlush, IsAskedAbout) {
    Bind();
    eraser.SetFreeSpaceKind();
    FaultSystemCalls calls;
    calls.onFsync = [&](int, int) -> std::optional<int> { return FailWith(GetParam().error); };
    rec.ioAnswers = {ehAbort};
    {
        ScopedSystemCalls scoped(calls);
        EXPECT_FALSE(eraser.WipeRegion(true, 10240, 0));
    }
    EXPECT_EQ(rec.ioKinds, (std::vector<TEraseIOErrors>{ioFlushBuffers}));
    EXPECT_EQ(rec.ioCodes, (std::vector<int>{int(GetParam().code)}));
    EXPECT_EQ(rec.Only("CRCStart").size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Errors, FullDriveAtTheFlush,
                         ::testing::Values(FlushCase{"DiskFull", ENOSPC, ERROR_DISK_FULL},
                                           FlushCase{"Quota", EDQUOT, ERROR_DISK_QUOTA_EXCEEDED}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BaseEraserTest, OutsideAFreeSpaceEraserAFullDriveIsAskedAbout) {
    Bind();
    FaultSystemCalls calls;
    calls.onWrite = [](int, int, const void*, size_t) -> std::optional<ssize_t> {
        return FailWith(ENOSPC);
    };
    rec.ioAnswers = {ehAbort};
    {
        ScopedSystemCalls scoped(calls);
        EXPECT_FALSE(eraser.WipeRegion(true, 10240, 0));
    }
    EXPECT_EQ(rec.ioKinds, (std::vector<TEraseIOErrors>{ioWriteFile}));
    EXPECT_EQ(rec.ioCodes, (std::vector<int>{int(ERROR_DISK_FULL)}));
}

TEST_F(BaseEraserTest, IgnoredPositioningFailuresRestartThePassABoundedNumberOfTimes) {
    Bind();
    FaultSystemCalls calls;
    calls.onSeek = [](int, int, off_t, int whence) -> std::optional<off_t> {
        return whence == SEEK_SET ? std::optional<off_t>(FailWith(EIO)) : std::nullopt;
    };
    {
        ScopedSystemCalls scoped(calls);
        EXPECT_FALSE(eraser.WipeRegion(true, 10240, 0));
    }
    EXPECT_EQ(rec.Only("PassStart").size(), size_t(1 + TEraser::MaxPositioningRestarts));
    EXPECT_EQ(rec.ioQuestions, 1 + TEraser::MaxPositioningRestarts);
    EXPECT_EQ(rec.lines.back(), "WipeEnd false");
}

TEST_F(BaseEraserTest, HandlerExceptionEndsTheRegionAndPropagates) {
    Bind();
    rec.afterEvent = [](const std::string& line) {
        if (line == "Progress 8192") {
            throw std::runtime_error("handler failed");
        }
    };
    EXPECT_THROW(eraser.WipeRegion(true, 10240, 0), std::runtime_error);
    rec.afterEvent = nullptr;
    EXPECT_EQ(rec.lines.back(), "WipeEnd false");
}

TEST_F(BaseEraserTest, StopRequestsAndTheStopHandler) {
    eraser.RequestStop(true);
    EXPECT_TRUE(eraser.StopRequested()) << "no handler: the stop is taken";
    eraser.RequestStop(false);
    EXPECT_FALSE(eraser.StopRequested());

    eraser.OnEraseStop = [](TObject*, bool&) {};
    eraser.RequestStop(true);
    EXPECT_TRUE(eraser.StopRequested()) << "AllowStop arrives True";
    eraser.RequestStop(false);

    eraser.OnEraseStop = [](TObject*, bool& allow) { allow = false; };
    eraser.RequestStop(true);
    EXPECT_FALSE(eraser.StopRequested());
}

struct BufferCase {
    const char* name;
    int userBufferSize;
    size_t failAbove; // 0: no limit
    int methodIndex;
    bool bound;
    int bufferSize;
    int blocks;
};

class BufferSizes : public ::testing::TestWithParam<BufferCase> {};

TEST_P(BufferSizes, TriedInOrderUntilTheMemoryCanBeHad) {
    const BufferCase& c = GetParam();
    auto method = CreateStandardMethod(static_cast<std::uint8_t>(c.methodIndex));
    TestEraser eraser;
    eraser.UserBufferSize = c.userBufferSize;
    ScopedAllocationLimit limit(c.failAbove);
    EXPECT_EQ(eraser.BindMethod(method.get()), c.bound);
    EXPECT_EQ(eraser.Ready(), c.bound);
    EXPECT_EQ(eraser.BlockCountHeld(), c.blocks);
    if (c.bound) {
        EXPECT_EQ(eraser.BufferSize(), c.bufferSize);
    }
    eraser.ReleaseMethod();
    EXPECT_EQ(eraser.BlockCountHeld(), 0);
    EXPECT_FALSE(eraser.Ready());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BufferSizes,
    ::testing::Values(BufferCase{"Default64K", 0, 0, 6, true, 65536, 36},
                      BufferCase{"UserSizeTakenAsItIs", 1000000, 0, 3, true, 1000000, 3},
                      BufferCase{"FallBackTo16K", 0, 16384, 3, true, 16384, 3},
                      BufferCase{"UserSizeFallsBack", 1000000, 16384, 3, true, 16384, 3},
                      BufferCase{"NothingFits", 0, 256, 3, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct OpenCase {
    const char* name;
    int userBufferSize;
    bool directWrites;
    bool direct;
};

class OpenFlags : public ::testing::TestWithParam<OpenCase> {};

// On a drive with 512-byte sectors, direct I/O is asked for only when the block size is
// a multiple of the sector size.
TEST_P(OpenFlags, DirectOnlyForWholeSectors) {
    const OpenCase& c = GetParam();
    LoopVolume::Options options;
    options.sizeBytes = 32ull << 20;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ScopedConfigDir config;
    config.MapDrive('V', volume->MountPoint());
    auto method = ConstantMethod(1, true);
    TestEraser eraser;
    eraser.UserBufferSize = c.userBufferSize;
    eraser.DirectWrites = c.directWrites;
    ASSERT_TRUE(eraser.BindMethod(method.get()));
    eraser.SetTargetFile("V:\\FLAGS.BIN");
    FaultSystemCalls calls;
    {
        ScopedSystemCalls scoped(calls);
        ASSERT_NE(eraser.OpenTargetFile(CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    }
    bool direct = false;
    for (int flags : calls.setFlagsCalls) {
        direct = direct || (flags & O_DIRECT);
    }
    for (int flags : calls.openFlags) {
        direct = direct || (flags & O_DIRECT);
    }
    EXPECT_EQ(direct, c.direct);
    // Direct or not, a region wipes and verifies.
    EraserRecorder rec(eraser, false);
    EXPECT_TRUE(eraser.WipeRegion(true, 3 * 65536 + 1234, 0));
    EXPECT_EQ(rec.crcQuestions, 0);
    EXPECT_EQ(rec.ioQuestions, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenFlags,
                         ::testing::Values(OpenCase{"OneMillionBuffered", 1000000, true, false},
                                           OpenCase{"Default64KDirect", 0, true, true},
                                           OpenCase{"DirectWritesOff", 0, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A method of many passes: constants, 4-byte patterns (whose last bytes in a block are
// spaces) and random passes, in turn.
std::unique_ptr<TWipeMethod> ManyPassMethod(int passes) {
    auto method = std::make_unique<TWipeMethod>();
    for (int i = 0; i < passes; ++i) {
        TWipePass* pass = method->AddPass();
        switch (i % 3) {
        case 0:
            pass->SetConstant(static_cast<std::uint8_t>(i));
            break;
        case 1:
            pass->SetPattern(std::string{char(i), char(i + 1), char(i + 2), char(i + 3)});
            break;
        default:
            pass->SetRandomRange(0x00, 0xFF);
            break;
        }
    }
    return method;
}

// Memory is bounded whatever the number of passes.
TEST(ManyPasses, TwoThousandPassesStayWithinTheBudget) {
    auto method = ManyPassMethod(2000);
    TestEraser eraser;
    ASSERT_TRUE(eraser.BindMethod(method.get()));
    EXPECT_EQ(eraser.BufferSize(), 65536);
    EXPECT_LE(std::int64_t(eraser.BlockCountHeld()) * eraser.BufferSize(),
              TEraser::PassMemoryBudget);
    eraser.ReleaseMethod();
    EXPECT_EQ(eraser.BlockCountHeld(), 0);
}

// Beyond the budget every pass still writes exactly the bytes its own block would hold:
// each pass is verified, and the last one (a pattern) is compared byte by byte.
TEST_F(BaseEraserTest, BeyondTheBudgetPassesWriteWhatTheirOwnBlocksWould) {
    constexpr int kMiB = 1 << 20;
    method = ManyPassMethod(71); // 72 blocks of 1 MiB would pass 64 MiB
    for (int i = 0; i < method->PassCount(); ++i) {
        method->GetPass(i)->Verify = true;
    }
    eraser.UserBufferSize = kMiB;
    eraser.DirectWrites = false;
    ASSERT_TRUE(eraser.BindMethod(method.get()));
    ASSERT_EQ(eraser.BufferSize(), kMiB);
    EXPECT_LE(std::int64_t(eraser.BlockCountHeld()) * kMiB, TEraser::PassMemoryBudget);
    ASSERT_TRUE(eraser.BeginJob());
    eraser.SetTargetFile("T:\\REGION.BIN");
    ASSERT_NE(eraser.OpenTargetFile(CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(eraser.WipeRegion(true, kMiB + 1000, 0));
    EXPECT_EQ(rec.crcQuestions, 0);

    std::vector<unsigned char> block(kMiB);
    PatternFill(block.data(), kMiB, method->GetPass(70)->Pattern.c_str());
    std::string expected(reinterpret_cast<const char*>(block.data()), kMiB);
    expected.append(expected, 0, 1000); // the short last block: the start of the block
    std::ifstream in(dir.Path() + "/REGION.BIN", std::ios::binary);
    std::string actual((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(actual == expected) << "the last pass is a pattern";
}

// Several blocks are in flight at once. Block k failing while the blocks behind it were
// already written is asked about once, as block k, after they finished; the answer applies
// to block k alone and the pass goes on in file order.
struct InFlightCase {
    const char* name;
    TErrorHandlingDecision answer;
    bool result;
    bool runsThrough;    // every block of the pass counted, else block 1 alone
    bool blockTwoOnDisk; // the failed block holds the pass's bytes afterwards
};

class FailureInFlight : public BaseEraserTest,
                        public ::testing::WithParamInterface<InFlightCase> {};

TEST_P(FailureInFlight, IsAskedAboutTheFailedBlockAfterTheOnesBehindIt) {
    const InFlightCase& c = GetParam();
    constexpr int kBlocks = TEraser::TransfersInFlight + 4;
    Bind(1, true);
    FaultSystemCalls calls;
    std::vector<off_t> writtenAt; // block offsets of every write call, in order
    int writesBeforeQuestion = -1;
    calls.onWrite = [&](int n, int fd, const void*, size_t) -> std::optional<ssize_t> {
        writtenAt.push_back(::lseek(fd, 0, SEEK_CUR) / kBlock);
        return n == 2 ? std::optional<ssize_t>(FailWith(EIO)) : std::nullopt;
    };
    rec.ioAnswers = {c.answer};
    std::vector<std::int64_t> progress;
    rec.afterEvent = [&](const std::string& line) {
        if (line.rfind("IOError", 0) == 0) {
            writesBeforeQuestion = static_cast<int>(writtenAt.size());
        }
        if (line.rfind("Progress ", 0) == 0 && rec.Only("CRCStart").empty()) {
            progress.push_back(std::stoll(line.substr(9)));
        }
    };
    bool ok;
    {
        ScopedSystemCalls scoped(calls);
        ok = eraser.WipeRegion(true, kBlocks * kBlock, 0);
    }
    EXPECT_EQ(ok, c.result);
    EXPECT_EQ(rec.ioKinds, (std::vector<TEraseIOErrors>{ioWriteFile}));
    EXPECT_EQ(rec.ioCodes, (std::vector<int>{int(Win32ErrorFromErrno(EIO))}));
    EXPECT_EQ(writesBeforeQuestion, 1 + TEraser::TransfersInFlight)
        << "block 1 done, block 2 failed with the blocks behind it in flight";
    std::vector<std::int64_t> expected;
    for (int b = 1; b <= (c.runsThrough ? kBlocks : 1); ++b) {
        expected.push_back(std::int64_t(b) * kBlock);
    }
    if (c.runsThrough) {
        expected.push_back(kBlocks * kBlock); // the closing write of 0 bytes
    }
    EXPECT_EQ(progress, expected);
    if (c.answer == ehRetry) {
        EXPECT_EQ(std::count(writtenAt.begin(), writtenAt.end(), off_t(1)), 2)
            << "block 2 (offset 1) written again, and only it";
        EXPECT_EQ(rec.crcQuestions, 0);
    }
    if (c.answer == ehIgnore) {
        EXPECT_EQ(rec.crcQuestions, 1) << "the check finds the block that was stepped over";
        // The block stepped over is named, with why; the pass's check never passes.
        ASSERT_EQ(eraser.UnwrittenRanges().size(), 1u);
        const TUnwrittenRange& range = eraser.UnwrittenRanges().front();
        EXPECT_EQ(range.Offset, kBlock);
        EXPECT_EQ(range.Bytes, kBlock);
        EXPECT_EQ(range.Operation, ioWriteFile);
        EXPECT_EQ(range.Error, Win32ErrorFromErrno(EIO));
        EXPECT_EQ(eraser.PassTallies().at(0).NotWritten, kBlock);
        EXPECT_EQ(eraser.PassTallies().at(0).Written, (kBlocks - 1) * kBlock);
        EXPECT_EQ(eraser.PassTallies().at(0).ChecksPassed, 0);
    } else {
        EXPECT_TRUE(eraser.UnwrittenRanges().empty());
    }
    std::ifstream in(dir.Path() + "/REGION.BIN", std::ios::binary);
    std::string actual((std::istreambuf_iterator<char>(in)), {});
    if (c.result) {
        ASSERT_EQ(actual.size(), size_t(kBlocks * kBlock));
        std::string expectedBytes(kBlocks * kBlock, '\x11');
        if (!c.blockTwoOnDisk) {
            std::fill_n(expectedBytes.begin() + kBlock, kBlock, '\0');
        }
        EXPECT_TRUE(actual == expectedBytes) << "exactly the pass's bytes, in their places";
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, FailureInFlight,
                         ::testing::Values(InFlightCase{"Retry", ehRetry, true, true, true},
                                           InFlightCase{"Ignore", ehIgnore, true, true, false},
                                           InFlightCase{"Abort", ehAbort, false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// At the end of a fill a "disk full" is no failure: the rest of the block is written in
// smaller pieces. When such a piece fails with the disk's own error and is answered Ignore,
// the stretch left is named with that error, never with the disk full that ended the fill.
TEST_F(BaseEraserTest, AStretchLeftAfterTheDriveFilledIsNamedWithTheErrorThatLeftIt) {
    Bind(1, true);
    eraser.SetFreeSpaceKind();
    FaultSystemCalls calls;
    int atBlockTwo = 0;
    calls.onWrite = [&](int, int fd, const void*, size_t) -> std::optional<ssize_t> {
        if (::lseek(fd, 0, SEEK_CUR) / kBlock != 1) {
            return std::nullopt;
        }
        return FailWith(++atBlockTwo == 1 ? ENOSPC : EIO);
    };
    rec.ioAnswers = {ehIgnore};
    {
        ScopedSystemCalls scoped(calls);
        eraser.WipeRegion(true, 4 * kBlock, 0);
    }
    EXPECT_EQ(atBlockTwo, 2) << "the block, then the first piece of its rest";
    EXPECT_EQ(rec.ioCodes, (std::vector<int>{int(Win32ErrorFromErrno(EIO))}));
    ASSERT_EQ(eraser.UnwrittenRanges().size(), 1u);
    const TUnwrittenRange& range = eraser.UnwrittenRanges().front();
    EXPECT_EQ(range.Offset, kBlock);
    EXPECT_EQ(range.Error, Win32ErrorFromErrno(EIO));
}

// A stop seen after block 1 queues nothing more: only the blocks already in flight reach
// the file, and the region ends without a flush or a check.
TEST_F(BaseEraserTest, AStopQueuesNoMoreWrites) {
    Bind(1, true);
    FaultSystemCalls calls;
    rec.afterEvent = [&](const std::string& line) {
        if (line == "Progress 4096") {
            eraser.RequestStop(true);
        }
    };
    {
        ScopedSystemCalls scoped(calls);
        EXPECT_FALSE(eraser.WipeRegion(true, 4 * TEraser::TransfersInFlight * kBlock, 0));
    }
    EXPECT_EQ(calls.writes, TEraser::TransfersInFlight);
    EXPECT_EQ(calls.fsyncs, 0);
    EXPECT_EQ(rec.Only("Progress"), (Lines{"Progress 4096"}));
}

// The read-back reads ahead too: a failed read of block 2 is asked about once after the
// reads behind it; Retry reads it again and the check agrees.
TEST_F(BaseEraserTest, AReadFailureInFlightIsAskedAboutItsBlock) {
    Bind(1, true);
    FaultSystemCalls calls;
    calls.onRead = [&](int n, int, void*, size_t) -> std::optional<ssize_t> {
        return n == 2 ? std::optional<ssize_t>(FailWith(EIO)) : std::nullopt;
    };
    rec.ioAnswers = {ehRetry};
    {
        ScopedSystemCalls scoped(calls);
        EXPECT_TRUE(eraser.WipeRegion(true, 8 * kBlock, 0));
    }
    EXPECT_EQ(rec.ioKinds, (std::vector<TEraseIOErrors>{ioReadFile}));
    EXPECT_EQ(rec.crcQuestions, 0);
    EXPECT_EQ(calls.reads, 9);
    EXPECT_EQ(eraser.Progress(), 2 * 8 * kBlock);
}

// Both ways of moving blocks - several transfers at once, and one after another through the
// plain calls - leave the same bytes and the same events, for every kind of pass.
TEST_F(BaseEraserTest, PipelinedAndPlainTransfersAgree) {
    auto method = CreateStandardMethod(3); // random then zeros, both checked
    Lines runs[2];
    for (int plain = 0; plain < 2; ++plain) {
        IoPipeline::ForceSynchronous(plain == 1);
        TestEraser e;
        EraserRecorder r{e};
        e.UserBufferSize = kBlock;
        e.DirectWrites = false;
        ASSERT_TRUE(e.BindMethod(method.get()));
        ASSERT_TRUE(e.BeginJob());
        e.SetTargetFile("T:\\REGION.BIN");
        ASSERT_NE(e.OpenTargetFile(CREATE_ALWAYS), INVALID_HANDLE_VALUE);
        EXPECT_TRUE(e.WipeRegion(true, 300 * kBlock + 123, 0));
        e.CloseTarget();
        runs[plain] = r.lines;
        EXPECT_EQ(r.crcQuestions, 0);
        EXPECT_EQ(FileSize(), std::uintmax_t(300 * kBlock + 123));
    }
    IoPipeline::ForceSynchronous(false);
    EXPECT_EQ(runs[0], runs[1]);
}

} // namespace
