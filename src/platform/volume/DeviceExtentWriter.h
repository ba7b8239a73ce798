// Writes data into chosen extents of a block device, and reads them back, through one
// descriptor the caller claimed (ClaimedDevice): how a wipe reaches the free extents of an
// unmounted file system. Transfers are large, aligned and past the system cache where the
// device allows it; the caller supplies the data block by block, so a constant is prepared
// once and random data is made per block, as the wipe's passes do on files.
#pragma once

#include "platform/volume/FreeSpaceMap.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

class DeviceExtentWriter {
public:
    // Bytes one transfer moves at most.
    static constexpr std::size_t ChunkBytes = std::size_t(4) << 20;

    // The data of the next transfer, length bytes (at most ChunkBytes), aligned for direct
    // I/O (AlignedMemory); valid until the next call.
    using NextBlock = std::function<const unsigned char*(std::size_t length)>;
    // After each transfer, with the bytes it moved (and, for Read, its data); false stops
    // at that point.
    using Progress = std::function<bool(const unsigned char* data, std::size_t length)>;

    // fd: open for reading and writing on the device. Switches it to direct I/O when the
    // device takes it.
    explicit DeviceExtentWriter(int fd);

    // Every extent in turn, in the order given; every offset and length a multiple of the
    // device's logical block size. The bytes written (all of them unless progress
    // stopped), or what failed with the byte it failed at. Outside the extents nothing
    // is written.
    tl::expected<std::uint64_t, std::string> Write(const std::vector<DeviceExtent>& extents,
                                                   const NextBlock& next,
                                                   const Progress& progress) const;
    // Flushes the device: what was written is on the medium when it returns.
    tl::expected<void, std::string> Flush() const;
    // Reads every extent back from the medium (past the system cache: it is dropped first
    // when the device refused direct I/O), handing each transfer's data to progress.
    tl::expected<std::uint64_t, std::string> Read(const std::vector<DeviceExtent>& extents,
                                                  const Progress& progress) const;

    bool Direct() const { return direct_; }

private:
    int fd_;
    bool direct_ = false;
};
