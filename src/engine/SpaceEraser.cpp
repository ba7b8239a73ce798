#include "engine/SpaceEraser.h"

#include "engine/CRC32.h"
#include "engine/DiskInfo.h"
#include "engine/EraseTools.h"
#include "platform/drives/DriveMap.h"
#include "platform/drives/FileSystemFacts.h"
#include "platform/drives/MountTable.h"
#include "platform/registry/Registry.h"
#include "platform/util/AlignedMemory.h"
#include "platform/util/ScopeExit.h"
#include "platform/volume/DeviceExtentWriter.h"
#include "platform/volume/DiskQuota.h"
#include "platform/volume/FlushVolume.h"
#include "platform/volume/ReservedSpace.h"
#include "platform/volume/VolumeFormatter.h"
#include "platform/win32/FileApi.h"
#include "platform/win32/VolumeApi.h"
#include "platform/win32/WindowsPath.h"
#include "wipers/Wipers.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>

namespace {

const char* const BroadcastKey = "System\\CurrentControlSet\\Control\\FileSystem";
const char* const BroadcastValue = "DisableLowDiskSpaceBroadcast";

// One saved value for the whole process: the system holds one free-space eraser at a time.
std::int32_t SavedBroadcast = 0;

// True switches the low-disk-space broadcast off, False restores it; journal (may be null)
// holds the value from before while it is off. Any failure ends the routine silently: the
// wipe does not depend on it.
void SwitchBroadcast(bool off, IWipeJournal* journal) {
    try {
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, BroadcastKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
            return;
        }
        if (off) {
            DWORD type = REG_NONE;
            DWORD value = 0;
            DWORD size = sizeof value;
            if (RegQueryValueExA(key, BroadcastValue, nullptr, &type,
                                 reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
                type == REG_DWORD && size == sizeof value) {
                SavedBroadcast = static_cast<std::int32_t>(value);
            } else {
                SavedBroadcast = 0;
            }
            // The value from before is on disk before it is overwritten: a run that is
            // killed does not leave the broadcast off for good. Unrecorded, it stays on.
            if (journal && !journal->RecordReserve(TCustomSpaceEraser::LowSpaceBroadcastKind,
                                                   std::to_string(SavedBroadcast))) {
                RegCloseKey(key);
                return;
            }
            const DWORD allSet = 0xFFFFFFFFu;
            RegSetValueExA(key, BroadcastValue, 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&allSet), sizeof allSet);
        } else if (SavedBroadcast != 0) {
            const auto value = static_cast<DWORD>(SavedBroadcast);
            RegSetValueExA(key, BroadcastValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                           sizeof value);
        } else {
            RegDeleteValueA(key, BroadcastValue);
        }
        if (!off && journal) {
            journal->ForgetReserve(TCustomSpaceEraser::LowSpaceBroadcastKind);
        }
        RegCloseKey(key);
    } catch (...) {
    }
}

// The broadcast switch as it stands: its value, or nullopt when it is absent (or no
// REG_DWORD, or the store cannot be read).
std::optional<DWORD> CurrentBroadcast() {
    std::optional<DWORD> current;
    try {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, BroadcastKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
            return current;
        }
        DWORD type = REG_NONE;
        DWORD value = 0;
        DWORD size = sizeof value;
        if (RegQueryValueExA(key, BroadcastValue, nullptr, &type, reinterpret_cast<BYTE*>(&value),
                             &size) == ERROR_SUCCESS &&
            type == REG_DWORD && size == sizeof value) {
            current = value;
        }
        RegCloseKey(key);
    } catch (...) {
    }
    return current;
}

// "D:\\0A1B2C3D.TMP" or "/proc/self/fd/7/0A1B2C3D.TMP" -> "0A1B2C3D.TMP"
std::string BaseName(const std::string& path) {
    return path.substr(path.find_last_of("\\/") + 1);
}

std::string RootPath(char drive) {
    return std::string(1, drive) + ":\\";
}

