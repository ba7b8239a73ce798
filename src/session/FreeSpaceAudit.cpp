/*
 * Audits a mounted volume's free space without writing to it. Run first checks that every file to
 * search for can be read, then checks the mount, the file system's free-space map, root rights and
 * a /dev source, and holds the volume. It then commits pending deletions, reads the free-extent
 * map and reads exactly those extents, passing each chunk to AuditScanner, which feeds
 * BlockClassifier and PieceFinder. At the end it reads the map again, and ForEachKept removes
 * every byte that went into use meanwhile from each tally and list. Problems before any device
 * read are refusals, and problems after that are failures.
 */
#include "session/FreeSpaceAudit.h"

#include "engine/AuditScanner.h"
#include "engine/BlockClassifier.h"
#include "engine/PieceFinder.h"
#include "platform/drives/FileSystemFacts.h"
#include "platform/drives/MountTable.h"
#include "platform/drives/VolumeHold.h"
#include "platform/util/ComputerName.h"
#include "platform/util/PrivateFileReader.h"
#include "platform/volume/DeviceExtentReader.h"
#include "platform/volume/FlushVolume.h"
#include "platform/volume/VolumeFormatter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

namespace {

// Marks the problem as a refusal; it is used for every check that ends the audit before the device
// reader has handed out anything.
tl::unexpected<FreeSpaceAudit::Problem> Refuse(const std::string& text) {
    return tl::make_unexpected(FreeSpaceAudit::Problem{true, text});
}

// Marks the problem as a failure; it is used only once reading has begun, so part of the device
// may already have been read.
tl::unexpected<FreeSpaceAudit::Problem> Fail(const std::string& text) {
    return tl::make_unexpected(FreeSpaceAudit::Problem{false, text});
}

// Compares whole comma-separated options, so "ro,relatime" is read-only, while "rw,noatime" and an
// option that merely contains "ro" inside it are not.
bool MountedReadOnly(const std::string& options) {
    std::istringstream in(options);
    std::string option;
    while (std::getline(in, option, ',')) {
        if (option == "ro") {
            return true;
        }
    }
    return false;
}

// Calls keep(item, offset, length) for every stretch of every item that lies outside cut.
// items and cut in device order; cut without overlaps.
template <typename Item, typename Keep>
void ForEachKept(const std::vector<Item>& items, const std::vector<DeviceExtent>& cut, Keep keep) {
    // Index of the first cut extent that can still reach the current item. Both lists are in
    // device order, so it only moves forward and the walk stays linear in the two list sizes.
    std::size_t first = 0;
    for (const Item& item : items) {
        const std::uint64_t end = item.offset + item.length;
        while (first < cut.size() && cut[first].offset + cut[first].length <= item.offset) {
            ++first;
        }
        // Start of the part of the item not yet handed on. For example, item [100,200) with cut
        // [120,130) and [150,250) gives keep(100,20), then at=130, then keep(130,20), then at=250,
        // and nothing after.
        std::uint64_t at = item.offset;
        for (std::size_t c = first; c < cut.size() && cut[c].offset < end; ++c) {
            if (cut[c].offset > at) {
                keep(item, at, cut[c].offset - at);
            }
            // A cut extent that began before the item, or before at, moves at only forward, to its
            // end.
            at = std::max(at, cut[c].offset + cut[c].length);
        }
        // The tail after the last cut extent that reached into the item.
        if (at < end) {
            keep(item, at, end - at);
        }
    }
}

// Adds one stretch to a report list. If it starts where the last listed one ends, it is merged and
// not counted again. Otherwise it counts as a new place, but it is stored only while fewer than
// ListedExtents are stored, so count can exceed the list's size.
void List(std::vector<AuditReport::Extent>& list, std::uint64_t& count, std::uint64_t offset,
          std::uint64_t length) {
    if (!list.empty() && list.back().offset + list.back().bytes == offset) {
        list.back().bytes += length; // one place that a changed stretch did not split
        return;
    }
    ++count;
    if (list.size() < AuditReport::ListedExtents) {
        list.push_back({offset, length});
    }
}

} // namespace

// Cuts before by after. For example, before [0,100) and after [0,40),[60,100) give [40,60): free
// at the start and in use at the end.
std::vector<DeviceExtent> FreeSpaceAudit::Changed(const std::vector<DeviceExtent>& before,
                                                  const std::vector<DeviceExtent>& after) {
    std::vector<DeviceExtent> changed;
    ForEachKept(before, after, [&](const DeviceExtent&, std::uint64_t offset, std::uint64_t n) {
        changed.push_back({offset, n});
    });
    return changed;
}

