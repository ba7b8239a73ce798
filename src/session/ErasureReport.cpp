#include "session/ErasureReport.h"

#include "platform/util/OutputFile.h"
#include "session/SessionTexts.h"

#include <cstdio>

namespace {

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string OrNull(const std::string& text) {
    return text.empty() ? "null" : Quoted(text);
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
    std::string j = "{\n";
    j += "  \"schema\": \"quorvane-voidmark-erasure-report/1\",\n";
    j += "  \"tool\": {\"name\": \"Quorvane Voidmark\", \"version\": " + Quoted(toolVersion) +
         "},\n";
    j += "  \"host\": " + Quoted(host) + ",\n";
    j += "  \"started\": " + Quoted(Time(started)) + ",\n";
    j += "  \"ended\": " + Quoted(Time(ended)) + ",\n";
    j += "  \"volume\": {\"drive\": " + Quoted(volume.letter) +
         ", \"mountPoint\": " + Quoted(volume.mountPoint) +
         ", \"device\": " + OrNull(volume.device) + ", \"model\": " + OrNull(volume.model) +
         ", \"serial\": " + OrNull(volume.serial) +
         ", \"fileSystem\": " + OrNull(volume.fileSystem) + ", \"uuid\": " + OrNull(volume.uuid) +
         ", \"sizeBytes\": " + std::to_string(volume.sizeBytes) + "},\n";
    j += "  \"method\": {\"name\": " + Quoted(methodName) +
         ", \"passCount\": " + std::to_string(passes.size()) + "},\n";
    j += "  \"passes\": [";
    for (std::size_t i = 0; i < passes.size(); ++i) {
        const Pass& p = passes[i];
        j += std::string(i ? ",\n" : "\n") + "    {\"number\": " + std::to_string(p.number) +
             ", \"kind\": " + Quoted(p.kind) +
             ", \"verified\": " + (p.verified ? "true" : "false") +
             ", \"bytesWritten\": " + std::to_string(p.bytesWritten) +
             ", \"bytesReadBack\": " + std::to_string(p.bytesRead) +
             ", \"check\": " + Quoted(p.check) + ", \"answer\": " + OrNull(p.answer) + "}";
    }
    j += passes.empty() ? "],\n" : "\n  ],\n";
    j += "  \"freeSpaceBytes\": " + std::to_string(freeSpaceBytes) + ",\n";
    j += "  \"unreachableReservedBytes\": " +
         (unreachableReservedBytes < 0 ? std::string("null")
                                       : std::to_string(unreachableReservedBytes)) +
         ",\n";
    j += "  \"notReached\": {\"bytes\": " + std::to_string(notReachedBytes) +
         ", \"reason\": " + OrNull(notReachedReason) + "},\n";
    j += "  \"errors\": [";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        j += std::string(i ? ", " : "") + "{\"text\": " + Quoted(errors[i].text) +
             ", \"count\": " + std::to_string(errors[i].count) +
             ", \"answer\": " + Quoted(errors[i].answer) + "}";
    }
    j += "],\n";
    j += "  \"undeletedFiles\": [";
    for (std::size_t i = 0; i < undeletedFiles.size(); ++i) {
        j += std::string(i ? ", " : "") + Quoted(undeletedFiles[i]);
    }
    j += "],\n";
    j += "  \"formatSteps\": [";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        j += std::string(i ? ", " : "") + Quoted(steps[i]);
    }
    j += "],\n";
    j += "  \"outcome\": " + Quoted(outcome) + "\n}\n";
    return j;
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
    if (unreachableReservedBytes > 0) {
        s += "  reserved space out of reach: " + MiBText(unreachableReservedBytes) + "\n";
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

bool ErasureReport::Save(const std::string& path, std::string& why) const {
    const auto target = OutputFile::Claim(path, why);
    return target && Save(*target, why);
}

bool ErasureReport::Save(const OutputFile& target, std::string& why) const {
    return target.Write(ToJson(), why);
}
