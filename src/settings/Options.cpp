/*
 * Implements loading and saving of the typed options through the ini view, and TOptions' ownership
 * of them.
 */
#include "settings/Options.h"

void TIntOption::LoadFromIni(TRegIniFile& ini, const std::string& section) {
    Value = ini.ReadInteger(section, Name, Default);
}

void TIntOption::SaveToIni(TRegIniFile& ini, const std::string& section) {
    ini.WriteInteger(section, Name, Value);
}

void TBoolOption::LoadFromIni(TRegIniFile& ini, const std::string& section) {
    Value = ini.ReadBool(section, Name, Default);
}

void TBoolOption::SaveToIni(TRegIniFile& ini, const std::string& section) {
    ini.WriteBool(section, Name, Value);
}

TIntOption* TOptions::AddInt(const std::string& name, int def) {
    auto option = std::make_unique<TIntOption>(name, def);
    // The raw pointer is taken before the move; the unique_ptr keeps the same object, so the
    // pointer stays valid while Items holds it.
    TIntOption* result = option.get();
    Items.push_back(std::move(option));
    return result;
}

TBoolOption* TOptions::AddBool(const std::string& name, bool def) {
    auto option = std::make_unique<TBoolOption>(name, def);
    TBoolOption* result = option.get();
    Items.push_back(std::move(option));
    return result;
}

void TOptions::LoadAll() {
    // One TRegIniFile is opened per call and shared by all options, each reading from Section.
    TRegIniFile ini(Key);
    for (const auto& option : Items) {
        option->LoadFromIni(ini, Section);
    }
}

void TOptions::SaveAll() {
    TRegIniFile ini(Key);
    for (const auto& option : Items) {
        option->SaveToIni(ini, Section);
    }
}
