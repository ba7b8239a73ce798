/*
 * Shared report helpers. gmtime_r keeps the local time zone out of timestamps, and replace mode
 * keeps dump from throwing on bad bytes.
 */
#include "session/ReportJson.h"

namespace ReportJson {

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

std::string Text(const Json& report) {
    return report.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

} // namespace ReportJson
