#include "platform/volume/DiskQuota.h"
#include "FaultSystemCalls.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/quota.h>

namespace {

struct QuotaCase {
    const char* name;
    // Hard and soft limits in KiB, and the bytes in use, of the user's and the group's
    // quota; a limit of -1 means that quota is not kept (quotas off).
    std::int64_t userHard, userSoft, userUsed;
    std::int64_t groupHard, groupSoft, groupUsed;
    std::optional<std::int64_t> remaining;
};

class DiskQuota : public ::testing::TestWithParam<QuotaCase> {};

// What the caller may still write is the smaller of its user and group quotas, each its
// hard limit (else the soft one) less its use; no quota kept means no limit.
TEST_P(DiskQuota, TheSmallerQuotaLimitsTheCaller) {
    const QuotaCase& c = GetParam();
    LoopVolume::Options options;
    options.sizeBytes = 32ull << 20;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    FaultSystemCalls calls;
    std::vector<std::pair<int, unsigned>> asked;
    calls.onGetQuota = [&](const char* device, int type, unsigned id,
                           struct if_dqblk* quota) -> std::optional<int> {
        EXPECT_EQ(std::string(device), volume->Device());
        asked.emplace_back(type, id);
        const bool user = type == USRQUOTA;
        const std::int64_t hard = user ? c.userHard : c.groupHard;
        if (hard < 0) {
            return FailWith(ESRCH); // quotas are off on this file system
        }
        *quota = {};
        quota->dqb_bhardlimit = static_cast<std::uint64_t>(hard);
        quota->dqb_bsoftlimit = static_cast<std::uint64_t>(user ? c.userSoft : c.groupSoft);
        quota->dqb_curspace = static_cast<std::uint64_t>(user ? c.userUsed : c.groupUsed);
        quota->dqb_valid = QIF_ALL;
        return 0;
    };
    ScopedSystemCalls scoped(calls);
    EXPECT_EQ(QuotaRemainingBytesFor(volume->MountPoint(), 1000, 100), c.remaining);
    EXPECT_EQ(asked, (std::vector<std::pair<int, unsigned>>{{USRQUOTA, 1000}, {GRPQUOTA, 100}}));
}

INSTANTIATE_TEST_SUITE_P(
    Quotas, DiskQuota,
    ::testing::Values(QuotaCase{"QuotasOff", -1, 0, 0, -1, 0, 0, std::nullopt},
                      QuotaCase{"NoLimitSet", 0, 0, 4096, 0, 0, 4096, std::nullopt},
                      QuotaCase{"UserHardLimit", 1000, 0, 24576, -1, 0, 0, 1000 * 1024 - 24576},
                      QuotaCase{"SoftLimitWhenNoHardOne", 0, 500, 0, -1, 0, 0, 500 * 1024},
                      QuotaCase{"GroupIsSmaller", 1000, 0, 0, 800, 0, 1024, 800 * 1024 - 1024},
                      QuotaCase{"OverTheLimit", 10, 0, 40960, -1, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
