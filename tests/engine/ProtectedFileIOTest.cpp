/*
 * Tests how a file I/O wrapper reports failing system calls to a callback and acts on the decision
 * it gets back. The fixture writes a two-block patterned file and installs a callback that records
 * each kind asked and the last error current at that moment, then answers from a script.
 * FaultSystemCalls hooks, installed through a ScopedSystemCalls in an inner block, make chosen
 * calls move part of their bytes or fail. Each test then checks the returned count, the file
 * position afterwards, the questions asked and LastDecision.
 */
#include "engine/ProtectedFileIO.h"
#include "FaultSystemCalls.h"
#include "TestEnvironment.h"
#include "TestEraser.h"
#include "platform/win32/FileApi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

constexpr int kBlock = 4096;
constexpr int kFirstPiece = 1000; // bytes a failing transfer moves before its error

// Byte i is i % 251, so the two blocks differ: byte 4096 is 4096 - 16 * 251 = 80, not 0. A read
// from the wrong offset therefore shows up in a content comparison.
std::string Pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        s[i] = static_cast<char>(i % 251);
    }
    return s;
}

// A file of two blocks of known content in a private folder, and an I/O object whose
// callback answers from a script and records the kinds it was asked about.
class ProtectedFileIOTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.Path() + "/target.bin";
        std::ofstream(path, std::ios::binary) << Pattern(2 * kBlock);
        // Once the script is empty, decision is left as the wrapper passed it in. The queue is
        // consumed front first, so answers = {pdRetry, pdAbort} answers the first question Retry
        // and the second Abort.
        io.OnFailure = [this](TProtectedFileIO*, TEraseIOErrors kind, int& decision) {
            asked.push_back(kind);
            lastErrors.push_back(GetLastError());
            if (!answers.empty()) {
                decision = answers.front();
                answers.erase(answers.begin());
            }
        };
    }
    HANDLE Open() {
        return io.OpenFile(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL);
    }
    // A zero move relative to FILE_CURRENT only reports the position. The high 32 bits come back
    // through high and the low 32 bits as the return value, and they are joined into one 64-bit
    // offset.
    std::int64_t Position(HANDLE h) {
        LONG high = 0;
        DWORD low = SetFilePointer(h, 0, &high, FILE_CURRENT);
        return (std::int64_t(high) << 32) | low;
    }

    ScopedTempDir dir;
    std::string path;
    TProtectedFileIO io{nullptr};
    std::vector<int> answers;
    std::vector<TEraseIOErrors> asked;
    std::vector<DWORD> lastErrors;
};

// The first transfer call moves kFirstPiece bytes, the second fails with EIO; later calls
// run for real.
void FailPartway(FaultSystemCalls& calls, bool writing) {
    // n is the call's number as given by FaultSystemCalls. Call 1 really transfers at most
    // kFirstPiece bytes, so a 4096-byte request moves 1000. Call 2 fails with EIO. Returning
    // nullopt lets the real call run.
    auto hook = [&calls, writing](int n, int fd, const void* buf,
                                  size_t count) -> std::optional<ssize_t> {
        if (n == 1) {
            size_t part = std::min<size_t>(count, kFirstPiece);
            return writing ? calls.RealWrite(fd, buf, part)
                           : calls.RealRead(fd, const_cast<void*>(buf), part);
        }
        if (n == 2) {
            return FailWith(EIO);
        }
        return std::nullopt;
    };
    if (writing) {
        calls.onWrite = hook;
    } else {
        // The read hook's buffer is non-const, so it is wrapped to fit the shared hook's const
        // signature. The hook removes the const again before calling RealRead.
        calls.onRead = [hook](int n, int fd, void* buf, size_t count) {
            return hook(n, fd, buf, count);
        };
    }
}

// result is what Read or Write returns, pointer is the position after the call, and questions is
// how many times the callback must be asked.
struct TransferCase {
    const char* name;
    bool writing;
    int answer;
    int result;           // of Read/Write
    std::int64_t pointer; // afterwards
    int questions;
};

class PartialTransfer : public ProtectedFileIOTest,
                        public ::testing::WithParamInterface<TransferCase> {};

