// Merging a .reg file (as exported by the Windows registry editor, or written by the
// sibling product) into the store, for people: the result is a sentence to show.
#pragma once

#include <string>

// Merges the file at path into the registry. The whole file is checked first: a file
// that cannot be read or has a malformed line changes nothing. True when merged;
// message says what happened either way, naming the bad line when there is one.
bool ImportRegFile(const std::string& path, std::string& message);
