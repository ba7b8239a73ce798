#include "session/SessionTexts.h"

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
