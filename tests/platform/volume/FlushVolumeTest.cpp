/*
 * Checks that flushing a drive mapped to a folder succeeds, and that an unmapped drive, a missing
 * folder and a failing syncfs each fail with their own last error.
 */
#include "platform/volume/FlushVolume.h"
#include "FaultSystemCalls.h"
#include "TestEnvironment.h"
#include "platform/win32/FileApi.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

class FailingFlush : public FaultSystemCalls {
public:
    int flushes = 0;
    int Syncfs(int) override {
        ++flushes;
        return FailWith(EIO);
    }
};

TEST(FlushVolume, FlushesAMappedDriveAndNamesWhatFails) {
    ScopedConfigDir config;
    ScopedTempDir dir;
    config.MapDrive('C', dir.Path()); // an explicit map in which K: maps nowhere

    EXPECT_TRUE(FlushVolume("C:\\"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));

    EXPECT_FALSE(FlushVolume("K:\\"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));

    EXPECT_FALSE(FlushVolume("C:\\missing\\"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

    // The failing syncfs is reached once, after a single counted open, and its EIO is turned into
    // the Win32 last error.
    FailingFlush calls;
    {
        ScopedSystemCalls scoped(calls);
        EXPECT_FALSE(FlushVolume("C:\\"));
    }
    EXPECT_EQ(calls.flushes, 1);
    EXPECT_EQ(GetLastError(), Win32ErrorFromErrno(EIO));
    EXPECT_EQ(calls.opens, 1);
}

} // namespace
