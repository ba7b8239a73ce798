// A registry key below HKEY_CURRENT_USER seen as an ini file: a section is a subkey of
// the key, an identifier a value name in it. Everything is stored as text; reads of
// what does not exist give the default, reads of a non-text value and writes that
// cannot be done throw ERegistryException.
#pragma once

#include "platform/registry/Registry.h"
#include "platform/registry/UniqueRegKey.h"

#include <string>
#include <vector>

class TRegIniFile {
public:
    // Opens fileName (relative to HKEY_CURRENT_USER, no leading backslash) with full
    // access, creating it and its missing parents. When that fails the view has no
    // current key: reads give defaults and empty lists, writes throw.
    explicit TRegIniFile(const std::string& fileName);
    virtual ~TRegIniFile();
    TRegIniFile(const TRegIniFile&) = delete;
    TRegIniFile& operator=(const TRegIniFile&) = delete;

    const std::string& FileName() const { return FFileName; }
    // Null when the key could not be opened or created.
    HKEY CurrentKey() const { return FCurrentKey.Get(); }

    // The value's text up to its first zero; def when the section or the value is
    // missing. Throws when the value exists but is neither REG_SZ nor REG_EXPAND_SZ.
    std::string ReadString(const std::string& section, const std::string& ident,
                           const std::string& def);
    // ReadString converted as a decimal integer; def when missing or not a valid
    // 32-bit decimal number.
    int ReadInteger(const std::string& section, const std::string& ident, int def);
    // ReadInteger with the default's ordinal; any non-zero number is True.
    bool ReadBool(const std::string& section, const std::string& ident, bool def);

    // Store text (REG_SZ), creating the section's subkey first when it is missing.
    void WriteString(const std::string& section, const std::string& ident,
                     const std::string& value);
    void WriteInteger(const std::string& section, const std::string& ident, int value);
    void WriteBool(const std::string& section, const std::string& ident, bool value);

    // Names of the current key's subkeys, in the registry's enumeration order.
    void ReadSections(std::vector<std::string>& strings);
    // Value names of subkey section, in enumeration order; empty when it cannot be opened.
    void ReadSection(const std::string& section, std::vector<std::string>& strings);
    // How many values subkey section holds, without listing them; -1 when it cannot be
    // opened.
    int SectionValueCount(const std::string& section);

private:
    // Opens subkey section of the current key (empty: the current key itself, borrowed).
    // Null when it cannot be opened.
    UniqueRegKey OpenSection(const std::string& section, REGSAM access) const;

    std::string FFileName;
    UniqueRegKey FCurrentKey; // opened and owned by the view
};
