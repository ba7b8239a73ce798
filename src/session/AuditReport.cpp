/*
 * Renders an AuditReport's fields in two forms. ToJson builds one nested JSON object (volume,
 * counts, content classes, searches and outcome) through the ReportJson helpers. Summary writes a
 * readable multi-line text from the same fields, with percentages of the judged bytes and lists
 * cut to SummaryExtents entries. Save writes the JSON text to an OutputFile and passes back its
 * result unchanged.
 */
#include "session/AuditReport.h"

#include "platform/util/OutputFile.h"
#include "session/ReportJson.h"
#include "session/SessionTexts.h"

#include <cstdio>

namespace {

using ReportJson::Json;
using ReportJson::OrNull;
using ReportJson::Time;

// Only the low byte is printed, so the text is always "0x" and two hex digits, which fits the
// 8-byte buffer. For example, 0x1AB prints as "0xAB".
std::string ByteText(unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", value & 0xFFu);
    return buf;
}

// Each extent becomes an object with its offset and byte count, in the vector's order.
Json Extents(const std::vector<AuditReport::Extent>& extents) {
    Json list = Json::array();
    for (const AuditReport::Extent& e : extents) {
        list.push_back({{"offset", e.offset}, {"bytes", e.bytes}});
    }
    return list;
}

std::string Bytes(std::uint64_t bytes) {
    return MiBText(static_cast<std::int64_t>(bytes));
}

// Empty when whole is 0, so no division by zero happens and the line shows no percentage. For
// example, part 1 of whole 3 gives " (33.3 %)".
std::string Percent(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) {
        return "";
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, " (%.1f %%)", 100.0 * double(part) / double(whole));
    return buf;
}

// At most SummaryExtents lines come from the vector. The "and N more" line is driven by count, not
// by the vector's size, and N is count minus SummaryExtents.
std::string ExtentLines(const std::vector<AuditReport::Extent>& extents, std::uint64_t count) {
    std::string s;
    for (std::size_t i = 0; i < extents.size() && i < AuditReport::SummaryExtents; ++i) {
        s += "    at byte " + std::to_string(extents[i].offset) + ": " +
             std::to_string(extents[i].bytes) + " bytes\n";
    }
    if (count > AuditReport::SummaryExtents) {
        s += "    and " + std::to_string(count - AuditReport::SummaryExtents) + " more\n";
    }
    return s;
}

} // namespace

std::string AuditReport::ToJson() const {
    Json repeated = Json::array();
    // Each repeated byte value is written as its hex text beside the bytes found holding it.
    for (const RepeatedByte& r : repeatedBytes) {
        repeated.push_back({{"byte", ByteText(r.value)}, {"bytes", r.bytes}});
    }
    Json unreadableList = Json::array();
    for (const Unreadable& u : unreadable) {
        unreadableList.push_back({{"offset", u.offset}, {"bytes", u.bytes}, {"why", u.why}});
    }
    Json searchList = Json::array();
    for (const Search& s : searches) {
        searchList.push_back({{"file", s.file},
                              {"pieceBytes", s.pieceBytes},
                              {"pieces", s.pieces},
                              {"oneBytePieces", s.oneBytePieces},
                              {"searchedPieces", s.searchedPieces},
                              {"piecesFound", s.piecesFound},
                              {"placeCount", s.placeCount},
                              {"places", Extents(s.places)}});
    }
    // Changed bytes sit beside the content counts, not inside them, matching the summary's note
    // that they are left out of those classes.
    const Json report = {{"schema", "quorvane-voidmark-audit-report/1"},
                         {"tool", {{"name", "Quorvane Voidmark"}, {"version", toolVersion}}},
                         {"host", host},
                         {"started", Time(started)},
                         {"ended", Time(ended)},
                         {"volume",
                          {{"drive", volume.letter},
                           {"mountPoint", volume.mountPoint},
                           {"device", volume.device},
                           {"fileSystem", volume.fileSystem},
                           {"uuid", OrNull(volume.uuid)},
                           {"deviceSizeBytes", volume.sizeBytes},
                           {"readOnly", volume.readOnly}}},
                         {"freeSpaceBytes", freeSpaceBytes},
                         {"freeExtentCount", freeExtentCount},
                         {"bytesRead", bytesRead},
                         {"changedDuringAuditBytes", changedBytes},
                         {"blockBytes", blockBytes},
                         {"content",
                          {{"zeroBytes", zeroBytes},
                           {"oneByteBytes", oneByteBytes},
                           {"repeatedBytes", repeated},
                           {"randomBytes", randomBytes},
                           {"otherBytes", otherBytes},
                           {"otherExtentCount", otherExtentCount},
                           {"otherExtents", Extents(otherExtents)},
                           {"unreadableBytes", unreadableBytes},
                           {"unreadable", unreadableList}}},
                         {"searches", searchList},
                         {"outcome", outcome}};
    return ReportJson::Text(report);
}

