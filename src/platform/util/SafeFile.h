// Files the program writes for itself (crash journals), saved so that a
// crash leaves either the old file or the new one whole: a sibling is written and flushed,
// then renamed over the name, then the folder is flushed.
#pragma once

#include <string>
#include <tl/expected.hpp>

// Why not when it fails; a sibling left by a failure is removed. A symbolic link at path
// is replaced by the file, never written through.
tl::expected<void, std::string> WriteFileCrashSafe(const std::string& path, const std::string& text,
                                                   unsigned mode = 0600);
// The host's name (the computer name), empty when it cannot be told.
std::string ComputerName();