std::int64_t ClusterSize(const std::string& root) {
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    if (GetDiskFreeSpaceA(root.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                          &totalClusters) &&
        sectorsPerCluster > 0 && bytesPerSector > 0) {
        return std::int64_t(sectorsPerCluster) * bytesPerSector;
    }
    return 4096;
}

// The facts of the file system the root lies on and how it is served; null when not known.
const FileSystemFacts* VolumeFacts(const std::string& root, MountDriver& driver) {
    std::string path;
    if (ResolveWindowsPath(root, path) != ERROR_SUCCESS) {
        return nullptr;
    }
    const MountTable mounts = MountTable::Load();
    const MountEntry* entry = mounts.FindContaining(path);
    if (!entry) {
        return nullptr;
    }
    driver = FileSystemFacts::DriverOf(entry->fileSystem);
    return FileSystemFacts::FindMountType(entry->fileSystem);
}

// Switches the volume's reserve off for the length of a wipe and back on at its end. The
// value from before is in the journal before the switch and leaves it once given back.
class ReleasedReserve {
public:
    ReleasedReserve(const std::string& root, IWipeJournal* journal) : journal_(journal) {
        const auto old = reserve_.Find(root);
        if (!old) {
            return;
        }
        kind_ = std::string(ReserveKindName(old->kind));
        // A reserve whose value could not be recorded is left as it is: switched off by a
        // run that is then killed, it would stay off for good.
        if (journal_ && !journal_->RecordReserve(kind_, old->value)) {
            return;
        }
        if (!reserve_.Release() && journal_) {
            journal_->ForgetReserve(kind_);
        }
    }
    ~ReleasedReserve() {
        if (reserve_.Restore() && journal_) {
            journal_->ForgetReserve(kind_);
        }
    }
    ReleasedReserve(const ReleasedReserve&) = delete;
    ReleasedReserve& operator=(const ReleasedReserve&) = delete;

private:
    IWipeJournal* journal_;
    ReservedSpace reserve_;
    std::string kind_; // the journal's name of the reserve
};

} // namespace

std::string NotReachedReasonText(unsigned reasons) {
    static const std::pair<unsigned, const char*> names[] = {
        {nrCompression, "compression"},
        {nrQuota, "quota"},
        {nrReserve, "reserve"},
        {nrCopyOnWrite, "copy-on-write"},
        {nrWriteFailure, "write failure"},
        {nrStopped, "stopped"},
        {nrFailure, "failure"},
        {nrHeldBack, "held back by the file system"},
        {nrBusy, "busy"},
        {nrKeptMounted, "kept mounted"},
        {nrNotRoot, "not root"}};
    std::string text;
    for (const auto& [flag, name] : names) {
        if (reasons & flag) {
            text += (text.empty() ? "" : ", ") + std::string(name);
        }
    }
    return text;
}

bool TCustomSpaceEraser::RestoreLowSpaceBroadcast(std::int32_t savedValue) {
    const std::optional<DWORD> before = CurrentBroadcast();
    SavedBroadcast = savedValue;
    SwitchBroadcast(false, nullptr);
    return CurrentBroadcast() != before;
}

TCustomSpaceEraser::TCustomSpaceEraser(IWipeJournal* journal) : FJournal(journal) {
    FEraserKind = 3;
    Drive = 0;
    SeedRandom();
    SwitchBroadcast(true, FJournal);
}

TCustomSpaceEraser::~TCustomSpaceEraser() {
    SwitchBroadcast(false, FJournal);
}

std::string TCustomSpaceEraser::VolumeRoot() const {
    if (HeldRoot.empty()) {
        return RootPath(Drive);
    }
    return HeldRoot.back() == '/' ? HeldRoot : HeldRoot + "/";
}

std::string TCustomSpaceEraser::PathOf(const std::string& name) const {
    return VolumeRoot() + BaseName(name);
}

