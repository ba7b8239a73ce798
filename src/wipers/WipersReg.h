// User-defined wipe methods: reads the methods that the sibling eraser product keeps
// in the registry (one subkey per method, one binary value per pass) into WipeMethods.
#pragma once

#include "platform/registry/RegistryTools.h"
#include "wipers/Wipers.h"

#include <memory>
#include <string>
#include <vector>

// Default text of a stored method that has no "Description" value.
extern const char* const NoDescriptionText;

// Appends every stored method with at least one usable pass to WipeMethods, in
// case-insensitive name order of the user's locale, and returns the catalogue's count.
// storeKey + "\" + subPath is opened like every ini-file view, so a missing store is
// created empty. A value that cannot be read (a pass stored as text or as a 32-bit
// number, a "Description" that is not text) throws ERegistryException: the methods
// appended before it stay, the rest are not read.
int LoadUserWipeMethods(const std::string& storeKey, const std::string& subPath);

// Builds the method stored in subkey methodName of store; null when it has no usable
// pass. Not yet in the catalogue. Throws as LoadUserWipeMethods does.
std::unique_ptr<TWipeMethod> LoadUserWipeMethod(TBinRegIniFile& store,
                                                const std::string& methodName);

// Sorts names ignoring case, in the collation order of the user's locale (the "C"
// order when that locale is unavailable); names equal but for case keep their order.
void SortMethodNames(std::vector<std::string>& names);
