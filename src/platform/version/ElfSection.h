// Finds a named section in an ELF file and reads its bytes: how the version record that the
// build added to a program file is found again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class TElfSection {
public:
    std::uint64_t Offset = 0; // in the file
    std::uint64_t Size = 0;

    // The section called name in the ELF file at path (32- or 64-bit, little-endian).
    // nullopt when the file cannot be opened, is no such ELF file, its headers point outside
    // it, or it has no section of that name with contents. error then holds an errno value,
    // or 0 when the file was read but holds no such section.
    static std::optional<TElfSection> Find(const std::string& path, const std::string& name,
                                           int& error);
    // Reads the section's bytes from path; false (with errno in error) when the file cannot
    // be read or no longer holds them.
    bool Read(const std::string& path, std::string& bytes, int& error) const;
};
