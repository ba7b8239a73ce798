// Build tool: writes the version record that the build embeds in a program file.
//   voidmark-version-record --output FILE --file-version 1.0.0.42 [--product-version 1.0.0.0]
//       [--flags N] [--translation 0409:FDE9] [--string Key=Value]...
// Strings go to the table of the (first) translation. Exit status 2 on bad arguments.
#include "platform/version/VersionRecord.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

int Usage(const std::string& problem) {
    // Every error path in main returns this value directly, so any bad argument or failed write
    // exits with status 2 after one line on stderr.
    std::cerr << "voidmark-version-record: " << problem << "\n";
    return 2;
}

bool ParseHexWord(const std::string& text, WORD& value) {
    // Accepts exactly four characters that strtoul reads completely as hexadecimal, e.g. "FDE9"
    // gives 0xFDE9; callers use value only when true is returned.
    if (text.size() != 4) {
        return false;
    }
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 16);
    value = static_cast<WORD>(v);
    return end == text.c_str() + 4;
}

} // namespace

int main(int argc, char** argv) {
    TVersionRecord record;
    TFixedVersionInfo fixed;
    fixed.FileFlagsMask = 0x3F;
    std::string output;
    bool haveFileVersion = false;
    bool haveProductVersion = false;
    std::vector<std::pair<std::string, std::string>> strings;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Every option takes the next argument as its value, so an option given last on the
        // command line is an error.
        if (i + 1 >= argc) {
            return Usage("missing value after " + option);
        }
        const std::string value = argv[++i];
        if (option == "--output") {
            output = value;
        } else if (option == "--file-version" || option == "--product-version") {
            auto words = TVersionRecord::ParseVersion(value);
            if (!words) {
                return Usage("not a version of four numbers 0..65535: " + value);
            }
            if (option == "--file-version") {
                // The first word of the parsed version goes to the most significant half, the
                // second to the least significant half.
                fixed.FileVersionMS = words->first;
                fixed.FileVersionLS = words->second;
                haveFileVersion = true;
            } else {
                fixed.ProductVersionMS = words->first;
                fixed.ProductVersionLS = words->second;
                haveProductVersion = true;
            }
        } else if (option == "--flags") {
            // Base 0 lets the flags be written in decimal, in hexadecimal with 0x, or in octal
            // with a leading zero.
            fixed.FileFlags = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 0));
        } else if (option == "--translation") {
            TVersionRecord::Translation t;
            if (value.size() != 9 || value[4] != ':' ||
                !ParseHexWord(value.substr(0, 4), t.Language) ||
                !ParseHexWord(value.substr(5), t.CodePage)) {
                return Usage("a translation is LLLL:CCCC in hexadecimal: " + value);
            }
            record.Translations.push_back(t);
        } else if (option == "--string") {
            const auto eq = value.find('=');
            // eq == 0 rejects an empty key. Only the first '=' splits, so the value may itself
            // contain '=' or be empty.
            if (eq == std::string::npos || eq == 0) {
                return Usage("a string is Key=Value: " + value);
            }
            strings.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        } else {
            return Usage("unknown option " + option);
        }
    }
    if (output.empty() || !haveFileVersion) {
        return Usage("--output and --file-version are required");
    }
    if (!haveProductVersion) {
        // Without --product-version, the product version repeats the file version.
        fixed.ProductVersionMS = fixed.FileVersionMS;
        fixed.ProductVersionLS = fixed.FileVersionLS;
    }
    record.Fixed = fixed;
    if (record.Translations.empty()) {
        record.Translations.push_back({0x0409, 0xFDE9}); // US English, UTF-8
    }
    // The string table is named after the first translation as eight hex digits: 0409:FDE9 gives
    // "0409FDE9", and the 9-byte buffer holds the 8 digits plus the terminator.
    char table[9];
    std::snprintf(table, sizeof table, "%04X%04X", record.Translations[0].Language,
                  record.Translations[0].CodePage);
    record.Tables.push_back({table, strings});

    std::string bytes;
    try {
        bytes = record.Serialize();
    } catch (const std::exception& e) {
        return Usage(e.what());
    }
    // Writing to a temporary file and then renaming it means the output name only appears once the
    // bytes are fully written; on either failure the temporary file is removed.
    const std::string temporary = output + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // flush reports a failed write before the stream closes at the end of the block, and the
        // rename comes only after that close.
        if (!out.flush()) {
            std::remove(temporary.c_str());
            return Usage("cannot write " + temporary);
        }
    }
    if (std::rename(temporary.c_str(), output.c_str()) != 0) {
        std::remove(temporary.c_str());
        return Usage("cannot rename " + temporary + " to " + output);
    }
    return 0;
}
