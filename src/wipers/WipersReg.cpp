#include "wipers/WipersReg.h"

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <locale>
#include <stdexcept>

const char* const NoDescriptionText = "No description is available";

namespace {

const char* const kDescriptionValue = "Description";

enum : std::uint8_t { kKindConstant = 0, kKindPattern = 1, kKindRandom = 2 };

// Decodes UTF-8 for collation; a byte that does not start a valid sequence stands for
// the Latin-1 character of the same code, so every name still sorts somewhere.
std::wstring DecodeUtf8(const std::string& text) {
    std::wstring result;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        unsigned c = s[i];
        int extra = c >= 0xC2 && c < 0xE0   ? 1
                    : c >= 0xE0 && c < 0xF0 ? 2
                    : c >= 0xF0 && c < 0xF5 ? 3
                                            : 0;
        unsigned code = extra == 3 ? c & 0x07 : extra == 2 ? c & 0x0F : c & 0x1F;
        bool valid = extra > 0 && i + extra < n;
        if (valid) {
            for (int k = 1; k <= extra; ++k) {
                if ((s[i + k] & 0xC0) != 0x80) {
                    valid = false;
                    break;
                }
                code = (code << 6) | (s[i + k] & 0x3F);
            }
        }
        if (valid) {
            result.push_back(static_cast<wchar_t>(code));
            i += extra + 1;
        } else {
            result.push_back(static_cast<wchar_t>(c));
            ++i;
        }
    }
    return result;
}

std::locale UserLocale() {
    try {
        return std::locale("");
    } catch (const std::runtime_error&) {
        return std::locale::classic();
    }
}

} // namespace

void SortMethodNames(std::vector<std::string>& names) {
    const std::locale locale = UserLocale();
    const auto& ctype = std::use_facet<std::ctype<wchar_t>>(locale);
    const auto& collate = std::use_facet<std::collate<wchar_t>>(locale);

    std::vector<std::pair<std::wstring, std::string>> keyed;
    keyed.reserve(names.size());
    for (auto& name : names) {
        std::wstring folded = DecodeUtf8(name);
        ctype.tolower(folded.data(), folded.data() + folded.size());
        keyed.emplace_back(std::move(folded), std::move(name));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [&collate](const auto& a, const auto& b) {
        return collate.compare(a.first.data(), a.first.data() + a.first.size(), b.first.data(),
                               b.first.data() + b.first.size()) < 0;
    });
    names.clear();
    for (auto& entry : keyed) {
        names.push_back(std::move(entry.second));
    }
}

std::string TooManyPassesText(const std::string& methodName, std::size_t values) {
    return "wipe method \"" + methodName + "\" stores " + std::to_string(values) +
           " values; a method may have at most " + std::to_string(MaxUserMethodPasses) +
           " passes (and a \"Description\")";
}

namespace {
// Passes are every value but one named exactly "Description".
bool TooManyPasses(std::size_t values, bool hasDescription) {
    return values - (hasDescription ? 1 : 0) > MaxUserMethodPasses;
}
} // namespace

std::string CheckUserWipeMethodStore(const RegistryHive::Key& store) {
    for (const RegistryHive::Key* method : store.Subkeys()) {
        const RegistryHive::Value* description = method->FindValue(kDescriptionValue);
        if (TooManyPasses(method->ValueCount(),
                          description != nullptr && description->name == kDescriptionValue)) {
            return TooManyPassesText(method->name, method->ValueCount());
        }
    }
    return std::string();
}

tl::expected<std::unique_ptr<TWipeMethod>, std::string>
LoadUserWipeMethod(TBinRegIniFile& store, const std::string& methodName) {
    // Counted before anything is listed or read, so that a method of a million passes
    // costs no more than one of a thousand.
    const int stored = store.SectionValueCount(methodName);
    if (stored > static_cast<int>(MaxUserMethodPasses) + 1) {
        return tl::unexpected(TooManyPassesText(methodName, static_cast<std::size_t>(stored)));
    }

    auto method = std::make_unique<TWipeMethod>();
    method->Name = methodName;

    // Value names are looked up without regard to case, so asking for "Description"
    // would also find a binary "description", which is a pass and must not fail the
    // load as a description that is not text. Only a value named exactly so is read.
    std::vector<std::string> valueNames;
    store.ReadSection(methodName, valueNames);
    const bool hasDescription =
        std::find(valueNames.begin(), valueNames.end(), kDescriptionValue) != valueNames.end();
    if (TooManyPasses(valueNames.size(), hasDescription)) {
        return tl::unexpected(TooManyPassesText(methodName, valueNames.size()));
    }
    method->Description = hasDescription
                              ? store.ReadString(methodName, kDescriptionValue, NoDescriptionText)
                              : std::string(NoDescriptionText);
    for (const auto& valueName : valueNames) {
        if (valueName == kDescriptionValue) {
            continue; // byte for byte: "description" in another case is a pass
        }
        const int size = store.BinaryDataSize(methodName, valueName);
        if (size <= 0) {
            continue;
        }
        std::string record(static_cast<std::size_t>(size) + 1, '\0');
        const int n = store.ReadBinary(methodName, valueName, record.data(), size);
        if (n < 2) {
            continue;
        }
        record.resize(static_cast<std::size_t>(n));
        const auto kind = static_cast<std::uint8_t>(record[0]);
        const bool verify = record[1] != 0;
        const auto byte = [&record](std::size_t i) { return static_cast<std::uint8_t>(record[i]); };

        if (kind == kKindConstant && n >= 3) {
            TWipePass* pass = method->AddPass();
            pass->Verify = verify;
            pass->SetConstant(byte(2));
        } else if (kind == kKindPattern && n >= 3) {
            // The pattern fill repeats the pattern up to its first zero byte and cannot
            // repeat nothing. A record without pattern bytes is skipped like any record
            // below its size; a pattern that starts with a zero byte writes zeros, so
            // it becomes the constant pass 0x00 with the record's verify flag.
            TWipePass* pass = method->AddPass();
            pass->Verify = verify;
            if (byte(2) == 0) {
                pass->SetConstant(0);
            } else {
                pass->SetPattern(record.substr(2));
            }
        } else if (kind == kKindRandom && n >= 4) {
            TWipePass* pass = method->AddPass();
            pass->Verify = verify;
            pass->SetRandomRange(byte(2), byte(3));
        }
    }
    if (method->PassCount() == 0) {
        return std::unique_ptr<TWipeMethod>();
    }
    return method;
}

int LoadUserWipeMethods(const std::string& storeKey, const std::string& subPath,
                        const TMethodRefusedEvent& onRefused) {
    TBinRegIniFile store(storeKey + "\\" + subPath);
    std::vector<std::string> names;
    store.ReadSections(names);
    SortMethodNames(names);
    for (const auto& name : names) {
        auto method = LoadUserWipeMethod(store, name);
        if (!method) {
            if (onRefused) {
                onRefused(method.error() + "; it is left out");
            }
        } else if (*method) {
            TWipeMethod::AddToCatalogue(std::move(*method));
        }
    }
    return WipeMethods ? WipeMethods->Count() : 0;
}
