// An ini-file view that also reads binary values of a section (the stored passes of
// user-defined wipe methods).
#pragma once

#include "platform/registry/RegIniFile.h"

#include <string>

class TBinRegIniFile : public TRegIniFile {
public:
    using TRegIniFile::TRegIniFile;

    // Copies the data of value name of subkey section into buffer and returns how many
    // bytes were copied; 0 when the subkey cannot be opened or has no such value.
    // Throws ERegistryException when the value is text, expandable text or a 32-bit
    // number, when its data are larger than bufSize, or when they cannot be read.
    // Every other type (binary, none, multi-string ...) is copied as raw bytes.
    int ReadBinary(const std::string& section, const std::string& name, void* buffer, int bufSize);
    // Size in bytes of the data of value name of subkey section; -1 when the subkey
    // cannot be opened, has no such value, or the size cannot be queried.
    int BinaryDataSize(const std::string& section, const std::string& name);
};
