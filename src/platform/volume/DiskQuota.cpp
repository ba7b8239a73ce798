/*
 * Works out how much the caller's disk quotas still let it write. The path is resolved, its
 * mount-table entry is found, and the user and group quotas of that entry's /dev source are
 * queried through SystemCalls().GetQuota. Remaining turns each limit into bytes, and the smaller
 * of those that exist is the answer.
 */
#include "platform/volume/DiskQuota.h"

#include "platform/drives/DriveMap.h"
#include "platform/drives/MountTable.h"
#include "platform/util/SystemCalls.h"
#include "platform/win32/WindowsPath.h"

#include <algorithm>
#include <sys/quota.h>
#include <unistd.h>

namespace {

// QIF_DQBLKSIZE: block limits are counted in 1 KiB units.
constexpr std::int64_t quotaBlockBytes = 1024;

std::optional<std::int64_t> Remaining(const std::string& device, int type, unsigned id) {
    struct if_dqblk quota {};
    if (SystemCalls().GetQuota(device.c_str(), type, id, &quota) != 0 ||
        !(quota.dqb_valid & QIF_BLIMITS) || !(quota.dqb_valid & QIF_SPACE)) {
        return std::nullopt; // quotas off or not kept here: nothing limits the caller
    }
    // A hard limit wins over a soft one; when both are 0, there is no limit.
    const std::uint64_t limit = quota.dqb_bhardlimit ? quota.dqb_bhardlimit : quota.dqb_bsoftlimit;
    if (limit == 0) {
        return std::nullopt;
    }
    // The limit is clamped before the multiplication so that it cannot overflow; 1048576 blocks
    // give 1 GiB.
    const auto bytes = static_cast<std::int64_t>(
        std::min<std::uint64_t>(limit, std::uint64_t(INT64_MAX) / quotaBlockBytes) *
        quotaBlockBytes);
    const auto used = static_cast<std::int64_t>(
        std::min<std::uint64_t>(quota.dqb_curspace, std::uint64_t(INT64_MAX)));
    // Usage above the limit gives 0, never a negative number.
    return std::max<std::int64_t>(0, bytes - used);
}

} // namespace

std::optional<std::int64_t> QuotaRemainingBytes(const std::string& rootPath) {
    // Root returns nullopt at once, as the header describes.
    if (::geteuid() == 0) {
        return std::nullopt;
    }
    return QuotaRemainingBytesFor(rootPath, ::geteuid(), ::getegid());
}

std::optional<std::int64_t> QuotaRemainingBytesFor(const std::string& rootPath, unsigned userId,
                                                   unsigned groupId) {
    std::string path = rootPath;
    if (ResolveWindowsPath(rootPath, path) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    const MountTable mounts = MountTable::Load();
    const MountEntry* entry = mounts.FindContaining(path);
    // Only a mount whose source is a /dev path has a device that can be asked; any other source
    // gives nullopt.
    if (!entry || entry->source.rfind("/dev/", 0) != 0) {
        return std::nullopt;
    }
    std::optional<std::int64_t> result;
    for (const auto& [type, id] : {std::pair<int, unsigned>{USRQUOTA, userId},
                                   std::pair<int, unsigned>{GRPQUOTA, groupId}}) {
        if (const auto left = Remaining(entry->source, type, id)) {
            // The smaller of the two remainders wins. When only one of the quotas exists, it
            // stands alone, and when neither exists, the result stays nullopt.
            result = result ? std::min(*result, *left) : *left;
        }
    }
    return result;
}
