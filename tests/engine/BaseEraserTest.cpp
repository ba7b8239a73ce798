#include "EraserRecorder.h"
#include "FaultSystemCalls.h"
#include "TestEnvironment.h"
#include "TestEraser.h"
#include "platform/AlignedMemory.h"
#include "wipers/Wipers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>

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

struct StopCheckCase {
    const char* name;
    TErrorHandlingDecision answer;
    bool result;
    bool stopAfter;
    Lines tail; // after "CRCError 0 -> answer"
    std::int64_t progress;
};

class StopDuringReadBack : public BaseEraserTest,
                           public ::testing::WithParamInterface<StopCheckCase> {};

TEST_P(StopDuringReadBack, EndsTheReadBackAndTheAnswerDecides) {
    const StopCheckCase& c = GetParam();
    Bind();
    bool stopped = false;
    rec.afterEvent = [&](const std::string& line) {
        if (line == "Progress 14336" && !stopped) {
            stopped = true;
            eraser.RequestStop(true);
        }
    };
    rec.crcAnswers = {c.answer};
    EXPECT_EQ(eraser.WipeRegion(true, 10240, 0), c.result);
    Lines expected = {"WipeStart 10240 0", "PassStart 0",
                      "Progress 4096",     "Progress 8192",
                      "Progress 10240",    "CRCStart 0",
                      "Progress 14336",    "CRCError 0 -> " + DecisionName(c.answer)};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(rec.lines, expected);
    EXPECT_EQ(eraser.StopRequested(), c.stopAfter);
    EXPECT_EQ(eraser.Progress(), c.progress);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, StopDuringReadBack,
    ::testing::Values(StopCheckCase{"Abort", ehAbort, false, true, {"WipeEnd false"}, 14336},
                      StopCheckCase{"Ignore", ehIgnore, true, false, {"WipeEnd true"}, 20480},
                      StopCheckCase{"Retry",
                                    ehRetry,
                                    true,
                                    false,
                                    {"PassStart 0", "Progress 4096", "Progress 8192",
                                     "Progress 10240", "CRCStart 0", "Progress 14336",
                                     "Progress 18432", "Progress 20480", "WipeEnd true"},
                                    20480}),
    [](const auto& info) { return std::string(info.param.name); });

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

} // namespace
