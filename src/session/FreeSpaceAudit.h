// The audit of a volume's free space: reads the file system's own map of its free extents
// (ext2/3/4 and xfs), reads exactly those extents from the volume's block device - read
// only, while the volume stays mounted - and says what they hold, and where pieces of the
// files the user names are found. Blocks the file system takes into use while the audit
// runs (the map is read again at the end) are named as changed during the audit and are no
// finding. Nothing is ever written: not to the device, not to the volume.
#pragma once

#include "platform/drives/VolumeIdentity.h"
#include "platform/volume/FreeSpaceMap.h"
#include "session/AuditReport.h"

#include <cstdint>
#include <functional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

class FreeSpaceAudit {
public:
    struct Problem {
        // True when nothing was read from the device (the map is not available, a file to
        // search for cannot be read, not root): a refusal rather than a failure.
        bool refused = false;
        std::string text;
    };
    // Bytes read so far of total; false stops the audit (its report then says interrupted).
    using Progress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

    // Audits volume, searching for the pieces of every file in find (at most
    // PieceFinder::MaxFiles). The files are read first, so one that cannot be read refuses
    // the audit before the device is opened.
    static tl::expected<AuditReport, Problem> Run(const VolumeIdentity& volume,
                                                  const std::vector<std::string>& find,
                                                  const Progress& progress);

    // The bytes of before that after no longer holds: free at the start, in use at the end.
    // Both in device order, without overlaps.
    static std::vector<DeviceExtent> Changed(const std::vector<DeviceExtent>& before,
                                             const std::vector<DeviceExtent>& after);
};
