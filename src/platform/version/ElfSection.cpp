// Every offset and count in the file is checked against the file's size before use: a
// program file is read from a path and may be damaged or swapped.
#include "platform/version/ElfSection.h"

#include "platform/util/UniqueFd.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Headers are read as the host's structs, which holds for the little-endian files accepted.
static_assert(std::endian::native == std::endian::little);

namespace {

int OpenForReading(const std::string& path) {
    int fd;
    do {
        // Non-blocking, so a FIFO put where the program file was cannot hang the caller; the
        // regular-file check follows.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads exactly size bytes at offset; false with errno set otherwise (EIO for a short file).
bool ReadAt(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        p += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool Within(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize) {
    return offset <= fileSize && size <= fileSize - offset;
}

// One section header in the width-neutral form the search needs.
struct Header {
    std::uint32_t Name = 0;
    std::uint32_t Type = 0;
    std::uint64_t Offset = 0;
    std::uint64_t Size = 0;
};

template <typename Ehdr, typename Shdr>
std::optional<TElfSection> FindIn(int fd, std::uint64_t fileSize, const std::string& name,
                                  int& error) {
    error = 0;
    Ehdr eh{};
    if (!ReadAt(fd, 0, &eh, sizeof eh)) {
        error = errno == EIO ? 0 : errno;
        return std::nullopt;
    }
    if (eh.e_shentsize != sizeof(Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum ||
        !Within(eh.e_shoff, std::uint64_t{eh.e_shnum} * sizeof(Shdr), fileSize)) {
        return std::nullopt;
    }
    std::vector<Shdr> raw(eh.e_shnum);
    if (!ReadAt(fd, eh.e_shoff, raw.data(), raw.size() * sizeof(Shdr))) {
        error = errno;
        return std::nullopt;
    }
    std::vector<Header> headers;
    for (const Shdr& s : raw) {
        headers.push_back({s.sh_name, s.sh_type, s.sh_offset, s.sh_size});
    }
    const Header& strings = headers[eh.e_shstrndx];
    // Section names are short; a name table larger than this is not a sound file.
    constexpr std::uint64_t MaxNameTable = 1 << 20;
    if (strings.Type != SHT_STRTAB || strings.Size > MaxNameTable ||
        !Within(strings.Offset, strings.Size, fileSize)) {
        return std::nullopt;
    }
    std::string names(strings.Size, '\0');
    if (!ReadAt(fd, strings.Offset, names.data(), names.size())) {
        error = errno;
        return std::nullopt;
    }
    for (const Header& h : headers) {
        if (h.Name >= names.size() || h.Type == SHT_NOBITS || h.Type == SHT_NULL) {
            continue;
        }
        const char* candidate = names.c_str() + h.Name;
        if (name != std::string(candidate, strnlen(candidate, names.size() - h.Name))) {
            continue;
        }
        if (!Within(h.Offset, h.Size, fileSize)) {
            return std::nullopt;
        }
        return TElfSection{h.Offset, h.Size};
    }
    return std::nullopt;
}

} // namespace

std::optional<TElfSection> TElfSection::Find(const std::string& path, const std::string& name,
                                             int& error) {
    error = 0;
    UniqueFd fd(OpenForReading(path));
    if (!fd) {
        error = errno;
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        error = errno;
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    unsigned char ident[EI_NIDENT] = {};
    if (fileSize < EI_NIDENT || !ReadAt(fd.Get(), 0, ident, sizeof ident)) {
        return std::nullopt;
    }
    if (std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_DATA] != ELFDATA2LSB) {
        return std::nullopt;
    }
    if (ident[EI_CLASS] == ELFCLASS64) {
        return FindIn<Elf64_Ehdr, Elf64_Shdr>(fd.Get(), fileSize, name, error);
    }
    if (ident[EI_CLASS] == ELFCLASS32) {
        return FindIn<Elf32_Ehdr, Elf32_Shdr>(fd.Get(), fileSize, name, error);
    }
    return std::nullopt;
}

bool TElfSection::Read(const std::string& path, std::string& bytes, int& error) const {
    error = 0;
    UniqueFd fd(OpenForReading(path));
    if (!fd) {
        error = errno;
        return false;
    }
    bytes.assign(Size, '\0');
    if (!ReadAt(fd.Get(), Offset, bytes.data(), bytes.size())) {
        error = errno;
        bytes.clear();
        return false;
    }
    return true;
}
