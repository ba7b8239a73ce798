// The record of one audit of a volume's free space: which volume, when, how much free
// space the file system mapped and how much of it was read from the device, what it holds
// (zeros, one repeated byte, data that looks random, anything else - with the first extents
// of anything else, where old data may still be), what changed during the audit, and for
// every file searched for, where its pieces were found. Written as JSON (the schema is
// docs/audit-report.schema.json) and summed up in a few lines for the end of a run. Offsets
// are bytes from the start of the volume's block device.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <tl/expected.hpp>
#include <vector>

class OutputFile;

struct AuditReport {
    // Extents listed in the report, and in the summary, at most (the counts are whole).
    static constexpr std::size_t ListedExtents = 100;
    static constexpr std::size_t SummaryExtents = 10;

    struct Volume {
        std::string letter; // "D:"
        std::string mountPoint;
        std::string device;
        std::string fileSystem;
        std::string uuid;
        std::uint64_t sizeBytes = 0; // of the device
        bool readOnly = false;       // mounted read-only: nothing could change meanwhile
    };
    struct Extent {
        std::uint64_t offset = 0;
        std::uint64_t bytes = 0;
    };
    struct Unreadable {
        std::uint64_t offset = 0;
        std::uint64_t bytes = 0;
        std::string why;
    };
    struct RepeatedByte {
        unsigned value = 0;
        std::uint64_t bytes = 0;
    };
    struct Search {
        std::string file; // as the user named it
        std::uint64_t pieceBytes = 0;
        std::uint64_t pieces = 0;         // whole pieces in the file
        std::uint64_t oneBytePieces = 0;  // left out of the search
        std::uint64_t searchedPieces = 0; // distinct pieces looked for
        std::uint64_t piecesFound = 0;    // pieces of the free space that are one of them
        std::uint64_t placeCount = 0;     // runs of neighbouring pieces found
        std::vector<Extent> places;       // the first ListedExtents of them
    };

    std::string toolVersion;
    std::string host;
    std::time_t started = 0;
    std::time_t ended = 0;
    Volume volume;
    std::uint64_t freeSpaceBytes = 0; // mapped free when the audit started
    std::uint64_t freeExtentCount = 0;
    std::uint64_t bytesRead = 0;    // handed over by the device, unreadable ones included
    std::uint64_t changedBytes = 0; // of those, in use by the file system at the end
    std::uint64_t blockBytes = 0;   // the unit of the classification
    std::uint64_t zeroBytes = 0;
    std::uint64_t oneByteBytes = 0; // one byte other than zero, repeated
    std::vector<RepeatedByte> repeatedBytes;
    std::uint64_t randomBytes = 0;
    std::uint64_t otherBytes = 0;
    std::uint64_t otherExtentCount = 0;
    std::vector<Extent> otherExtents; // the first ListedExtents of them
    std::uint64_t unreadableBytes = 0;
    std::vector<Unreadable> unreadable; // the first ListedExtents of them
    std::vector<Search> searches;
    std::string outcome; // "completed", "interrupted"

    std::string ToJson() const;
    std::string Summary() const;
    // To a target claimed before the run (OutputFile: a new file or the caller's own).
    tl::expected<void, std::string> Save(const OutputFile& target) const;
};
