// The window's blocks of one transfer of several: how far each got, and whether a failure or
// the end of the file stopped it. Only queued transfers (io_uring) group blocks; the plain
// path moves one block per transfer, which the eraser's own tests cover.
#include "engine/TransferWindow.h"

#include "TestEnvironment.h"
#include "platform/win32/FileApi.h"
#include "platform/win32/Win32Errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

constexpr int kBlock = 4096;

struct Seen {
    int moved;
    DWORD error;
    bool failed;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> HandOut(TTransferWindow& window) {
    std::vector<Seen> seen;
    while (window.More()) {
        const TTransferWindow::TBlock block = window.Next();
        seen.push_back({block.Moved, block.Error, block.Failed});
    }
    return seen;
}

class TransferWindowTest : public ::testing::Test {
protected:
    HANDLE Open(DWORD access) {
        return CreateFileA((dir.Path() + "/DATA.BIN").c_str(), access, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, 0);
    }
    ScopedTempDir dir;
    std::string memory = std::string(4 * kBlock, '\0');
    // One transfer of all four blocks.
    const TTransferWindow::TLimits limits{1, 4, 4};
    const TTransferWindow::TBlocks blocks{0, kBlock, 4, kBlock, false};
};

// A file that ends inside block 3: the blocks after the end come back short without a
// failure (the end of the file, not a question).
TEST_F(TransferWindowTest, AShortReadIsTheEndOfTheFile) {
    HANDLE file = Open(GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const std::string data(2 * kBlock + kBlock / 2, 'x');
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
    {
        TTransferWindow window(file, limits);
        if (!window.Asynchronous()) {
            CloseHandle(file);
            GTEST_SKIP() << "io_uring refused here: no transfer holds several blocks";
        }
        window.ReadBlocks(blocks, reinterpret_cast<unsigned char*>(memory.data()));
        EXPECT_EQ(
            HandOut(window),
            (std::vector<Seen>{
                {kBlock, 0, false}, {kBlock, 0, false}, {kBlock / 2, 0, false}, {0, 0, false}}));
    }
    EXPECT_EQ(memory.substr(0, data.size()), data);
    CloseHandle(file);
}

// A failed transfer names its failure at the block where it stopped; the blocks behind it
// were never tried, so each is moved on its own and asked about only if that fails too.
TEST_F(TransferWindowTest, AFailureBelongsToTheBlockWhereTheTransferStopped) {
    HANDLE file = Open(GENERIC_READ); // writes fail
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    {
        TTransferWindow window(file, limits);
        if (!window.Asynchronous()) {
            CloseHandle(file);
            GTEST_SKIP() << "io_uring refused here: no transfer holds several blocks";
        }
        std::vector<int> filled;
        window.WriteBlocks(
            blocks,
            [&](int memoryBlock, int) {
                filled.push_back(memoryBlock);
                return reinterpret_cast<unsigned char*>(memory.data()) + memoryBlock * kBlock;
            },
            nullptr);
        const DWORD ebadf = Win32ErrorFromErrno(EBADF);
        EXPECT_EQ(HandOut(window),
                  (std::vector<Seen>{{0, ebadf, true}, {0, 0, true}, {0, 0, true}, {0, 0, true}}));
        EXPECT_EQ(filled, (std::vector<int>{0, 1, 2, 3}));
    }
    CloseHandle(file);
}

} // namespace
