/*
 * Resolves a path with realpath, which allocates its result. The unique_ptr frees that result once
 * it is copied; empty or unresolvable paths give nullopt.
 */
#include "platform/drives/CanonicalPath.h"

#include <cstdlib>
#include <memory>

std::optional<std::string> CanonicalPath(const std::string& path) {
    if (path.empty()) {
        return std::nullopt;
    }
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) {
        return std::nullopt;
    }
    return std::string(resolved.get());
}
