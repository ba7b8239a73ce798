// The free-space eraser: fills the whole free space of one drive with temporary files in
// its root folder, runs every pass of the bound wipe method over each, and deletes them all
// at the end. While one exists the system's low-disk-space broadcast is switched off.
#pragma once

#include "engine/BaseEraser.h"
#include "engine/WipeJournal.h"
#include "platform/volume/FreeSpaceMap.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

using TSpaceWipeStartEvent =
    std::function<void(TObject* sender, char drive, std::int64_t freeSpace)>;
using TSpaceWipeEndEvent = std::function<void(TObject* sender, char drive, bool wipedOK)>;
// Parts are announced with PieceNo 1..PieceCount. A fill file (see WipeFreeSpace) is
// announced with PieceNo 0 and PieceCount 0, so a front end that logs "part %d of %d"
// only when PieceCount > 1 does not log it.
// Raised once the file exists, before its first write; every file announced is deleted
// (or asked about) in the clean-up and announced there through TTemporaryDeleteEvent.
using TTemporaryCreateEvent =
    std::function<void(TObject* sender, const std::string& fileName, std::int64_t fileSize,
                       int pieceNo, int pieceCount)>;
using TTemporaryDeleteEvent =
    std::function<void(TObject* sender, const std::string& fileName, bool deletedOK)>;

// Why free space was not reached (flags, several may hold).
enum TNotReachedReason : unsigned {
    nrNone = 0,
    // The file system stored the temporary files in fewer blocks than were written.
    nrCompression = 1,
    // The caller's disk quota ended the filling before the free space did.
    nrQuota = 2,
    // The file system kept free blocks from the temporary files (its own reservations).
    nrReserve = 4,
    // The file system copies on write and the files could not be made to overwrite in
    // place: later passes went to fresh blocks, not over the first one's.
    nrCopyOnWrite = 8,
    // Blocks of the files that a pass did not write (failures answered Ignore).
    nrWriteFailure = 16,
    // The wipe ended before the end: stopped by the user.
    nrStopped = 32,
    // The wipe ended before the end: a failure answered Skip or Abort, or a file that could
    // not be made.
    nrFailure = 64,
    // Free blocks the file system keeps from every file (its own reservations), which only
    // a write through the device reaches.
    nrHeldBack = 128,
    // The volume could not be unmounted to reach them: another process uses it.
    nrBusy = 256,
    // The user asked for the volume to stay mounted.
    nrKeptMounted = 512,
    // Only root reaches them: the reserves root may release, the blocks only a write
    // through the device of the unmounted volume reaches (and, where the kernel gives a
    // plain user no map of them, only root measures).
    nrNotRoot = 1024,
};
// "compression", "quota", "reserve", "copy-on-write", "write failure", "stopped",
// "failure", "held back by the file system", "busy", "kept mounted", "not root", joined
// by ", "; empty for none.
std::string NotReachedReasonText(unsigned reasons);

class TCustomSpaceEraser;

// What came of the free extents of the file system's own map, read once the files filled
// the volume.
struct TFreeExtentResult {
    // The map was read: MapBytes is exactly what the files did not reach.
    bool MapRead = false;
    std::int64_t MapBytes = 0;
    // Of them, bytes written with every pass through the block device.
    std::int64_t DeviceBytes = 0;
    // Why the rest was not reached (nr flags).
    unsigned Reasons = nrNone;
    // A question answered Skip or Abort, a stop, or a failure of the device: the wipe
    // ends not complete.
    bool Ended = false;
};

// Reaches the free space that the wipe's files could not: run by the free-space eraser
// once every file is wiped and closed, with the files still in place (so the file system's
// map of free extents is what they did not reach). The session implements it.
class IFreeExtentStage {
public:
    virtual ~IFreeExtentStage() = default;
    virtual TFreeExtentResult Run(TCustomSpaceEraser& eraser) = 0;
};

class TCustomSpaceEraser : public TEraser {
public:
    // 2 GiB less 2 MiB: every temporary file stays below 2^31 bytes.
    static constexpr std::int64_t PartSize = 2145386496;

