/*
 * Message text helpers. Patterns are filled from typed arguments, dialog "\r" breaks become "\n",
 * control bytes become "\xNN", and lines describing a volume or a file on it are composed.
 */
#include "session/SessionTexts.h"

#include "platform/util/Utf8.h"

#include <algorithm>
#include <cstdio>

std::string FormatText(const char* pattern, std::initializer_list<TextArg> args) {
    std::string text;
    auto next = args.begin();
    for (const char* p = pattern; *p != '\0'; ++p) {
        // A lone "%" at the pattern's end is copied as it is.
        if (p[0] != '%' || p[1] == '\0') {
            text += *p;
            continue;
        }
        char kind = p[1];
        if (kind == '%') {
            text += '%';
            ++p;
            continue;
        }
        // An unknown conversion, or one with no argument left, copies the "%" and lets the next
        // character follow as plain text; extra arguments are ignored.
        if ((kind != 's' && kind != 'd') || next == args.end()) {
            text += *p;
            continue;
        }
        // The argument's held type decides what is written, not the letter after "%".
        if (const auto* s = std::get_if<std::string>(&*next)) {
            text += *s;
        } else {
            text += std::to_string(std::get<long long>(*next));
        }
        ++next;
        ++p;
    }
    return text;
}

std::string PlainLines(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // A "\r\n" pair becomes a single "\n", so text already in CRLF is not doubled.
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string PrintableText(const std::string& text) {
    std::string out;
    auto escape = [&](unsigned char c) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", c);
        out += buf;
    };
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t control = ControlCharacterAt(text, i);
        char32_t cp;
        const std::size_t sequence = control != 0 ? 0 : DecodeUtf8(text, i, cp);
        if (control != 0 && text[i] != '\n' && text[i] != '\t') {
            for (std::size_t k = 0; k < control; ++k) {
                escape(static_cast<unsigned char>(text[i + k]));
            }
            i += control;
        } else {
            // Taking at least one byte keeps the loop advancing when neither a control run nor a
            // UTF-8 sequence is found there.
            const std::size_t n = std::max<std::size_t>({control, sequence, 1});
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

std::string VolumeLine(const VolumeIdentity& volume) {
    std::string line;
    if (!volume.devicePath.empty()) {
        line =
            "Device " + volume.devicePath + (volume.model.empty() ? "" : " (" + volume.model + ")");
    }
    if (volume.sizeBytes > 0) {
        line += (line.empty() ? "" : ", ") + SizeText(volume.sizeBytes, SizeUnits::Binary);
    }
    if (!volume.fileSystem.empty()) {
        line += (line.empty() ? "" : ", ") + volume.fileSystem;
    }
    line += (line.empty() ? "Mounted at " : ", mounted at ") + volume.mountPoint;
    return line;
}

std::string MountedFileName(const std::string& drivePath, const std::string& mountPoint) {
    // Only "X:\..." paths are rewritten: "C:\a\b.txt" at "/media/x" gives "/media/x/a/b.txt
    // (C:\a\b.txt)".
    if (mountPoint.empty() || drivePath.size() < 3 || drivePath[1] != ':' || drivePath[2] != '\\') {
        return drivePath;
    }
    std::string rest = drivePath.substr(3);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    const std::string folder = mountPoint.back() == '/' ? mountPoint : mountPoint + "/";
    return folder + rest + " (" + drivePath + ")";
}
