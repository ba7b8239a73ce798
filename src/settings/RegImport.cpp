/*
 * Turns the registry's import of a .reg file into a sentence for people, and gives the import a
 * check that the user-defined method store, as the merge would leave it, still loads.
 */
#include "settings/RegImport.h"

#include "platform/registry/Registry.h"
#include "settings/GlobalsAndOptions.h"
#include "wipers/WipersReg.h"

#include <cctype>

namespace {

// The registry reports "FILE:LINE: what is wrong"; people get the line spelled out.
std::string DescribeFailure(const std::string& path, const std::string& error) {
    const std::string prefix = path + ":";
    if (error.compare(0, prefix.size(), prefix) == 0) {
        std::size_t pos = prefix.size();
        std::size_t digitsEnd = pos;
        while (digitsEnd < error.size() &&
               std::isdigit(static_cast<unsigned char>(error[digitsEnd])) != 0) {
            ++digitsEnd;
        }
        if (digitsEnd > pos && error.compare(digitsEnd, 2, ": ") == 0) {
            return "Cannot import " + path + ": line " + error.substr(pos, digitsEnd - pos) + ": " +
                   error.substr(digitsEnd + 2) + ". Nothing was changed.";
        }
        if (error.compare(pos, 1, " ") == 0) {
            return "Cannot import " + path + ":" + error.substr(pos) + ". Nothing was changed.";
        }
    }
    return "Cannot import " + path + ": " + error + ". Nothing was changed.";
}

// The user-defined methods as the import would leave them must load at the next start.
std::string CheckMergedSettings(HKEY root, const RegistryHive::Key& merged) {
    if (root != HKEY_CURRENT_USER) {
        return std::string();
    }
    const std::string path = std::string(UserMethodsStoreKey) + "\\" + UserMethodsSubPath;
    const RegistryHive::Key* store = &merged;
    // Walks the method store path one backslash-separated name at a time; end is npos at the last
    // name, where substr takes the rest, and a missing subkey stops the walk with store null.
    for (std::size_t start = 0; store != nullptr;) {
        const std::size_t end = path.find('\\', start);
        store = store->FindSubkey(path.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return store != nullptr ? CheckUserWipeMethodStore(*store) : std::string();
}

} // namespace

tl::expected<std::string, std::string> ImportRegFile(const std::string& path) {
    if (const auto imported = RegImportFile(path, CheckMergedSettings); !imported) {
        const CodedError& failure = imported.error();
        return tl::unexpected(DescribeFailure(
            path, failure.text.empty() ? "error " + std::to_string(failure.code) : failure.text));
    }
    return "Imported " + path + " into the registry.";
}