void TCustomSpaceEraser::AddStageBytes(std::int64_t bytes) {
    FStageBytes += bytes;
    if (FProgressLimit >= 0) {
        FProgressLimit = TotalWipeSize();
    }
}

std::int64_t TCustomSpaceEraser::TotalWipeSize() const {
    return FMethod ? (FreeSpace + FStageBytes) * FMethod->TotalPassCount() : 0;
}

void TCustomSpaceEraser::GetTargetDescription(std::string& description) {
    description = std::string("free space on drive ") + Drive + ": ";
    if (!FFileName.empty()) {
        description += "(temporary file " + FFileName + ")";
    }
}

bool TCustomSpaceEraser::WipeFreeSpace(char drive) {
    if (!BeginJob()) {
        return false;
    }
    Drive = drive;
    FIO->ResetDecision();
    FillFileCount = 0;
    NotReachedBytes = 0;
    NotReachedPartial = false;
    NotReachedReasons = nrNone;
    FUnallocatedBytes = 0;
    FCopyOnWriteFiles = 0;
    FQuotaLimited = false;
    FStageBytes = 0;
    ExtentResult = TFreeExtentResult{};
    VolumeAway = false;
    const std::string root = VolumeRoot();
    if (!FIO->CheckDrive(root)) {
        return false;
    }
    // Released before measuring, so the measurement includes what the release frees;
    // restored when this function returns, however it returns.
    const ReleasedReserve reserve(root, FJournal);
    // Blocks of files deleted just before the wipe become free only once the file system
    // commits the deletion; uncommitted, they are neither measured nor given to the parts.
    // A failed flush leaves the measurement as it stands.
    FlushVolume(root.c_str());
    const ReservedSpace::Unreachable unreachable = ReservedSpace::UnreachableSpace(root);
    UnreachableReservedBytes = unreachable.bytes;
    UnreachableReservedPartial = unreachable.partial;

    FreeSpace = GetDriveFreeSpace(root);
    if (FreeSpace < 0) {
        return false;
    }
    // What the caller's quota leaves is all it can fill; the rest is not reached, and
    // the measurement at the end says so.
    FFreeAtStart = FreeSpace;
    FBytesCovered = 0;
    if (const auto quotaLeft = QuotaRemainingBytes(root); quotaLeft && *quotaLeft < FreeSpace) {
        FreeSpace = *quotaLeft;
        FQuotaLimited = true;
    }
    FClusterSize = ClusterSize(root);
    FFillUnit = static_cast<int>(std::clamp<std::int64_t>(FClusterSize, 512, 1 << 20));
    MountDriver driver = MountDriver::Fuse;
    const FileSystemFacts* facts = VolumeFacts(root, driver);
    // A file system that copies on write unless a file is exempted.
    FCopyOnWriteVolume = facts && facts->copyOnWrite;
    // Run as root, a wipe reaches every free block of a file system whose kernel driver
    // maps its free extents: the reserves are released, and the map's blocks are written
    // through the device.
    FRootReachesAll = facts && facts->freeSpaceMap && driver == MountDriver::Kernel;
    if (OnSpaceWipeStart) {
        OnSpaceWipeStart(this, drive, FreeSpace);
    }
    if (FreeSpace == 0) {
        // No file finds room, yet the file system may keep free blocks from every file:
        // where its map shows them, the stage reaches them or the wipe names them.
        if (ExtentStage) {
            ExtentResult = ExtentStage->Run(*this);
            if (ExtentResult.MapRead && ExtentResult.Ended) {
                // Ended before the end: what the device did not reach of the map was not
                // reached.
                NotReachedBytes =
                    std::max<std::int64_t>(0, ExtentResult.MapBytes - ExtentResult.DeviceBytes);
                NotReachedReasons |=
                    ExtentResult.Reasons | (FStopRequested ? nrStopped : nrFailure);
                return false;
            }
        }
        // Nothing for the files to take, yet the file system may hold back what the
        // measurement names.
        return MeasureCoverage();
    }
    std::int64_t value = FreeSpace;
    PieceCount = static_cast<int>(DivInt64(value, static_cast<std::uint32_t>(FPartSize))) + 1;
    value = FreeSpace;
    LastPieceSize = ModInt64(value, static_cast<std::uint32_t>(FPartSize));
    FProgress = 0;
    FProgressLimit = TotalWipeSize();

    std::vector<std::string> names;
    bool result = false;
    try {
        result = WipeParts(names);
        DropPreparedFile(); // a part that never started (the drive filled first)
        if (result) {
            result = WipeFillFiles(names);
        }
        if (result && ExtentStage) {
            ExtentResult = ExtentStage->Run(*this);
            result = !ExtentResult.Ended;
        }
        if (result) {
            result = MeasureCoverage();
        } else {
            // Ended early: what no file covered with every pass was not reached.
            NotReachedBytes = std::max<std::int64_t>(0, FreeSpace - FBytesCovered);
            if (ExtentResult.MapRead) {
                // So was what the device did not reach of the map the files left.
                NotReachedBytes +=
                    std::max<std::int64_t>(0, ExtentResult.MapBytes - ExtentResult.DeviceBytes);
                NotReachedReasons |= ExtentResult.Reasons;
            }
            NotReachedReasons |= FStopRequested ? nrStopped : nrFailure;
            if (UnreachableReservedPartial) {
                // And what the file system holds back, which only root can measure.
                NotReachedPartial = true;
                NotReachedReasons |= VolumeFormatter::RunningAsRoot() ? nrHeldBack : nrNotRoot;
            }
        }
        if (const std::int64_t unwritten = UnwrittenBytes(); unwritten > 0) {
            // Ignored failures let the wipe go on, but what they left is not wiped.
            NotReachedBytes += unwritten;
            NotReachedReasons |= nrWriteFailure;
            result = false;
        }
        if (result) {
            // Every file took all it could: the work is done, whatever the free space
            // measured at the start promised.
            FProgress = TotalWipeSize();
            ShowProgress();
        }
    } catch (...) {
        CleanUp(names, false, false);
        throw;
    }
    CleanUp(names, result, true);
    return result;
}