std::string AuditReport::Summary() const {
    std::string s = "Audit of drive " + volume.letter + " (" + volume.mountPoint + ", " +
                    volume.device + ", " + volume.fileSystem + "): " + outcome + "\n";
    s += "  free space " + Bytes(freeSpaceBytes) + " in " + std::to_string(freeExtentCount) +
         " extents, read " + Bytes(bytesRead) + "\n";
    if (volume.readOnly) {
        s += "  mounted read-only: nothing could change during the audit\n";
    }
    // The percentage base is the four content classes only; unreadable and changed bytes stay out.
    // For example, 300 zero, 100 one-byte, 600 random and 0 other bytes show zeros as 30.0 %.
    const std::uint64_t judged = zeroBytes + oneByteBytes + randomBytes + otherBytes;
    s += "  zeros: " + Bytes(zeroBytes) + Percent(zeroBytes, judged) + "\n";
    s += "  one repeated byte: " + Bytes(oneByteBytes) + Percent(oneByteBytes, judged);
    // At most four repeated values are named, in vector order. The first follows " - " and the
    // rest follow ", ".
    for (std::size_t i = 0; i < repeatedBytes.size() && i < 4; ++i) {
        s += (i == 0 ? " - " : ", ") + ByteText(repeatedBytes[i].value) + " " +
             Bytes(repeatedBytes[i].bytes);
    }
    s += "\n";
    s += "  looks random: " + Bytes(randomBytes) + Percent(randomBytes, judged) + "\n";
    s += "  anything else: " + Bytes(otherBytes) + Percent(otherBytes, judged) + " in " +
         std::to_string(otherExtentCount) + " extents, where old data may still be\n";
    s += ExtentLines(otherExtents, otherExtentCount);
    // The unreadable section appears only when some byte was unreadable. It lists up to
    // SummaryExtents ranges with their reasons and has no "more" line.
    if (unreadableBytes > 0) {
        s += "  unreadable: " + Bytes(unreadableBytes) + "\n";
        for (std::size_t i = 0; i < unreadable.size() && i < SummaryExtents; ++i) {
            s += "    at byte " + std::to_string(unreadable[i].offset) + ": " +
                 std::to_string(unreadable[i].bytes) + " bytes (" + unreadable[i].why + ")\n";
        }
    }
    if (changedBytes > 0) {
        s += "  changed during the audit: " + Bytes(changedBytes) +
             " (taken into use by the file system meanwhile; not counted above)\n";
    }
    // Each search prints one totals line, then its places trimmed like the other extent lists.
    for (const Search& search : searches) {
        s += "  " + search.file + ": " + std::to_string(search.piecesFound) + " pieces of " +
             std::to_string(search.pieceBytes) + " bytes found in " +
             std::to_string(search.placeCount) + " places (" +
             std::to_string(search.searchedPieces) + " distinct pieces searched, " +
             std::to_string(search.oneBytePieces) + " of one repeated byte left out)\n";
        s += ExtentLines(search.places, search.placeCount);
    }
    return s;
}

// Write's error string, if any, comes back to the caller unchanged.
tl::expected<void, std::string> AuditReport::Save(const OutputFile& target) const {
    return target.Write(ToJson());
}
