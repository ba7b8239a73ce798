#include "session/ErasureReport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    std::tm tm {};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string MiB(std::int64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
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
         ", \"mountPoint\": " + Quoted(volume.mountPoint) + ", \"device\": " +
         OrNull(volume.device) + ", \"model\": " + OrNull(volume.model) +
         ", \"serial\": " + OrNull(volume.serial) + ", \"fileSystem\": " +
         OrNull(volume.fileSystem) + ", \"uuid\": " + OrNull(volume.uuid) +
         ", \"sizeBytes\": " + std::to_string(volume.sizeBytes) + "},\n";
    j += "  \"method\": {\"name\": " + Quoted(methodName) +
         ", \"passCount\": " + std::to_string(passes.size()) + "},\n";
    j += "  \"passes\": [";
    for (std::size_t i = 0; i < passes.size(); ++i) {
        const Pass& p = passes[i];
        j += std::string(i ? ",\n" : "\n") + "    {\"number\": " + std::to_string(p.number) +
             ", \"kind\": " + Quoted(p.kind) + ", \"verified\": " +
             (p.verified ? "true" : "false") +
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
    j += "  \"outcome\": " + Quoted(outcome) + "\n}\n";
    return j;
}

std::string ErasureReport::Summary() const {
    std::string s = "Summary: drive " + volume.letter + ": (" + volume.mountPoint + "), " +
                    methodName + ", " + outcome + "\n";
    for (const Pass& p : passes) {
        s += "  pass " + std::to_string(p.number) + " (" + p.kind + "): " + MiB(p.bytesWritten) +
             " written";
        if (p.verified) {
            s += ", check " + p.check + (p.answer.empty() ? "" : " (" + p.answer + ")");
        }
        s += "\n";
    }
    if (notReachedBytes > 0) {
        s += "  not reached: " + MiB(notReachedBytes) +
             (notReachedReason.empty() ? "" : " (" + notReachedReason + ")") + "\n";
    }
    if (unreachableReservedBytes > 0) {
        s += "  reserved space out of reach: " + MiB(unreachableReservedBytes) + "\n";
    }
    for (const Error& e : errors) {
        s += "  error: " + e.text + (e.count > 1 ? " (" + std::to_string(e.count) + " times)" : "") +
             ", answered " + e.answer + "\n";
    }
    for (const std::string& f : undeletedFiles) {
        s += "  not deleted: " + f + "\n";
    }
    return s;
}

bool ErasureReport::Save(const std::string& path, std::string& why) const {
    const std::string text = ToJson();
    const std::string temp = path + ".tmp";
    // Exclusive: an existing sibling (or a link planted in its place) is never written.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = "cannot create " + temp + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    const int savedErrno = errno;
    ok = ::close(fd) == 0 && ok;
    struct stat st {};
    if (ok && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        why = path + " is a symbolic link; the report is not written through it";
        ::unlink(temp.c_str());
        return false;
    }
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        why = "cannot write " + path + ": " + std::strerror(ok ? errno : savedErrno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}