bool TCustomSpaceEraser::WipeParts(std::vector<std::string>& names) {
    for (PieceNo = 1; PieceNo <= PieceCount; ++PieceNo) {
        const std::int64_t size = PieceNo == PieceCount ? LastPieceSize : FPartSize;
        if (size == 0) {
            break; // the free space was a whole multiple of the part size
        }
        // The next part's file is made while this one's last flush runs, and its first
        // writes go to the disk then.
        const std::int64_t nextSize = PieceNo + 1 == PieceCount ? LastPieceSize : FPartSize;
        if (PieceNo < PieceCount && nextSize > 0) {
            FPrepareNext = [this, nextSize] { return PrepareFile(nextSize); };
        }
        const ScopeExit noNext([this] { FPrepareNext = nullptr; });
        if (WipeTemporary(names, size, PieceNo, PieceCount, false) != TFileOutcome::Wiped) {
            return false;
        }
        if (FDiskFullInRegion) {
            // The drive is full: a further part would find no room, and its creation
            // would fail for no fault. Whatever is left goes to the fill files, and the
            // measurement at the end tells what was not reached.
            break;
        }
    }
    return true;
}

bool TCustomSpaceEraser::WipeFillFiles(std::vector<std::string>& names) {
    const std::string root = VolumeRoot();
    const std::int64_t cluster = FClusterSize;
    std::int64_t size = FPartSize - FPartSize % cluster;
    while (FillFileCount < MaxFillFiles) {
        // Space freed while the parts were written (by this wipe's own metadata or by
        // other programs) is seen only once committed.
        FlushVolume(root.c_str());
        const std::int64_t free = GetDriveFreeSpace(root);
        if (free <= 0) {
            break;
        }
        size = std::min(size, (free + cluster - 1) / cluster * cluster);
        if (size < cluster) {
            break;
        }
        ++FillFileCount;
        switch (WipeTemporary(names, size, 0, 0, true)) {
        case TFileOutcome::NotCreated:
            return true;
        case TFileOutcome::Failed:
            return false;
        case TFileOutcome::Wiped:
            break;
        }
        if (RegionExtent() == 0) {
            break; // not one byte found room: a smaller file would find none either
        }
        if (FDiskFullInRegion) {
            // The file took what it could; smaller ones may still fit in what is left.
            size /= 2;
            size -= size % cluster;
        }
    }
    return true;
}

