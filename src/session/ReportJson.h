#pragma once

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

// What the program's JSON reports (the erasure report, the audit report) write alike.
namespace ReportJson {

using Json = nlohmann::ordered_json; // keeps the fields in the order the schemas list them

// null for an empty text: the schemas say "not known" with null, never with "".
Json OrNull(const std::string& text);

// A moment as UTC, ISO 8601 to the second ("2026-12-16T04:50:00Z").
std::string Time(std::time_t t);

// The report's text: indented, one report per file ending in a newline. Names, labels and
// mount points are bytes, not always UTF-8: what is not valid UTF-8 becomes U+FFFD, so the
// report is valid JSON whatever the volume or a file is called.
std::string Text(const Json& report);

} // namespace ReportJson
