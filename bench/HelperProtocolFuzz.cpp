// libFuzzer target for the helper protocol's decoder (bench/fuzz-helper-protocol.sh builds
// and runs it with clang): any bytes as a line for either end. The decoder must never crash
// or read out of bounds, and what it accepts must encode to a line it accepts again.
#include "session/HelperProtocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (const auto toHelper = HelperProtocol::DecodeToHelper(line)) {
        if (!HelperProtocol::DecodeToHelper(HelperProtocol::Encode(*toHelper))) {
            std::abort();
        }
    }
    if (const auto toWindow = HelperProtocol::DecodeToWindow(line)) {
        if (!HelperProtocol::DecodeToWindow(HelperProtocol::Encode(*toWindow))) {
            std::abort();
        }
    }
    return 0;
}