tl::expected<AuditReport, FreeSpaceAudit::Problem>
FreeSpaceAudit::Run(const VolumeIdentity& volume, const std::vector<std::string>& find,
                    const Progress& progress) {
    AuditReport report;
    report.toolVersion = VOIDMARK_VERSION;
    report.host = ComputerName();
    report.started = std::time(nullptr);
    report.blockBytes = BlockClassifier::UnitBytes;

    // The files first: a name that cannot be searched for refuses before the device is read.
    if (find.size() > static_cast<std::size_t>(PieceFinder::MaxFiles)) {
        return Refuse("at most " + std::to_string(PieceFinder::MaxFiles) +
                      " files can be searched for at once");
    }
    PieceFinder finder;
    for (const std::string& path : find) {
        // Files get indexes in the order of find, and the report loop at the end relies on that
        // order when it names each search by find[file].
        const int file = finder.AddFile();
        const auto read =
            PrivateFileReader::Read(path, [&](const unsigned char* data, std::size_t length) {
                finder.AddFileData(file, data, length);
            });
        if (!read) {
            return Refuse("cannot search for " + read.error());
        }
        if (finder.Facts(file).searchedPieces == 0) {
            return Refuse("cannot search for " + path + ": it holds no piece of " +
                          std::to_string(PieceFinder::PieceBytes) +
                          " bytes that is not one byte repeated");
        }
    }

    // Loaded once and also handed to VolumeHold, so the checks and the hold see the same mount
    // entry.
    const MountTable mounts = MountTable::LoadKernel();
    const MountEntry* entry = mounts.FindTarget(volume.mountPoint);
    if (!entry) {
        return Refuse(volume.mountPoint + " is not mounted any more");
    }
    const std::string noMap = " keeps no map of its free blocks that the system hands out; the "
                              "audit reads that map (ext2, ext3, ext4 and xfs). Nothing was read";
    // Checked before the type lookup, so a FUSE mount gets the FUSE reason and not the generic
    // one.
    if (FileSystemFacts::DriverOf(entry->fileSystem) != MountDriver::Kernel) {
        return Refuse(volume.mountPoint + " is mounted through FUSE (" + entry->fileSystem +
                      "), which" + noMap);
    }
    const FileSystemFacts* facts = FileSystemFacts::FindMountType(entry->fileSystem);
    if (!facts || !facts->freeSpaceMap) {
        return Refuse(entry->fileSystem + noMap);
    }
    if (!VolumeFormatter::RunningAsRoot()) {
        return Refuse("the audit reads the file system's map of its free blocks and its block "
                      "device, which only root may; run it as root");
    }
    // Both the identity's flag and a source path starting with "/dev/" are needed; rfind with
    // position 0 is a prefix test.
    if (!volume.blockDevice || entry->source.rfind("/dev/", 0) != 0) {
        return Refuse(volume.mountPoint + " is not on a block device that could be read");
    }
    // The hold's descriptor serves both map reads, and the hold lives until Run returns.
    VolumeHold hold(volume, mounts);
    if (!hold.Held()) {
        return Refuse(hold.Problem());
    }
    report.volume.letter = std::string(1, volume.letter) + ":";
    report.volume.mountPoint = volume.mountPoint;
    report.volume.device = entry->source;
    report.volume.fileSystem = entry->fileSystem;
    report.volume.uuid = volume.uuid;
    report.volume.sizeBytes = volume.sizeBytes;
    report.volume.readOnly = MountedReadOnly(entry->options);

    // Blocks of a file deleted a moment ago are free only once the file system commits the
    // deletion (until then its map shows them in use): what it has pending is committed
    // first. The audit adds nothing of its own to write.
    FlushVolume(volume.mountPoint.c_str());
    // errno is read right after the failed call, before anything else could change it.
    const auto before = FreeSpaceMap::Read(hold.Fd());
    if (!before) {
        return Refuse("the file system did not hand out its map of free blocks: " +
                      std::string(std::strerror(errno)) + ". Nothing was read");
    }
    auto reader = DeviceExtentReader::Open(entry->source, volume.device);
    if (!reader) {
        return Refuse(reader.error());
    }
    // This total is also the total handed to progress.
    report.freeSpaceBytes = FreeSpaceMap::TotalBytes(*before);
    report.freeExtentCount = before->size();

    BlockClassifier classifier;
    AuditScanner scanner(classifier, finder);
    std::uint64_t done = 0;
    bool stopped = false;
    // A chunk without data is counted as unreadable. It is merged into the previous listed entry
    // only when it is contiguous with it and has the same error text, and otherwise listed up to
    // ListedExtents. done counts both kinds of chunk. The first false from progress stops the
    // reader, and stopped remembers that for the outcome.
    const auto handed = reader->Read(*before, [&](const DeviceExtentReader::Chunk& chunk) {
        if (chunk.data) {
            scanner.Scan(chunk.offset, chunk.data, chunk.length);
        } else {
            report.unreadableBytes += chunk.length;
            auto& list = report.unreadable;
            if (!list.empty() && list.back().offset + list.back().bytes == chunk.offset &&
                list.back().why == chunk.error) {
                list.back().bytes += chunk.length;
            } else if (list.size() < AuditReport::ListedExtents) {
                list.push_back({chunk.offset, chunk.length, chunk.error});
            }
        }
        done += chunk.length;
        stopped = progress && !progress(done, report.freeSpaceBytes);
        return !stopped;
    });
    // Reading has begun, so this is a failure and not a refusal.
    if (!handed) {
        return Fail(handed.error());
    }
    report.bytesRead = *handed;

    // What the file system took into use meanwhile was read either before or after it was
    // written: not a finding either way.
    const auto after = FreeSpaceMap::Read(hold.Fd());
    if (!after) {
        return Fail("the file system did not hand out its map of free blocks again at the "
                    "end, so what changed during the audit is unknown: " +
                    std::string(std::strerror(errno)));
    }
    const std::vector<DeviceExtent> changed = Changed(*before, *after);

    // A std::map keeps the byte values in order, so the stable sort below lists equal byte counts
    // by ascending value.
    std::map<unsigned, std::uint64_t> repeated;
    std::uint64_t kept = 0;
    // Only what stayed free to the end is tallied: each classifier run is cut by changed before it
    // reaches a category.
    ForEachKept(classifier.Runs(), changed,
                [&](const BlockRun& run, std::uint64_t offset, std::uint64_t length) {
                    kept += length;
                    switch (run.kind) {
                    case BlockKind::Zeros:
                        report.zeroBytes += length;
                        break;
                    case BlockKind::OneByte:
                        report.oneByteBytes += length;
                        repeated[run.value] += length;
                        break;
                    case BlockKind::Random:
                        report.randomBytes += length;
                        break;
                    case BlockKind::Other:
                        report.otherBytes += length;
                        List(report.otherExtents, report.otherExtentCount, offset, length);
                        break;
                    case BlockKind::Unreadable:
                        break;
                    }
                });
    // For example, 1000 bytes read, 100 unreadable and 850 kept give 50 bytes that the file system
    // took into use during the audit.
    report.changedBytes = report.bytesRead - report.unreadableBytes - kept;
    for (const auto& [value, bytes] : repeated) {
        report.repeatedBytes.push_back({value, bytes});
    }
    std::stable_sort(report.repeatedBytes.begin(), report.repeatedBytes.end(),
                     [](const auto& a, const auto& b) { return a.bytes > b.bytes; });

    for (int file = 0; file < finder.Files(); ++file) {
        AuditReport::Search search;
        search.file = find[static_cast<std::size_t>(file)];
        search.pieceBytes = PieceFinder::PieceBytes;
        search.pieces = finder.Facts(file).pieces;
        search.oneBytePieces = finder.Facts(file).oneBytePieces;
        search.searchedPieces = finder.Facts(file).searchedPieces;
        ForEachKept(finder.Matches(file), changed,
                    [&](const PieceMatch&, std::uint64_t offset, std::uint64_t length) {
                        // Only whole pieces of each kept stretch are counted, so a match cut by a
                        // changed stretch can lose a partial piece on each side of the cut.
                        search.piecesFound += length / PieceFinder::PieceBytes;
                        List(search.places, search.placeCount, offset, length);
                    });
        report.searches.push_back(std::move(search));
    }
    // A stopped audit still returns a full report of what was read until then.
    report.outcome = stopped ? "interrupted" : "completed";
    report.ended = std::time(nullptr);
    return report;
}
