#include "session/ErasureReport.h"

#include "platform/util/OutputFile.h"
#include "session/SessionTexts.h"

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json; // keeps the fields in the order the schema lists them

Json OrNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

std::string Time(std::time_t t) {
    char buf[32];
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

} // namespace

std::string ErasureReport::ToJson() const {
    Json passList = Json::array();
    for (const Pass& p : passes) {
        passList.push_back({{"number", p.number},
                            {"kind", p.kind},
                            {"verified", p.verified},
                            {"bytesWritten", p.bytesWritten},
                            {"bytesReadBack", p.bytesRead},
                            {"check", p.check},
                            {"answer", OrNull(p.answer)},
                            {"deviceBytesWritten", p.deviceBytesWritten},
                            {"deviceBytesReadBack", p.deviceBytesRead}});
    }
    Json notFreeSpaceList = Json::array();
    for (const NotFreeSpace& n : notFreeSpace) {
        notFreeSpaceList.push_back({{"kind", n.kind}, {"text", n.text}});
    }
    Json errorList = Json::array();
    for (const Error& e : errors) {
        errorList.push_back({{"text", e.text}, {"count", e.count}, {"answer", e.answer}});
    }
    const Json report = {
        {"schema", "quorvane-voidmark-erasure-report/1"},
        {"tool", {{"name", "Quorvane Voidmark"}, {"version", toolVersion}}},
        {"host", host},
        {"started", Time(started)},
        {"ended", Time(ended)},
        {"volume",
         {{"drive", volume.letter},
          {"mountPoint", volume.mountPoint},
          {"device", OrNull(volume.device)},
          {"model", OrNull(volume.model)},
          {"serial", OrNull(volume.serial)},
          {"fileSystem", OrNull(volume.fileSystem)},
          {"uuid", OrNull(volume.uuid)},
          {"sizeBytes", volume.sizeBytes}}},
        {"method", {{"name", methodName}, {"passCount", passes.size()}}},
        {"passes", passList},
        {"freeSpaceBytes", freeSpaceBytes},
        {"unreachableReservedBytes",
         unreachableReservedBytes < 0 ? Json(nullptr) : Json(unreachableReservedBytes)},
        {"notReached", {{"bytes", notReachedBytes}, {"reason", OrNull(notReachedReason)}}},
        {"throughDevice", throughDevice.device.empty()
                              ? Json(nullptr)
                              : Json{{"device", throughDevice.device},
                                     {"bytes", throughDevice.bytes},
                                     {"awaySeconds", throughDevice.awaySeconds}}},
        {"notFreeSpace", notFreeSpaceList},
        {"errors", errorList},
        {"undeletedFiles", undeletedFiles},
        {"formatSteps", steps},
        {"outcome", outcome}};
    // Names, labels and mount points are bytes, not always UTF-8: what is not valid UTF-8
    // becomes U+FFFD, so the report is valid JSON whatever the volume is called.
    return report.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string ErasureReport::Summary() const {
    std::string s = "Summary: drive " + volume.letter + " (" + volume.mountPoint + "), " +
                    methodName + ", " + outcome + "\n";
    for (const Pass& p : passes) {
        s += "  pass " + std::to_string(p.number) + " (" + p.kind +
             "): " + MiBText(p.bytesWritten) + " written";
        if (p.verified) {
            s += ", check " + p.check + (p.answer.empty() ? "" : " (" + p.answer + ")");
        }
        s += "\n";
    }
    if (notReachedBytes > 0) {
        s += "  not reached: " + MiBText(notReachedBytes) +
             (notReachedReason.empty() ? "" : " (" + notReachedReason + ")") + "\n";
    }
    if (!throughDevice.device.empty()) {
        s += "  reached through " + throughDevice.device +
             " while unmounted: " + MiBText(throughDevice.bytes) + "\n";
    }
    if (unreachableReservedBytes > 0 && throughDevice.bytes == 0) {
        s += "  reserved space out of reach: " + MiBText(unreachableReservedBytes) + "\n";
    }
    for (const NotFreeSpace& n : notFreeSpace) {
        s += "  not free space: " + n.text + "\n";
    }
    for (const Error& e : errors) {
        s += "  error: " + e.text +
             (e.count > 1 ? " (" + std::to_string(e.count) + " times)" : "") + ", answered " +
             e.answer + "\n";
    }
    for (const std::string& f : undeletedFiles) {
        s += "  not deleted: " + f + "\n";
    }
    for (const std::string& step : steps) {
        s += "  " + step + "\n";
    }
    return s;
}

tl::expected<void, std::string> ErasureReport::Save(const std::string& path) const {
    return OutputFile::Claim(path).and_then(
        [this](const OutputFile& target) { return Save(target); });
}

tl::expected<void, std::string> ErasureReport::Save(const OutputFile& target) const {
    return target.Write(ToJson());
}
