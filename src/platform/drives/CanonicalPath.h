// The one way the platform layer resolves a path to the name the mount table uses:
// absolute, no ".", "..", repeated slashes or symbolic links.
#pragma once

#include <optional>
#include <string>

// nullopt when some part of the path does not exist or cannot be searched.
std::optional<std::string> CanonicalPath(const std::string& path);
