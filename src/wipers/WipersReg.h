// User-defined wipe methods: reads the methods that the sibling eraser product keeps
// in the registry (one subkey per method, one binary value per pass) into WipeMethods.
#pragma once

#include "platform/registry/RegistryHive.h"
#include "platform/registry/RegistryTools.h"
#include "wipers/Wipers.h"

#include <tl/expected.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Default text of a stored method that has no "Description" value.
extern const char* const NoDescriptionText;

// The most passes a user-defined method may store. The longest standard method has 35;
// every pass gets a buffer of its own when the method is bound, and a store of hundreds of
// thousands of passes would make every start crawl, so a method beyond this is left out.
// Counted over the stored pass records (every value but "Description").
constexpr std::size_t MaxUserMethodPasses = 1000;

// Why a method of more than MaxUserMethodPasses passes is refused, naming how many values
// its key stores (its passes and perhaps a "Description").
std::string TooManyPassesText(const std::string& methodName, std::size_t values);

// Reports a stored method that is left out, with the reason, as a sentence for people.
using TMethodRefusedEvent = std::function<void(const std::string& why)>;

// Appends every stored method with at least one usable pass to WipeMethods, in
// case-insensitive name order of the user's locale, and returns the catalogue's count.
// storeKey + "\" + subPath is opened like every ini-file view, so a missing store is
// created empty. A method beyond MaxUserMethodPasses is left out and reported through
// onRefused; the others load. A value that cannot be read (a pass stored as text or as a
// 32-bit number, a "Description" that is not text) throws ERegistryException: the methods
// appended before it stay, the rest are not read.
int LoadUserWipeMethods(const std::string& storeKey, const std::string& subPath,
                        const TMethodRefusedEvent& onRefused = {});

// Builds the method stored in subkey methodName of store; null when it has no usable
// pass; the reason when it is refused (more than MaxUserMethodPasses passes, found
// before any pass is read). Not yet in the catalogue. Throws as LoadUserWipeMethods does.
tl::expected<std::unique_ptr<TWipeMethod>, std::string>
LoadUserWipeMethod(TBinRegIniFile& store, const std::string& methodName);

// What an import would leave in the store (the key holding one subkey per method): ""
// when every method is within the limits, else the reason for the first that is not.
std::string CheckUserWipeMethodStore(const RegistryHive::Key& store);

// Sorts names ignoring case, in the collation order of the user's locale (the "C"
// order when that locale is unavailable); names equal but for case keep their order.
void SortMethodNames(std::vector<std::string>& names);
