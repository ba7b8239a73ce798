// The disk quotas that limit what the caller may write on a volume. A wipe through files
// can fill no more than the caller's quota, however much the file system has free.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Bytes the caller may still write on the volume holding rootPath ("D:\" or a POSIX path)
// before its user or group block quota stops it: the smaller of the two, each its hard
// limit (else its soft limit) less what it uses, never below 0. nullopt when no quota
// limits the caller: none set, quotas off, a file system without them, or root, whom the
// kernel exempts.
std::optional<std::int64_t> QuotaRemainingBytes(const std::string& rootPath);
// The same for the given user and group, root or not.
std::optional<std::int64_t> QuotaRemainingBytesFor(const std::string& rootPath, unsigned userId,
                                                   unsigned groupId);
