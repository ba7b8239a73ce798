// Merging a .reg file (as exported by the Windows registry editor, or written by the
// sibling product) into the store, for people: the result is a sentence to show.
#pragma once

#include <tl/expected.hpp>

#include <string>

// Merges the file at path into the registry. The whole file is checked first: a file
// that cannot be read or has a malformed line changes nothing. The sentence that says it
// was merged, or the one that says why not, naming the bad line when there is one.
tl::expected<std::string, std::string> ImportRegFile(const std::string& path);