    // Seeds the random generator and switches the low-disk-space broadcast off. What the
    // eraser changes goes into journal (borrowed; it outlives the eraser) before the change;
    // null: no journal.
    explicit TCustomSpaceEraser(IWipeJournal* journal = nullptr);
    // Restores the broadcast switch.
    ~TCustomSpaceEraser() override;
    // Puts back a broadcast value that a run recorded in its crash journal (as a reserve of
    // kind LowSpaceBroadcastKind) before it was killed. True when the switch changed.
    static bool RestoreLowSpaceBroadcast(std::int32_t savedValue);
    static constexpr const char* LowSpaceBroadcastKind = "low-space-broadcast";

    // True when the whole free space was wiped. The temporary files are deleted in every
    // case, also when an event handler throws (the exception then travels on).
    //
    // To reach every free block: the volume is flushed before the free space is measured
    // (and before each fill file), so blocks of files deleted just before count as free;
    // as root on ext4 the file system's reserved_clusters is switched to 0 for the length
    // of the wipe and restored afterwards; and when the parts are done but the drive still
    // reports free space (it filled early: the file system's own reservations), the rest
    // is wiped with fill files of decreasing size, halving down to one cluster, each with
    // every pass, listed and deleted like the parts. Free space that no file can take
    // (see UnreachableReservedBytes) stays as it was.
    bool WipeFreeSpace(char drive);
    // FreeSpace times the bound method's TotalPassCount: the total that OnShowProgress
    // runs to (it never reports more).
    std::int64_t TotalWipeSize() const;
    void GetTargetDescription(std::string& description) override;

    // Writes every pass of the bound method in turn into exactly the extents of the block
    // device open on fd (claimed by the caller, its file system unmounted): each pass's
    // data as the files got it (a prepared constant or pattern, fresh random bytes), the
    // device flushed after each pass, and a verified pass read back from the medium and
    // compared by CRC-32 (a mismatch is asked about through OnCRCError: Retry writes the
    // pass again). Raises OnPassStart, OnCRCStart and OnShowProgress as the files' passes
    // do; a stop is seen after every transfer. True when every pass went over every
    // extent; false when a stop or an answer ended it; the device's failure otherwise.
    tl::expected<bool, std::string> WipeDeviceExtents(int fd,
                                                      const std::vector<DeviceExtent>& extents);
    // Adds bytes (once per pass) to TotalWipeSize, and so to what OnShowProgress may
    // report, for a stage the files did not plan.
    void AddStageBytes(std::int64_t bytes);

    char Drive = 0;
    // The root folder of the drive's volume as its holder opened it ("/proc/self/fd/N/"):
    // the wipe reaches the volume only through it, so its files are created, measured and
    // deleted there even when the volume moves or another takes its place. Empty: the
    // drive's root "D:\\", looked up at each call.
    std::string HeldRoot;
    int PieceCount = 0;
    int PieceNo = 0;
    std::int64_t FreeSpace = 0;
    std::int64_t LastPieceSize = 0;
    // Bytes of free space this wipe cannot reach (the root reserve when not running as
    // root, an ext4 reserve that could not be released, what xfs sets aside per
    // allocation group); 0 when everything is reachable, nullopt when it could not be
    // measured. Set before OnSpaceWipeStart, so its handler can report it.
    std::optional<std::int64_t> UnreachableReservedBytes = 0;
    // More free space may be out of reach than UnreachableReservedBytes says: the file
    // system holds back blocks that statfs does not count and only its map shows, and the
    // kernel gave this caller no map (xfs). Set with it.
    bool UnreachableReservedPartial = false;
    // Fill files made by the last drive wipe.
    int FillFileCount = 0;
    // Measured once the parts and fill files are written, before they are deleted: the
    // free space the file system still reports plus what the files were written but do
    // not take on the device (allocated blocks short of the bytes written), less
    // UnreachableReservedBytes, which was reported up front. 0 when the whole free space
    // was reached. When it is above 0 the wipe is not complete: WipeFreeSpace returns
    // False (with no question asked and no stop) and NotReachedReasons says why. Bytes of
    // the files that a pass did not write (UnwrittenRanges) count in it, once however many
    // passes missed them; so does, in a wipe that ended early, the free space that no file
    // covered with every pass.
    std::int64_t NotReachedBytes = 0;
    // NotReachedBytes is only what could be measured: more was not reached, an amount
    // only the map measures (see UnreachableReservedPartial). The wipe is then never
    // complete.
    bool NotReachedPartial = false;
    unsigned NotReachedReasons = nrNone;