TCustomSpaceEraser::TFileOutcome TCustomSpaceEraser::WipeTemporary(std::vector<std::string>& names,
                                                                   std::int64_t size, int pieceNo,
                                                                   int pieceCount, bool fillFile) {
    const std::string root = VolumeRoot();
    bool prepared = false;
    bool inPlace = false;
    if (FPrepared && !fillFile) {
        // Made while the part before was flushed: listed now, as if made now.
        SetTargetFile(FPrepared->Name, FPrepared->Path, root);
        names.push_back(FPrepared->Name);
        FHandle = FPrepared->Handle;
        inPlace = FPrepared->InPlace;
        FPrepared.reset();
        prepared = true;
    } else {
        DropPreparedFile();
    }
    for (int collisions = 0; !prepared;) {
        // Drawn and made on the volume the wipe holds; shown and reported on its drive.
        const std::string path = MakeUniqueRandomName(root, ".TMP");
        const std::string name = RootPath(Drive) + BaseName(path);
        SetTargetFile(name, path, root);
        // CREATE_NEW: exclusively, never through a symbolic link, so that nothing that
        // appeared under the name since it was drawn is followed or truncated. A fill file
        // that finds the drive full ends the filling quietly; a part that cannot be
        // created is asked about like any failure.
        FFullDriveEndsCreate = fillFile;
        // In the crash journal before it exists, with its inode once it does: a run that
        // is killed leaves a record of exactly its own files. A file that cannot be
        // recorded is not made.
        if (FJournal && !FJournal->RecordPendingFile(BaseName(name))) {
            FFullDriveEndsCreate = false;
            return TFileOutcome::Failed;
        }
        const HANDLE handle = OpenTargetFile(CREATE_NEW);
        FFullDriveEndsCreate = false;
        if (handle != INVALID_HANDLE_VALUE) {
            // Listed only once it exists, so the clean-up deletes what was made and
            // never asks about a file that never was.
            names.push_back(name);
            ULONGLONG inode = 0, created = 0;
            if (FJournal && GetFileIdentity(handle, &inode, &created)) {
                FJournal->RecordFile(BaseName(name), static_cast<ino_t>(inode), created);
            }
            break;
        }
        if (FJournal) {
            FJournal->ForgetFile(BaseName(name));
        }
        const int decision = FIO->LastDecision;
        if (decision == pdNameTaken) {
            // Somebody else's file: never delete it.
            if (++collisions < MaxNameCollisions) {
                continue;
            }
            return TFileOutcome::Failed;
        }
        if (fillFile && decision == pdDiskFull) {
            return TFileOutcome::NotCreated;
        }
        return TFileOutcome::Failed;
    }

    struct HandleCloser {
        HANDLE& handle;
        ~HandleCloser() {
            CloseHandle(handle);
            handle = INVALID_HANDLE_VALUE;
        }
    } closer{FHandle};
    // Before the first write, while the file is empty: every pass then overwrites the
    // blocks the first one took, and constant passes are not stored compressed.
    // A file that overwrites in place takes its room once, as any file does, so its
    // growing pass keeps transfers in flight; one that still copies on write is filled
    // one block at a time.
    if (!prepared) {
        inPlace = SetFileOverwriteInPlace(FHandle) != FALSE;
    }
    FFillOneAtATime = FCopyOnWriteVolume && !inPlace;
    if (!inPlace && FCopyOnWriteVolume) {
        ++FCopyOnWriteFiles;
    }
    if (OnTemporaryCreate) {
        OnTemporaryCreate(this, names.back(), size, pieceNo, pieceCount);
    }
    const bool wiped = WipeRegion(false, size, 0);
    if (!wiped || FIO->LastDecision >= pdSkip || FStopRequested) {
        return TFileOutcome::Failed;
    }
    FBytesCovered += RegionExtent();
    ULONGLONG allocated = 0;
    if (GetFileAllocatedSize(FHandle, &allocated) && allocated > 0) {
        // A file system that reports no blocks at all (some FUSE ones) tells nothing.
        FUnallocatedBytes +=
            std::max<std::int64_t>(0, RegionExtent() - static_cast<std::int64_t>(allocated));
    }
    return TFileOutcome::Wiped;
}

