// Reads a file the user names whose contents are private (a copy of a document to look
// for): a regular file only, opened without touching its access time where the system
// allows it, handed over chunk by chunk from one buffer that is wiped before it is freed,
// so no copy of the contents outlives the read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <tl/expected.hpp>

class PrivateFileReader {
public:
    // Bytes per chunk: every chunk but the last is this long.
    static constexpr std::size_t ChunkBytes = std::size_t(1) << 20;

    // Hands the whole file to onChunk in order. Its size in bytes, or why it cannot be read
    // (missing, not a regular file, no permission, a read error) naming path.
    static tl::expected<std::uint64_t, std::string>
    Read(const std::string& path,
         const std::function<void(const unsigned char* data, std::size_t length)>& onChunk);
};
