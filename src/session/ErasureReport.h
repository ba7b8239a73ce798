// The record of one wipe that people who certify the disposal of disks keep: which tool,
// host and volume, when, with which method, every pass with the bytes it wrote and read back
// and how its check ended, what the wipe did not reach and why, every failure with the
// answer given, and the outcome. Written as JSON (the schema is docs/erasure-report.schema.json)
// and summed up in a few lines for the end of every run.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

class OutputFile;

struct ErasureReport {
    struct Volume {
        std::string letter;
        std::string mountPoint;
        std::string device; // "/dev/sdb1", empty without one
        std::string model;  // of the disk, where the system tells it
        std::string serial;
        std::string fileSystem;
        std::string uuid;
        std::uint64_t sizeBytes = 0;       // of the file system
        std::uint64_t deviceSizeBytes = 0; // of the block device, 0 without one
        // "rotational" or "flash" (the kernel's queue/rotational), empty when unknown.
        std::string medium;
    };
    struct Pass {
        int number = 0;   // from 1
        std::string kind; // "constant 0x00", "pattern 27 FF", "random 0x00-0xFF"
        bool verified = false;
        // The engine's count of bytes put on the files and read back, not the progress.
        std::int64_t bytesWritten = 0;
        std::int64_t bytesRead = 0;       // read back for the check
        std::int64_t bytesNotWritten = 0; // failed writes or flushes answered Ignore
        // "not verified"; "passed" only when every byte the pass wrote was read back from
        // the disk and agreed; "failed"; "incomplete" (stopped or cut before the end of the
        // pass or its check); "not run" (the wipe ended before it).
        std::string check = "not run";
        std::string answer; // to a failed check: "retry", "ignore", "abort"
        // Why the read-back may have come from memory, not the disk; empty when it read
        // the disk.
        std::string readBackNote;
        // Written into free extents through the device, and read back from there (apart
        // from bytesWritten and bytesRead, which went to files).
        std::int64_t deviceBytesWritten = 0;
        std::int64_t deviceBytesRead = 0;
    };
    // Bytes of a temporary file that a pass did not put on the disk.
    struct NotWritten {
        std::string file;
        int pass = 0; // from 1
        std::int64_t offset = 0;
        std::int64_t bytes = 0;
        std::string why; // "writing to file: Input/output error"
    };
    // The free extents that no file could take, written through the block device while
    // the volume was unmounted.
    struct ThroughDevice {
        std::string device;     // empty: no such stage ran
        std::int64_t bytes = 0; // of free space reached this way (every pass wrote them)
        double awaySeconds = 0; // how long the volume was unmounted
    };
    // Deleted data that is not free space, which the wipe could not reach.
    struct NotFreeSpace {
        std::string kind; // "snapshot", "still open", "small files in metadata"
        std::string text; // what it is and the advice, as the summary shows it
    };
    struct Error {
        std::string text;
        int count = 1;
        std::string answer; // "retry", "ignore", "skip", "abort"
    };

    std::string toolVersion;
    std::string host;
    std::time_t started = 0;
    std::time_t ended = 0;
    Volume volume;
    std::string methodName;
    std::vector<Pass> passes;
    std::int64_t freeSpaceBytes = 0;
    std::optional<std::int64_t> unreachableReservedBytes = 0; // nullopt: not measured
    std::int64_t notReachedBytes = 0;
    // notReachedBytes is what could be measured; more was not reached, an amount only root
    // can measure.
    bool notReachedAtLeast = false;
    std::string notReachedReason;
    std::vector<NotWritten> notWritten;
    ThroughDevice throughDevice;
    std::vector<NotFreeSpace> notFreeSpace;
    std::vector<Error> errors;
    std::vector<std::string> undeletedFiles;
    std::string outcome; // of the wipe: "completed", "failed", "interrupted", "volume lost"
    // What ended a wipe that did not complete (the failure no Retry mended), else empty.
    std::string failure;
    // The sanitization the wipe reached in the terms of NIST SP 800-88: "clear" (every
    // block the file system gives its files was overwritten) or "none".
    std::string sanitization = "none";
    // On flash: what no overwrite through the file system reaches; else empty.
    std::string mediumNote;
    // The formats around the wipe of a secure format ("full format: done"), else empty.
    std::vector<std::string> steps;

    std::string ToJson() const;
    // A few lines for the end of a run.
    std::string Summary() const;
    // "1.0 MiB of D:\\0A1B2C3D.TMP from byte 8388608 (pass 1): writing to file: Input/output
    // error"
    static std::string NotWrittenText(const NotWritten& n);
    // Written to a file the user named, crash-safe: only a new file or a regular file of
    // the user's own (OutputFile), never a device, a FIFO or a folder at that name.
    tl::expected<void, std::string> Save(const std::string& path) const;
    // To a target claimed before the run.
    tl::expected<void, std::string> Save(const OutputFile& target) const;
};
