// Writing chosen extents of a real (loop) block device: exactly those bytes change, the
// data is what the caller handed in block by block, and the read-back returns it from the
// device.
#include "platform/volume/DeviceExtentWriter.h"

#include "TestEnvironment.h"
#include "platform/util/AlignedMemory.h"
#include "platform/util/UniqueFd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

std::string ReadImage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DeviceExtentWriter, WritesExactlyTheExtentsAndReadsThemBack) {
    LoopVolume::Options options;
    options.sizeBytes = 32ull << 20;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ASSERT_TRUE(volume->Unmount());
    const std::string before = ReadImage(volume->ImagePath());

    // One extent larger than a transfer (several transfers, the last one short), one of a
    // single sector, one ending at the device's last byte.
    const std::uint64_t size = before.size();
    const std::vector<DeviceExtent> extents = {
        {1ull << 20, DeviceExtentWriter::ChunkBytes + 3 * 4096},
        {(12ull << 20) + 512, 512},
        {size - 8192, 8192}};
    UniqueFd fd(::open(volume->Device().c_str(), O_RDWR | O_EXCL | O_CLOEXEC));
    ASSERT_TRUE(fd.Valid());
    AlignedMemory block(DeviceExtentWriter::ChunkBytes);
    unsigned char next = 1;
    std::string expected = before;
    std::uint64_t calls = 0;
    const DeviceExtentWriter writer(fd.Get());
    EXPECT_TRUE(writer.Direct());
    std::uint64_t at = 0; // position in the stream of handed-out bytes
    std::string stream;
    const auto written = writer.Write(
        extents,
        [&](std::size_t length) -> const unsigned char* {
            ++calls;
            std::memset(block.Data(), next++, length);
            stream.append(reinterpret_cast<const char*>(block.Data()), length);
            return block.Data();
        },
        nullptr);
    ASSERT_TRUE(written) << written.error();
    std::uint64_t total = 0;
    for (const DeviceExtent& e : extents) {
        expected.replace(e.offset, e.length, stream, at, e.length);
        at += e.length;
        total += e.length;
    }
    EXPECT_EQ(*written, total);
    EXPECT_EQ(calls, 4u); // two transfers for the first extent, one each for the others
    ASSERT_TRUE(writer.Flush());

    std::string readBack;
    const auto read = writer.Read(extents, [&](const unsigned char* data, std::size_t length) {
        readBack.append(reinterpret_cast<const char*>(data), length);
        return true;
    });
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, total);
    EXPECT_TRUE(readBack == stream);
    fd.Reset();
    // Nothing outside the extents changed.
    EXPECT_TRUE(ReadImage(volume->ImagePath()) == expected);
}

TEST(DeviceExtentWriter, StopsWhereProgressSaysAndNamesAFailure) {
    LoopVolume::Options options;
    options.sizeBytes = 32ull << 20;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ASSERT_TRUE(volume->Unmount());
    UniqueFd fd(::open(volume->Device().c_str(), O_RDWR | O_EXCL | O_CLOEXEC));
    ASSERT_TRUE(fd.Valid());
    AlignedMemory block(DeviceExtentWriter::ChunkBytes);
    std::memset(block.Data(), 0xAB, block.Size());
    const DeviceExtentWriter writer(fd.Get());
    const auto same = [&](std::size_t) -> const unsigned char* { return block.Data(); };
    int transfers = 0;
    const auto stopped =
        writer.Write({{0, 3 * DeviceExtentWriter::ChunkBytes}}, same,
                     [&](const unsigned char*, std::size_t) { return ++transfers < 2; });
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, 2 * DeviceExtentWriter::ChunkBytes);
    // Beyond the device's end: the failure names the byte it failed at.
    const auto beyond = writer.Write({{(32ull << 20) - 4096, 8192}}, same, nullptr);
    ASSERT_FALSE(beyond);
    EXPECT_NE(beyond.error().find(std::to_string((32ull << 20))), std::string::npos)
        << beyond.error();
}

} // namespace
