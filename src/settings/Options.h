// Typed options that load and save themselves through an ini-file view, and TOptions,
// the owning collection of the options stored in one section of one key. The option
// classes are a few lines each and only make sense together, so they share this unit.
#pragma once

#include "platform/registry/RegIniFile.h"

#include <memory>
#include <string>
#include <vector>

class TOption {
public:
    explicit TOption(const std::string& name) : Name(name) {}
    virtual ~TOption() = default;
    TOption(const TOption&) = delete;
    TOption& operator=(const TOption&) = delete;

    // Both may throw ERegistryException (a stored value that is not text; a value
    // that cannot be written).
    virtual void LoadFromIni(TRegIniFile& ini, const std::string& section) = 0;
    virtual void SaveToIni(TRegIniFile& ini, const std::string& section) = 0;

    std::string Name;
};

class TIntOption : public TOption {
public:
    TIntOption(const std::string& name, int def) : TOption(name), Value(def), Default(def) {}

    // Falls back to Default, never to the current Value.
    void LoadFromIni(TRegIniFile& ini, const std::string& section) override;
    void SaveToIni(TRegIniFile& ini, const std::string& section) override;

    int Value;
    int Default;
};

class TBoolOption : public TOption {
public:
    TBoolOption(const std::string& name, bool def) : TOption(name), Value(def), Default(def) {}

    void LoadFromIni(TRegIniFile& ini, const std::string& section) override;
    void SaveToIni(TRegIniFile& ini, const std::string& section) override;

    bool Value;
    bool Default;
};

class TOptions {
public:
    // key: relative to HKEY_CURRENT_USER; section: its subkey holding the values.
    TOptions(const std::string& key, const std::string& section) : Key(key), Section(section) {}
    TOptions(const TOptions&) = delete;
    TOptions& operator=(const TOptions&) = delete;

    // The option is owned by the collection; the pointer stays valid until it is freed.
    // Names are not checked for duplicates.
    TIntOption* AddInt(const std::string& name, int def);
    TBoolOption* AddBool(const std::string& name, bool def);

    // Each opens the key anew (creating it), handles every option in Items order and
    // stops at the first that throws, passing the exception on: options before it keep
    // what was loaded or stay written, it and those after it are left as they were.
    void LoadAll();
    void SaveAll();

    std::vector<std::unique_ptr<TOption>> Items;
    std::string Key;
    std::string Section;
};
