// Files the program writes for itself (crash journals), saved so that a
// crash leaves either the old file or the new one whole: a sibling is written and flushed,
// then renamed over the name, then the folder is flushed.
#pragma once

#include "platform/util/UniqueFd.h"

#include <string>
#include <tl/expected.hpp>

// Why not when it fails; a sibling left by a failure is removed. A symbolic link at path
// is replaced by the file, never written through.
tl::expected<void, std::string> WriteFileCrashSafe(const std::string& path, const std::string& text,
                                                   unsigned mode = 0600);
// Writes all of text to fd (short writes continued, EINTR retried), flushes it to the medium
// and closes it. Null when done; else what failed ("cannot write", "cannot flush"), with
// errno set.
const char* WriteFlushAndClose(UniqueFd& fd, const std::string& text);
// The host's name (the computer name), empty when it cannot be told.
std::string ComputerName();
