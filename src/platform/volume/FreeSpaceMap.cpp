#include "platform/volume/FreeSpaceMap.h"

#include <cerrno>
#include <linux/fsmap.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace {

// Records fetched per call: a volume with more free extents is read in several calls.
constexpr unsigned RecordsPerCall = 512;

void Append(std::vector<DeviceExtent>& extents, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) {
        return;
    }
    if (!extents.empty() && extents.back().offset + extents.back().length == offset) {
        extents.back().length += length;
        return;
    }
    extents.push_back({offset, length});
}

} // namespace

std::optional<std::vector<DeviceExtent>> FreeSpaceMap::Read(int fd) {
    const std::size_t size = fsmap_sizeof(RecordsPerCall);
    std::unique_ptr<unsigned char[]> memory(new unsigned char[size]());
    auto* head = reinterpret_cast<fsmap_head*>(memory.get());
    head->fmh_count = RecordsPerCall;
    // The whole key space: every device, every byte, every owner.
    head->fmh_keys[1].fmr_device = UINT32_MAX;
    head->fmh_keys[1].fmr_physical = UINT64_MAX;
    head->fmh_keys[1].fmr_owner = UINT64_MAX;
    head->fmh_keys[1].fmr_offset = UINT64_MAX;
    head->fmh_keys[1].fmr_flags = UINT32_MAX;

    std::vector<DeviceExtent> extents;
    // xfs may also map a log or realtime device; only the data device's records (the first
    // device the map names) lie on the volume's block device.
    std::optional<std::uint32_t> dataDevice;
    for (;;) {
        if (::ioctl(fd, FS_IOC_GETFSMAP, head) != 0) {
            return std::nullopt;
        }
        if (head->fmh_entries == 0) {
            break;
        }
        bool last = false;
        for (unsigned i = 0; i < head->fmh_entries; ++i) {
            const fsmap& record = head->fmh_recs[i];
            if (!dataDevice) {
                dataDevice = record.fmr_device;
            }
            if (record.fmr_device == *dataDevice && (record.fmr_flags & FMR_OF_SPECIAL_OWNER) &&
                record.fmr_owner == FMR_OWN_FREE) {
                Append(extents, record.fmr_physical, record.fmr_length);
            }
            last = last || (record.fmr_flags & FMR_OF_LAST);
        }
        if (last) {
            break;
        }
        fsmap_advance(head);
    }
    return extents;
}

std::uint64_t FreeSpaceMap::TotalBytes(const std::vector<DeviceExtent>& extents) {
    std::uint64_t total = 0;
    for (const DeviceExtent& extent : extents) {
        total += extent.length;
    }
    return total;
}
