#include "platform/win32/IoPipeline.h"

#include "FaultSystemCalls.h"
#include "TestEnvironment.h"
#include "platform/win32/FileApi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

// Runs the same script of transfers with io_uring (where the kernel allows it) and through
// the plain calls: results come back in the order queued, with the same counts and codes.
class IoPipelineTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { IoPipeline::ForceSynchronous(GetParam()); }
    void TearDown() override { IoPipeline::ForceSynchronous(false); }
    HANDLE Open(DWORD access) {
        return CreateFileA((dir.Path() + "/DATA.BIN").c_str(), access, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, 0);
    }
    ScopedTempDir dir;
};

TEST_P(IoPipelineTest, ResultsInQueuedOrderWithShortEndsAndFailures) {
    HANDLE file = Open(GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const std::string a(4096, 'a'), b(4096, 'b');
    {
        IoPipeline pipeline(file, 3);
        if (!GetParam()) {
            std::cout << "io_uring " << (pipeline.Asynchronous() ? "in use" : "refused here")
                      << "\n";
        }
        // The same block twice in one transfer, written after a later offset was queued.
        const IoPiece twice[] = {{a.data(), 4096}, {a.data(), 4096}};
        const IoPiece one[] = {{b.data(), 4096}};
        pipeline.Write(file, one, 1, 8192);
        pipeline.Write(file, twice, 2, 0);
        EXPECT_TRUE(pipeline.Full() == false);
        const IoPipeline::Completion first = pipeline.Next();
        const IoPipeline::Completion second = pipeline.Next();
        EXPECT_EQ(first.Done, 4096);
        EXPECT_EQ(second.Done, 8192);
        EXPECT_EQ(first.Error | second.Error, 0u);

        std::string back(3 * 4096, '\0'), beyond(4096, '\0');
        pipeline.Read(file, back.data(), 3 * 4096, 0);
        pipeline.Read(file, beyond.data(), 4096, 2 * 4096 + 100); // short at the end
        pipeline.Read(file, beyond.data(), 4096, 3 * 4096);       // nothing left
        EXPECT_TRUE(pipeline.Full());
        EXPECT_EQ(pipeline.Next().Done, 3 * 4096);
        const IoPipeline::Completion shortRead = pipeline.Next();
        EXPECT_EQ(shortRead.Done, 4096 - 100);
        EXPECT_EQ(shortRead.Error, 0u);
        EXPECT_EQ(pipeline.Next().Done, 0);
        EXPECT_EQ(back, a + a + b);
    }
    CloseHandle(file);

    // A handle open for reading only: the write fails with the code a plain write gives.
    HANDLE readOnly = Open(GENERIC_READ);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
    {
        IoPipeline pipeline(readOnly, 2);
        const IoPiece one[] = {{a.data(), 4096}};
        pipeline.Write(readOnly, one, 1, 0);
        const IoPipeline::Completion failed = pipeline.Next();
        EXPECT_EQ(failed.Done, 0);
        EXPECT_EQ(failed.Error, Win32ErrorFromErrno(EBADF));
    }
    CloseHandle(readOnly);
}

INSTANTIATE_TEST_SUITE_P(Modes, IoPipelineTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Plain" : "Queued"; });

// A test's system-call seam sees every transfer: the pipeline runs plain under it.
TEST(IoPipelineSeam, InstalledCallsForceThePlainPath) {
    ScopedTempDir dir;
    HANDLE file = CreateFileA((dir.Path() + "/DATA.BIN").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FaultSystemCalls calls;
    calls.onWrite = [](int n, int, const void*, size_t) -> std::optional<ssize_t> {
        return n == 2 ? std::optional<ssize_t>(FailWith(EIO)) : std::nullopt;
    };
    const std::string a(512, 'a');
    const IoPiece one[] = {{a.data(), 512}};
    {
        ScopedSystemCalls scoped(calls);
        IoPipeline pipeline(file, 4);
        EXPECT_FALSE(pipeline.Asynchronous());
        for (int i = 0; i < 3; ++i) {
            pipeline.Write(file, one, 1, i * 512);
        }
        EXPECT_EQ(pipeline.Next().Error, 0u);
        EXPECT_EQ(pipeline.Next().Error, Win32ErrorFromErrno(EIO));
        EXPECT_EQ(pipeline.Next().Done, 512);
    }
    EXPECT_EQ(calls.writes, 3);
    CloseHandle(file);
}

} // namespace
