/*
 * Turns an ErasureReport into a JSON document built with the ReportJson helpers and into a
 * plain-text summary of a few lines, and saves the JSON. ToJson builds each list first and then
 * one object whose names follow the schema rather than the members, e.g. bytesRead becomes
 * "bytesReadBack" and volume.letter becomes "drive". Summary prints only what is present, adding
 * one line per pass, shortfall, error, undeleted file and format step. Save by path claims the
 * output file first and writes only after the claim succeeds.
 */
#include "session/ErasureReport.h"

#include "platform/util/OutputFile.h"
#include "session/ReportJson.h"
#include "session/SessionTexts.h"

#include <algorithm>

namespace {

using ReportJson::Json;
using ReportJson::OrNull;
using ReportJson::Time;

} // namespace

std::string ErasureReport::ToJson() const {
    Json passList = Json::array();
    for (const Pass& p : passes) {
        passList.push_back({{"number", p.number},
                            {"kind", p.kind},
                            {"verified", p.verified},
                            {"bytesWritten", p.bytesWritten},
                            {"bytesReadBack", p.bytesRead},
                            {"bytesNotWritten", p.bytesNotWritten},
                            {"check", p.check},
                            {"answer", OrNull(p.answer)},
                            {"readBackNote", OrNull(p.readBackNote)},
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
    Json notWrittenList = Json::array();
    for (const NotWritten& n : notWritten) {
        notWrittenList.push_back({{"file", n.file},
                                  {"pass", n.pass},
                                  {"offset", n.offset},
                                  {"bytes", n.bytes},
                                  {"why", n.why}});
    }
    // A deviceSizeBytes of 0, an unmeasured unreachableReservedBytes and a throughDevice without a
    // device become null, while a measured 0 stays 0; passCount is taken from the passes held.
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
          {"sizeBytes", volume.sizeBytes},
          {"deviceSizeBytes",
           volume.deviceSizeBytes == 0 ? Json(nullptr) : Json(volume.deviceSizeBytes)},
          {"medium", OrNull(volume.medium)}}},
        {"method", {{"name", methodName}, {"passCount", passes.size()}}},
        {"passes", passList},
        {"freeSpaceBytes", freeSpaceBytes},
        {"unreachableReservedBytes",
         unreachableReservedBytes ? Json(*unreachableReservedBytes) : Json(nullptr)},
        {"notReached",
         {{"bytes", notReachedBytes},
          {"atLeast", notReachedAtLeast},
          {"reason", OrNull(notReachedReason)},
          {"notWritten", notWrittenList}}},
        {"throughDevice", throughDevice.device.empty()
                              ? Json(nullptr)
                              : Json{{"device", throughDevice.device},
                                     {"bytes", throughDevice.bytes},
                                     {"awaySeconds", throughDevice.awaySeconds}}},
        {"notFreeSpace", notFreeSpaceList},
        {"errors", errorList},
        {"undeletedFiles", undeletedFiles},
        {"formatSteps", steps},
        {"outcome", outcome},
        {"failure", OrNull(failure)},
        {"sanitization",
         {{"standard", "NIST SP 800-88"}, {"level", sanitization}, {"note", OrNull(mediumNote)}}}};
    return ReportJson::Text(report);
}

std::string ErasureReport::NotWrittenText(const NotWritten& n) {
    return MiBText(n.bytes) + " of " + n.file + " from byte " + std::to_string(n.offset) +
           " (pass " + std::to_string(n.pass) + "): " + n.why;
}

std::string ErasureReport::Summary() const {
    std::string s = "Summary: drive " + volume.letter + " (" + volume.mountPoint + "), " +
                    methodName + ", " + outcome + "\n";
    // The device line appears only when there is a device; each optional part is left out, with
    // its comma, when empty or zero.
    if (!volume.device.empty()) {
        s += "  device " + volume.device + (volume.model.empty() ? "" : ", " + volume.model) +
             (volume.serial.empty() ? "" : ", serial " + volume.serial) +
             (volume.deviceSizeBytes > 0 ? ", " + MiBText(std::int64_t(volume.deviceSizeBytes))
                                         : std::string()) +
             (volume.medium.empty() ? "" : ", " + volume.medium) + "\n";
    }
    for (const Pass& p : passes) {
        s += "  pass " + std::to_string(p.number) + " (" + p.kind +
             "): " + MiBText(p.bytesWritten) + " written";
        if (p.bytesNotWritten > 0) {
            s += ", " + MiBText(p.bytesNotWritten) + " not written";
        }
        // Read-back figures appear only for verified passes, and the note warns that the check may
        // not have read the disk.
        if (p.verified) {
            s += ", " + MiBText(p.bytesRead) + " read back, check " + p.check +
                 (p.answer.empty() ? "" : " (" + p.answer + ")");
            if (!p.readBackNote.empty()) {
                s += "; the read-back may have come from memory: " + p.readBackNote;
            }
        }
        s += "\n";
    }
    // Only for a run that did not complete and in which no pass wrote a byte, to files or through
    // the device; all_of is also true for an empty list, so a run with no passes that did not
    // complete prints it too.
    if (outcome != "completed" && std::all_of(passes.begin(), passes.end(), [](const Pass& p) {
            return p.bytesWritten == 0 && p.deviceBytesWritten == 0;
        })) {
        s += "  nothing was written\n";
    }
    for (const NotWritten& n : notWritten) {
        s += "  not written: " + NotWrittenText(n) + "\n";
    }
    // Three forms: a measured amount alone; a measured amount plus more only root can measure; or,
    // with 0 bytes and notReachedAtLeast set, just the note.
    if (notReachedBytes > 0 || notReachedAtLeast) {
        const std::string why = notReachedReason.empty() ? "" : " (" + notReachedReason + ")";
        if (!notReachedAtLeast) {
            s += "  not reached: " + MiBText(notReachedBytes) + why + "\n";
        } else if (notReachedBytes > 0) {
            s += "  not reached: at least " + MiBText(notReachedBytes) + why +
                 ", and more that only root can measure\n";
        } else {
            s += "  not reached: an amount only root can measure" + why + "\n";
        }
    }
    if (!throughDevice.device.empty()) {
        s += "  reached through " + throughDevice.device +
             " while unmounted: " + MiBText(throughDevice.bytes) + "\n";
    }
    // Skipped when the through-device stage reached any bytes, and when the amount was not
    // measured, since value_or gives 0.
    if (unreachableReservedBytes.value_or(0) > 0 && throughDevice.bytes == 0) {
        s += "  reserved space out of reach: " + MiBText(*unreachableReservedBytes) + "\n";
    }
    for (const NotFreeSpace& n : notFreeSpace) {
        s += "  not free space: " + n.text + "\n";
    }
    for (const Error& e : errors) {
        // A count appears only above 1, e.g. "(3 times)".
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
    if (!failure.empty()) {
        s += "  ended by: " + failure + "\n";
    }
    // Always printed; "none" unless the wipe set a level.
    s += "  sanitization (NIST SP 800-88): " + sanitization + "\n";
    if (!mediumNote.empty()) {
        s += "  " + mediumNote + "\n";
    }
    return s;
}

tl::expected<void, std::string> ErasureReport::Save(const std::string& path) const {
    // A failed claim is returned as it is and nothing is written; a claimed target goes to the
    // other overload.
    return OutputFile::Claim(path).and_then(
        [this](const OutputFile& target) { return Save(target); });
}

tl::expected<void, std::string> ErasureReport::Save(const OutputFile& target) const {
    return target.Write(ToJson());
}