// One block transfer goes through FailPartway with a single scripted answer. The first question
// must name the transfer's kind and see ERROR_IO_DEVICE, the error EIO is checked against.
TEST_P(PartialTransfer, AnswerDecidesResultAndPointer) {
    const TransferCase& c = GetParam();
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FaultSystemCalls calls;
    FailPartway(calls, c.writing);
    answers = {c.answer};
    std::string block(kBlock, '\xAB');
    int result;
    {
        ScopedSystemCalls scoped(calls);
        result = c.writing ? io.Write(h, block.data(), kBlock) : io.Read(h, block.data(), kBlock);
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Position(h), c.pointer);
    ASSERT_EQ(int(asked.size()), c.questions);
    EXPECT_EQ(asked[0], c.writing ? ioWriteFile : ioReadFile);
    EXPECT_EQ(lastErrors[0], ERROR_IO_DEVICE) << "the failing call's error is current";
    EXPECT_EQ(io.LastDecision, c.answer);
    // On Retry the transfer starts again from the block's first byte, and the second attempt runs
    // for real. A write therefore leaves the first block all 0xAB, and a read fills the buffer
    // with the first block of the pattern.
    if (c.answer == pdRetry) {
        // The whole block again from its first byte.
        const std::string expected = Pattern(2 * kBlock);
        if (c.writing) {
            EXPECT_EQ(FileContents(path).substr(0, kBlock), std::string(kBlock, '\xAB'));
        } else {
            EXPECT_EQ(block, expected.substr(0, kBlock));
        }
    }
    CloseHandle(h);
}