std::int64_t TCustomSpaceEraser::UnwrittenBytes() const {
    // Per file, the union of the stretches that any pass missed.
    std::vector<const TUnwrittenRange*> ranges;
    for (const TUnwrittenRange& r : UnwrittenRanges()) {
        ranges.push_back(&r);
    }
    std::sort(ranges.begin(), ranges.end(), [](const auto* a, const auto* b) {
        return a->FileName != b->FileName ? a->FileName < b->FileName : a->Offset < b->Offset;
    });
    std::int64_t total = 0;
    const std::string* file = nullptr;
    std::int64_t end = 0;
    for (const TUnwrittenRange* r : ranges) {
        if (!file || *file != r->FileName) {
            file = &r->FileName;
            end = 0;
        }
        const std::int64_t from = std::max(r->Offset, end);
        const std::int64_t to = r->Offset + r->Bytes;
        if (to > from) {
            total += to - from;
            end = to;
        }
    }
    return total;
}

bool TCustomSpaceEraser::MeasureCoverage() {
    if (ExtentResult.MapRead) {
        // The file system's own map said what the files left: what the device did not
        // reach of it is all that is left, to the byte.
        const std::int64_t left = ExtentResult.MapBytes - ExtentResult.DeviceBytes;
        if (left <= 0) {
            return true;
        }
        NotReachedBytes = left;
        NotReachedReasons |= ExtentResult.Reasons != nrNone ? ExtentResult.Reasons : nrHeldBack;
        if (UnreachableReservedBytes.value_or(0) > 0 && !VolumeFormatter::RunningAsRoot()) {
            NotReachedReasons |= nrReserve; // the root reserve, which only root fills
        }
        return false;
    }
    const std::string root = VolumeRoot();
    FlushVolume(root.c_str());
    const std::int64_t freeLeft = std::max<std::int64_t>(0, GetDriveFreeSpace(root));
    const std::int64_t reserve = UnreachableReservedBytes.value_or(0);
    const std::int64_t slack = std::int64_t(SlackClusters) * FClusterSize;
    // The reserve was named at the start, but it is free space the wipe did not reach:
    // it counts as not reached.
    const std::int64_t left = freeLeft + FUnallocatedBytes - reserve;
    // Not root: what the reserve keeps, root would have reached (where the file system
    // maps its free extents); where statfs does not count all the file system holds back,
    // only root can measure the rest, and the wipe is not complete whatever was measured.
    const bool notRoot = !VolumeFormatter::RunningAsRoot();
    const unsigned reserveReasons =
        !notRoot ? nrHeldBack : nrReserve | (FRootReachesAll ? nrNotRoot : nrNone);
    NotReachedPartial = UnreachableReservedPartial;
    if (NotReachedPartial) {
        NotReachedReasons |= notRoot ? nrNotRoot : nrHeldBack;
    }
    if (left <= slack && reserve == 0) {
        return !NotReachedPartial;
    }
    if (left <= slack) {
        NotReachedBytes = reserve;
        NotReachedReasons |= reserveReasons;
        return false;
    }
    NotReachedBytes = left + reserve;
    if (reserve > 0) {
        NotReachedReasons |= reserveReasons;
    }
    // The files were written more bytes than the free space shrank by: the file system
    // stored them in fewer blocks (st_blocks does not always show it; btrfs counts the
    // bytes before compression).
    const std::int64_t consumed = FFreeAtStart - freeLeft;
    const std::int64_t files = std::int64_t(FillFileCount) + PieceCount;
    if (FUnallocatedBytes > 0 || FBytesCovered > consumed + slack * files) {
        NotReachedReasons |= nrCompression;
    }
    if (freeLeft > reserve + slack) {
        if (FQuotaLimited || FQuotaReached) {
            NotReachedReasons |= nrQuota;
        } else if (FCopyOnWriteFiles > 0) {
            NotReachedReasons |= nrCopyOnWrite;
        } else if (!(NotReachedReasons & nrCompression)) {
            NotReachedReasons |= nrReserve;
        }
    }
    return false;
}

