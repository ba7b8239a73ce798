#include "session/SessionTexts.h"

#include <cstdio>

std::string FormatText(const char* pattern, std::initializer_list<TextArg> args) {
    std::string text;
    auto next = args.begin();
    for (const char* p = pattern; *p != '\0'; ++p) {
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
        if ((kind != 's' && kind != 'd') || next == args.end()) {
            text += *p;
            continue;
        }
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
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
            escape(c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // A C1 control in UTF-8 (U+0080..U+009F): CSI and its kin.
            escape(c);
            escape(static_cast<unsigned char>(text[++i]));
        } else {
            out += static_cast<char>(c);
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
