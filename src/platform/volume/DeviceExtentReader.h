// Reads chosen extents of a block device, read-only, while its file system may stay
// mounted: how an audit looks at what the free space of a volume really holds. The device
// is opened for reading only (never for writing, never exclusively) and checked to be the
// confirmed one; transfers are large, aligned, past the system cache and several in flight,
// so the reads keep the device busy. Memory is prepared once per run.
#pragma once

#include "platform/util/UniqueFd.h"
#include "platform/volume/FreeSpaceMap.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <tl/expected.hpp>
#include <vector>

class DeviceExtentReader {
public:
    // Bytes one transfer reads at most, and transfers in flight at most.
    static constexpr std::size_t ChunkBytes = std::size_t(1) << 20;
    static constexpr int Depth = 8;

    // One transfer's result, in device order. data is null when the bytes could not be
    // read; error then says why.
    struct Chunk {
        std::uint64_t offset = 0; // bytes from the start of the device
        std::size_t length = 0;
        const unsigned char* data = nullptr; // valid during the call only
        std::string error;
    };
    // Called for every chunk in device order; false stops the run there.
    using OnChunk = std::function<bool(const Chunk& chunk)>;

    // Opens path read-only and checks that it is the block device whose number is device.
    static tl::expected<DeviceExtentReader, std::string> Open(const std::string& path,
                                                              dev_t device);

    // Reads every extent in the order given (offsets and lengths multiples of 512, the
    // smallest logical block size), handing each chunk to onChunk. The bytes handed over,
    // readable or not (all of the extents unless onChunk stopped), or why the run could not
    // start.
    tl::expected<std::uint64_t, std::string> Read(const std::vector<DeviceExtent>& extents,
                                                  const OnChunk& onChunk) const;

    // Whether the reads bypass the system cache.
    bool Direct() const { return direct_; }
    // The device's logical block size: a transfer that fails is read again in pieces of
    // this size, so that only the blocks that cannot be read are named.
    std::size_t SectorBytes() const { return sector_; }

private:
    DeviceExtentReader() = default;

    UniqueFd fd_;
    std::string path_;
    bool direct_ = false;
    std::size_t sector_ = 512;
};