std::optional<TEraser::TNextRegion> TCustomSpaceEraser::PrepareFile(std::int64_t size) {
    DropPreparedFile();
    const std::string root = VolumeRoot();
    const std::string path = MakeUniqueRandomName(root, ".TMP");
    const std::string name = RootPath(Drive) + BaseName(path);
    // As the part's own creation makes it (exclusively, recorded first), but without a
    // question: any failure leaves the creation to the part itself, which asks.
    if (FJournal && !FJournal->RecordPendingFile(BaseName(name))) {
        return std::nullopt;
    }
    const HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      CREATE_NEW, TargetFlags(), 0);
    if (handle == INVALID_HANDLE_VALUE) {
        if (FJournal) {
            FJournal->ForgetFile(BaseName(name));
        }
        return std::nullopt;
    }
    ULONGLONG inode = 0, created = 0;
    if (FJournal && GetFileIdentity(handle, &inode, &created)) {
        FJournal->RecordFile(BaseName(name), static_cast<ino_t>(inode), created);
    }
    const bool inPlace = SetFileOverwriteInPlace(handle) != FALSE;
    FPrepared = TPreparedFile{name, path, handle, inPlace};
    return TNextRegion{handle, size, FCopyOnWriteVolume && !inPlace};
}

void TCustomSpaceEraser::DropPreparedFile() {
    if (!FPrepared) {
        return;
    }
    DiscardRunAhead(); // its writes end before the file goes
    CloseHandle(FPrepared->Handle);
    if (DeleteFileA(FPrepared->Path.c_str()) && FJournal) {
        FJournal->ForgetFile(BaseName(FPrepared->Name));
    }
    FPrepared.reset();
}

void TCustomSpaceEraser::CleanUp(std::vector<std::string>& names, bool result, bool rethrowErrors) {
    DropPreparedFile();
    // Every name is tried even when a handler throws; the first exception travels on
    // afterwards (unless one is already on its way).
    std::exception_ptr error;
    for (const std::string& name : names) {
        try {
            // A volume that could not be mounted again has no path to its files: nothing
            // is deleted (or asked about); the crash journal keeps them for later.
            const bool deleted = !VolumeAway && FIO->DeleteFile(PathOf(name));
            if (FJournal && deleted) {
                FJournal->ForgetFile(BaseName(name));
            }
            if (OnTemporaryDelete) {
                OnTemporaryDelete(this, name, deleted);
            }
        } catch (...) {
            if (!error) {
                error = std::current_exception();
            }
        }
    }
    names.clear();
    FProgressLimit = -1;
    try {
        if (OnSpaceWipeEnd) {
            OnSpaceWipeEnd(this, Drive, result);
        }
    } catch (...) {
        if (!error) {
            error = std::current_exception();
        }
    }
    if (error && rethrowErrors) {
        std::rethrow_exception(error);
    }
}