// Worked rows: Ignore returns the 1000 bytes moved and leaves the pointer past the whole 4096-byte
// block. Skip and Abort return -1 with the pointer at 1000. DiskFull returns 1000 and leaves the
// pointer at 1000.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartialTransfer,
    ::testing::Values(TransferCase{"ReadRetry", false, pdRetry, kBlock, kBlock, 1},
                      TransferCase{"ReadIgnore", false, pdIgnore, kFirstPiece, kBlock, 1},
                      TransferCase{"ReadSkip", false, pdSkip, -1, kFirstPiece, 1},
                      TransferCase{"ReadAbort", false, pdAbort, -1, kFirstPiece, 1},
                      TransferCase{"ReadDiskFull", false, pdDiskFull, kFirstPiece, kFirstPiece, 1},
                      TransferCase{"WriteRetry", true, pdRetry, kBlock, kBlock, 1},
                      TransferCase{"WriteIgnore", true, pdIgnore, kFirstPiece, kBlock, 1},
                      TransferCase{"WriteAbort", true, pdAbort, -1, kFirstPiece, 1},
                      TransferCase{"WriteDiskFull", true, pdDiskFull, kFirstPiece, kFirstPiece, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The device takes 2048 bytes and then reports a zero-byte write without an error. That still
// counts as one "writing to file" question. No answer is scripted, and the result and pointer
// match the Ignore row.
TEST_F(ProtectedFileIOTest, ShortSuccessfulWriteIsAskedAsWritingToFile) {
    HANDLE h = Open();
    FaultSystemCalls calls;
    // The device takes half the block and then nothing more, without an error.
    calls.onWrite = [&](int n, int fd, const void* buf, size_t count) -> std::optional<ssize_t> {
        if (n == 1) {
            return calls.RealWrite(fd, buf, count / 2);
        }
        return n == 2 ? std::optional<ssize_t>(0) : std::nullopt;
    };
    std::string block(kBlock, 'x');
    int result;
    {
        ScopedSystemCalls scoped(calls);
        result = io.Write(h, block.data(), kBlock);
    }
    EXPECT_EQ(result, kBlock / 2);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(IOErrorText(asked[0]), "writing to file");
    EXPECT_EQ(Position(h), kBlock) << "ignored: the pointer steps over the whole block";
    CloseHandle(h);
}

// Retrying needs a relative move back to the block's start. When that move fails, a second
// question of kind ioSetFilePointer follows. Its Abort answer is the one left in LastDecision, and
// the read returns -1.
TEST_F(ProtectedFileIOTest, FailedMoveAsksASecondQuestionWhoseAnswerStays) {
    HANDLE h = Open();
    FaultSystemCalls calls;
    FailPartway(calls, false);
    // The move back for the retry fails too (relative seeks only; the transfer's own
    // position queries pass).
    calls.onSeek = [](int, int, off_t offset, int whence) -> std::optional<off_t> {
        if (whence == SEEK_CUR && offset != 0) {
            return FailWith(EIO);
        }
        return std::nullopt;
    };
    answers = {pdRetry, pdAbort};
    std::string block(kBlock, 0);
    int result;
    {
        ScopedSystemCalls scoped(calls);
        result = io.Read(h, block.data(), kBlock);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(asked, (std::vector<TEraseIOErrors>{ioReadFile, ioSetFilePointer}));
    EXPECT_EQ(io.LastDecision, pdAbort);
    CloseHandle(h);
}

// The free-space eraser answers a full drive with pdDiskFull while a pass grows its file
// (its own tests show when); the transfer then ends where the drive filled.
TEST_F(ProtectedFileIOTest, AFullDriveAnsweredDiskFullReturnsThePartialCount) {
    HANDLE h = Open();
    // This callback answers every question pdDiskFull. Every write after the first 1000 bytes
    // fails with ENOSPC. The write returns 1000 and the pointer stays where the drive filled.
    io.OnFailure = [&](TProtectedFileIO*, TEraseIOErrors kind, int& decision) {
        asked.push_back(kind);
        decision = pdDiskFull;
    };
    FaultSystemCalls calls;
    calls.onWrite = [&](int n, int fd, const void* buf, size_t count) -> std::optional<ssize_t> {
        if (n == 1) {
            return calls.RealWrite(fd, buf, std::min<size_t>(count, kFirstPiece));
        }
        return FailWith(ENOSPC);
    };
    std::string block(kBlock, 'z');
    int result;
    {
        ScopedSystemCalls scoped(calls);
        result = io.Write(h, block.data(), kBlock);
    }
    EXPECT_EQ(result, kFirstPiece);
    EXPECT_EQ(asked, (std::vector<TEraseIOErrors>{ioWriteFile}));
    EXPECT_EQ(io.LastDecision, pdDiskFull);
    EXPECT_EQ(Position(h), kFirstPiece);
    CloseHandle(h);
}

// A FUSE daemon may refuse a handle part of a file that it serves to any other handle
// (fusefat, after the handle wrote the file to its end). Permissions were settled at the
// open, so such a refusal is read through a fresh handle on the same file, without a
// question, and the position moves on as for any read.
TEST_F(ProtectedFileIOTest, AReadRefusedToTheHandleIsReadThroughAFreshOne) {
    // The position is set to the second block before reading. Only reads on the descriptor equal
    // to h's value are refused, so the fresh handle reads bytes 4096..8191 and h's own position
    // advances to 8192.
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_NE(SetFilePointer(h, kBlock, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    FaultSystemCalls calls;
    calls.onRead = [&](int, int fd, void*, size_t) -> std::optional<ssize_t> {
        if (fd == static_cast<int>(h)) {
            return FailWith(EPERM);
        }
        return std::nullopt;
    };
    std::string block(kBlock, '\0');
    int result;
    {
        ScopedSystemCalls scoped(calls);
        result = io.Read(h, block.data(), kBlock);
    }
    EXPECT_EQ(result, kBlock);
    EXPECT_EQ(block, Pattern(2 * kBlock).substr(kBlock));
    EXPECT_EQ(Position(h), 2 * kBlock);
    EXPECT_TRUE(asked.empty());
    // Refused through every handle, it is a failure as any other.
    calls.onRead = [](int, int, void*, size_t) -> std::optional<ssize_t> {
        return FailWith(EPERM);
    };
    ASSERT_NE(SetFilePointer(h, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    {
        ScopedSystemCalls scoped(calls);
        EXPECT_EQ(io.Read(h, block.data(), kBlock), 0);
    }
    EXPECT_EQ(asked, (std::vector<TEraseIOErrors>{ioReadFile}));
    EXPECT_EQ(lastErrors[0], ERROR_ACCESS_DENIED);
    CloseHandle(h);
}

TEST_F(ProtectedFileIOTest, Seek64ToAPositionWithAllOnesInItsLowHalf) {
    HANDLE h = Open();
    // Each target is 4 GiB or more, or has a low 32-bit half of 0xFFFFFFFF, a value a
    // low-half-only check could take for failure. SeekFailed must not flag any of them.
    const std::int64_t positions[] = {0xFFFFFFFFll, 0x1FFFFFFFFll, 0x100000010ll};
    for (std::int64_t target : positions) {
        std::int64_t got = io.Seek64(h, FILE_BEGIN, target);
        EXPECT_EQ(got, target);
        EXPECT_FALSE(TProtectedFileIO::SeekFailed(got));
    }
    EXPECT_TRUE(asked.empty());

    // A failure answered Retry: the high half is loaded afresh and the retry lands right.
    FaultSystemCalls calls;
    calls.onSeek = [](int n, int, off_t, int) -> std::optional<off_t> {
        // Only the first seek fails. After Retry the second seek runs for real and must still
        // combine the high half 2 with the low half 0xFFFFFFFF.
        return n == 1 ? std::optional<off_t>(FailWith(EIO)) : std::nullopt;
    };
    answers = {pdRetry};
    {
        ScopedSystemCalls scoped(calls);
        EXPECT_EQ(io.Seek64(h, FILE_BEGIN, 0x2FFFFFFFFll), 0x2FFFFFFFFll);
    }
    // Without a retry: a value whose high half is all ones.
    calls.onSeek = [](int, int, off_t, int) -> std::optional<off_t> { return FailWith(EIO); };
    {
        ScopedSystemCalls scoped(calls);
        EXPECT_TRUE(TProtectedFileIO::SeekFailed(io.Seek64(h, FILE_BEGIN, 12)));
    }
    // Exactly two questions are asked: one from the retried seek and one from the seek that stays
    // failed. The successful seeks above ask nothing.
    EXPECT_EQ(asked, (std::vector<TEraseIOErrors>{ioSetFilePointer, ioSetFilePointer}));
    CloseHandle(h);
}

TEST_F(ProtectedFileIOTest, CheckDriveOnADriveWithNoMedium) {
    ScopedConfigDir config;
    // Q points at a folder that does not exist, and R at the existing temporary folder.
    config.MapDrive('Q', dir.Path() + "/no-such-folder");
    config.MapDrive('R', dir.Path());
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);

    // Q fails, and Retry checks it again and fails again. Ignore then ends the check as false
    // after two ioAccessDrive questions. R succeeds with no question, and the working directory
    // afterwards must equal the one saved before.
    answers = {pdRetry, pdIgnore};
    EXPECT_FALSE(io.CheckDrive('Q'));
    EXPECT_EQ(asked, (std::vector<TEraseIOErrors>{ioAccessDrive, ioAccessDrive}));
    EXPECT_EQ(IOErrorText(asked[0]), "accessing drive");
    asked.clear();
    EXPECT_TRUE(io.CheckDrive('R'));
    EXPECT_TRUE(asked.empty());
    char after[4096];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);
}

TEST_F(ProtectedFileIOTest, WithoutACallbackEveryFailureIsIgnoredOnce) {
    // No callback is set and the FaultSystemCalls has no hooks, so the failures are real
    // missing-file errors. Each one still records pdIgnore, and ResetDecision returns LastDecision
    // to pdIgnore from any value.
    TProtectedFileIO bare(nullptr);
    FaultSystemCalls calls;
    {
        ScopedSystemCalls scoped(calls);
        EXPECT_FALSE(bare.DeleteFile(dir.Path() + "/missing.tmp"));
    }
    EXPECT_EQ(bare.LastDecision, pdIgnore);
    EXPECT_EQ(bare.OpenFile(dir.Path() + "/missing.tmp", GENERIC_READ, 0, OPEN_EXISTING, 0),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(bare.LastDecision, pdIgnore);
    bare.LastDecision = pdAbort;
    bare.ResetDecision();
    EXPECT_EQ(bare.LastDecision, pdIgnore);
}

TEST(IOErrorTextTest, TextsOfTheKinds) {
    // Kind 0 and kind 18 both map to empty text, as do numbers with no kind. The last lines map eh
    // decisions to their names and to the matching pd code.
    const std::pair<int, const char*> cases[] = {
        {0, ""},
        {ioOpenFile, "opening file"},
        {ioSetFilePointer, "setting file pointer"},
        {ioReadFile, "reading from file"},
        {ioWriteFile, "writing to file"},
        {ioFlushBuffers, "flushing buffers"},
        {ioFileAttributes, "getting/setting file attributes"},
        {ioDeleteFile, "deleting file"},
        {ioRecycleFile, "deleting file using Recycle Bin"},
        {ioAccessDrive, "accessing drive"},
        {18, ""},
    };
    for (const auto& [kind, text] : cases) {
        EXPECT_EQ(IOErrorText(kind), text) << kind;
    }
    EXPECT_EQ(DecisionName(ehRetry), "Retry");
    EXPECT_EQ(DecisionName(ehAbort), "Abort");
    EXPECT_EQ(DecisionCode(ehSkip), pdSkip);
}

} // namespace
