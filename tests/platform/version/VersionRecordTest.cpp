// The version record's own reading: a record is located only when every length in it
// stays inside the bytes given.
#include "platform/version/VersionRecord.h"
#include "platform/version/VersionInfo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const TVersionRecord::StringTable English{
    "040904E4", {{"FileVersion", "2.0.0.7"}, {"ProductName", "Probe"}, {"Comments", ""}}};
const TVersionRecord::StringTable German{"040704B0", {{"FileVersion", "2.0.0.7-de"}}};

// Every cut of a record is checked before use: no cut reads as sound.
TEST(VersionRecordBytes, EveryTruncationIsRejected) {
    TVersionRecord record;
    record.Fixed = TFixedVersionInfo{};
    record.Translations = {{0x0409, 0x04E4}};
    record.Tables = {English, German};
    const std::string bytes = record.Serialize();
    const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
    ASSERT_TRUE(TVersionRecord::Locate(data, bytes.size()));
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        std::string cut = bytes.substr(0, size);
        // The length field still claims the whole record; a sound reader refuses either way.
        EXPECT_FALSE(TVersionRecord::Locate(reinterpret_cast<const BYTE*>(cut.data()), size))
            << size;
    }
    void* value = nullptr;
    UINT length = 0;
    EXPECT_FALSE(VerQueryValueA(data, "\\StringFileInfo\\040904E4", &value, &length));
    EXPECT_FALSE(VerQueryValueA(data, "\\Nothing", &value, &length));
    EXPECT_EQ(value, nullptr);
}

} // namespace