    // Run once the files fill the volume (see IFreeExtentStage); borrowed, null: none.
    IFreeExtentStage* ExtentStage = nullptr;
    // What the stage came to in the last drive wipe.
    TFreeExtentResult ExtentResult;
    // Set by the stage when the volume could not be mounted again: the clean-up then
    // deletes nothing (the files are not reachable; the crash journal keeps them) and
    // reports each file not deleted, without asking.
    bool VolumeAway = false;

    TTemporaryCreateEvent OnTemporaryCreate;
    TTemporaryDeleteEvent OnTemporaryDelete;
    TSpaceWipeStartEvent OnSpaceWipeStart;
    TSpaceWipeEndEvent OnSpaceWipeEnd;

    // Tests only: a smaller part size makes several parts on a small volume.
    void SetPartSizeForTests(std::int64_t partSize) { FPartSize = partSize; }

    // A drive wipe gives up after this many fill files, and after this many names in a row
    // that were taken between drawing and creating.
    static constexpr int MaxFillFiles = 64;
    static constexpr int MaxNameCollisions = 64;
    // Free space left after the fill that still counts as reached: what the file system
    // needs for the files' own records (at most this many clusters).
    static constexpr int SlackClusters = 16;

private:
    enum class TFileOutcome { Wiped, Failed, NotCreated };
    bool WipeParts(std::vector<std::string>& names);
    bool WipeFillFiles(std::vector<std::string>& names);
    // Names, creates and wipes one temporary file of size bytes; on success its name is in
    // names. For fill files a file that cannot be created because the drive is full ends
    // quietly (NotCreated).
    TFileOutcome WipeTemporary(std::vector<std::string>& names, std::int64_t size, int pieceNo,
                               int pieceCount, bool fillFile);
    void CleanUp(std::vector<std::string>& names, bool result, bool rethrowErrors);
    // The next part's file, made while the part before it is flushed (see FPrepareNext):
    // created and recorded in the journal, but not announced or listed until its part
    // starts; dropped silently (closed, deleted, forgotten) when its part never starts.
    struct TPreparedFile {
        std::string Name; // as events show it
        std::string Path; // on the held volume
        HANDLE Handle = INVALID_HANDLE_VALUE;
        bool InPlace = false; // made to overwrite in place while empty
    };
    std::optional<TNextRegion> PrepareFile(std::int64_t size);
    void DropPreparedFile();
    std::optional<TPreparedFile> FPrepared;
    // Sets NotReachedBytes and NotReachedReasons; True when nothing was left.
    bool MeasureCoverage();
    // Bytes of the files that some pass did not write, each counted once.
    std::int64_t UnwrittenBytes() const;
    // The volume's root folder for the file and volume calls: HeldRoot, else "D:\\".
    std::string VolumeRoot() const;
    // What the file calls take for a temporary file shown as name ("D:\\0A1B2C3D.TMP").
    std::string PathOf(const std::string& name) const;

    IWipeJournal* FJournal = nullptr;

    std::int64_t FPartSize = PartSize;
    std::int64_t FStageBytes = 0;
    std::int64_t FClusterSize = 4096;
    // Bytes written to the files that the file system did not allocate (compression).
    std::int64_t FUnallocatedBytes = 0;
    // Files that could not be made to overwrite in place on a copy-on-write file system.
    int FCopyOnWriteFiles = 0;
    bool FCopyOnWriteVolume = false;
    // Run as root, the wipe would reach every free block (see WipeFreeSpace).
    bool FRootReachesAll = false;
    // The file system's free space at the start (before any quota), and the bytes the
    // files' passes covered.
    std::int64_t FFreeAtStart = 0;
    std::int64_t FBytesCovered = 0;
    // The caller's quota was smaller than the free space at the start.
    bool FQuotaLimited = false;
};

// Adds nothing: the class the front ends hold.
class TSpaceEraser : public TCustomSpaceEraser {
public:
    using TCustomSpaceEraser::TCustomSpaceEraser;
};