tl::expected<bool, std::string>
TCustomSpaceEraser::WipeDeviceExtents(int fd, const std::vector<DeviceExtent>& extents) {
    if (!Ready() || !FMethod) {
        return false;
    }
    std::unique_ptr<AlignedMemory> block;
    try {
        block = std::make_unique<AlignedMemory>(DeviceExtentWriter::ChunkBytes);
    } catch (const std::bad_alloc&) {
        return tl::make_unexpected(std::string("out of memory for the device's pass block"));
    }
    const DeviceExtentWriter writer(fd);
    const auto progress = [this](const unsigned char*, std::size_t length) {
        FProgress += static_cast<std::int64_t>(length);
        ShowProgress();
        return !FStopRequested;
    };
    const int passes = FMethod->PassCount();
    int counted = -1; // the last pass whose tally counts the extents as a region
    for (int i = 0; i < passes;) {
        const TWipePass* pass = FMethod->GetPass(i);
        if (OnPassStart) {
            OnPassStart(this, i);
        }
        TPassTally& tally = MutablePassTallies()[static_cast<std::size_t>(i)];
        if (counted != i) {
            // The free extents are one more region the pass goes over, and its check
            // passes only once they are read back too.
            counted = i;
            ++tally.Regions;
        }
        const std::int64_t progressBefore = FProgress;
        // A constant or a pattern is laid out once for the pass; random bytes are made
        // fresh for every transfer.
        if (pass->Kind == pkConstant) {
            std::memset(block->Data(), pass->Value, block->Size());
        } else if (pass->Kind == pkPattern) {
            PatternFill(block->Data(), static_cast<int>(block->Size()), pass->Pattern.c_str());
        }
        std::uint64_t crc;
        CRCInit(crc);
        const auto next = [&](std::size_t length) -> const unsigned char* {
            if (pass->Kind == pkRandom) {
                RandomFill(block->Data(), static_cast<int>(length), pass->RandomLow,
                           pass->RandomHigh);
            }
            if (pass->Verify) {
                CRCUpdate(block->Data(), static_cast<int>(length), crc);
            }
            return block->Data();
        };
        const auto written = writer.Write(extents, next, progress);
        if (!written) {
            return tl::make_unexpected(written.error());
        }
        if (FStopRequested) {
            return false;
        }
        if (const auto flushed = writer.Flush(); !flushed) {
            return tl::make_unexpected(flushed.error());
        }
        std::int64_t checked = 0;
        if (pass->Verify) {
            if (OnCRCStart) {
                OnCRCStart(this, i);
            }
            std::uint64_t readCrc;
            CRCInit(readCrc);
            const auto read =
                writer.Read(extents, [&](const unsigned char* data, std::size_t length) {
                    CRCUpdate(data, static_cast<int>(length), readCrc);
                    return progress(data, length);
                });
            if (!read) {
                ++tally.ChecksCut;
                return tl::make_unexpected(read.error());
            }
            if (FStopRequested) {
                ++tally.ChecksCut;
                return false;
            }
            checked = static_cast<std::int64_t>(*read);
            if (CRCFinal(readCrc) == CRCFinal(crc)) {
                ++tally.ChecksPassed;
            } else {
                ++tally.ChecksumMismatches;
                TErrorHandlingDecision decision = ehIgnore;
                if (OnCRCError) {
                    OnCRCError(this, i, decision);
                }
                if (decision == ehRetry) {
                    FProgress = progressBefore;
                    continue;
                }
                ++tally.ChecksFailed;
                if (decision != ehIgnore || FStopRequested) {
                    tally.DeviceWritten += static_cast<std::int64_t>(*written);
                    tally.DeviceChecked += checked;
                    return false;
                }
            }
        }
        tally.DeviceWritten += static_cast<std::int64_t>(*written);
        tally.DeviceChecked += checked;
        ++i;
    }
    return true;
}
