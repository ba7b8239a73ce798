// The audit of the free space on real volumes: a volume filled to its last block with
// copies of a secret, deleted, and the secret also written into every free extent of the
// map, is audited before and after a wipe. Before, the audit finds the copies (about as
// many as a scan of the raw image) and calls the free space "anything else"; after, it
// finds none, and the free space holds what the wipe's last pass wrote. The audit never
// changes a byte of the image.
#include "session/FreeSpaceAudit.h"
#include "TestEnvironment.h"
#include "engine/BlockClassifier.h"
#include "platform/drives/VolumeIdentity.h"
#include "platform/util/UniqueFd.h"
#include "platform/volume/FreeSpaceMap.h"
#include "session/QuestionAsker.h"
#include "session/WipeSession.h"
#include "session/WipeSettings.h"
#include "session/WipeView.h"
#include "wipers/Wipers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <unordered_set>

namespace {

// Drops every log line, progress step and note, and never asks to stop, so the wipe in the test
// runs to its end with no window.
class QuietView : public IWipeView {
public:
    void AddLogLine(const std::string&) override {}
    void AppendToLastLogLine(const std::string&) override {}
    void ShowProgress(std::int64_t, std::int64_t, const std::string&) override {}
    void ShowNote(const std::string&) override {}
    void ProcessPendingEvents() override {}
    bool StopWanted() override { return false; }
};

// Answers every I/O and CRC question with abort and leaves the flag untouched, so a wipe that
// meets an error stops rather than waiting, and the Completed check below then fails.
class NoQuestions : public IQuestionAsker {
public:
    TErrorHandlingDecision AskIOError(const ErrorReport&, bool&) override { return ehAbort; }
    TErrorHandlingDecision AskCRCError(const ErrorReport&, bool&) override { return ehAbort; }
};

// A document, not random data: words of a small vocabulary in an order seeded per call.
std::string Document(std::size_t size, unsigned seed) {
    // A newline is one of the words, so the text also breaks into lines.
    static const char* const words[] = {"merger", "confidential", "salary", "board",   "the",
                                        "of",     "quarterly",    "offer",  "payroll", "and",
                                        "draft",  "2026",         "\n",     "client",  "name"};
    // The text depends only on the seed: Document(64 << 10, 7) is the same on every run, so the
    // secret file and the planted copies always match.
    std::mt19937 gen(seed);
    std::string text;
    while (text.size() < size) {
        // Each word is followed by a space, so the loop can overshoot the size by a word and a
        // space; the resize below cuts the text back to exactly size bytes.
        text += words[gen() % std::size(words)];
        text += ' ';
    }
    text.resize(size);
    return text;
}

// The 512-byte pieces of the image, at 512-byte boundaries, that are pieces of the secret
// (cut from its start, one-byte pieces left out): what the audit should find, and more,
// since the image also holds what is not free space.
std::uint64_t ImagePieces(const std::string& image, const std::string& secret) {
    // The same piece size the audit reports as pieceBytes, so the two counts are measured alike.
    constexpr std::size_t P = 512;
    // A set: a piece that occurs twice in the secret is stored once, and count() below yields 0 or
    // 1 for each block.
    std::unordered_set<std::string> pieces;
    // Only whole pieces are cut, and a shorter tail is dropped. The 64 KiB secret gives 65536 /
    // 512 = 128 pieces, the searchedPieces the test expects.
    for (std::size_t at = 0; at + P <= secret.size(); at += P) {
        const std::string piece = secret.substr(at, P);
        // A piece made of one repeated byte has nothing but its first byte, so find_first_not_of
        // finds nothing and the piece is left out; a block of one byte value on the image then
        // never counts as a copy.
        if (piece.find_first_not_of(piece[0]) != std::string::npos) {
            pieces.insert(piece);
        }
    }
    std::ifstream in(image, std::ios::binary);
    std::string piece(P, '\0');
    std::uint64_t found = 0;
    // Reads the image in 512-byte blocks at 512-byte boundaries. A partial block at the end fails
    // the read and ends the loop uncounted, and each block counts at most once.
    while (in.read(piece.data(), P)) {
        found += pieces.count(piece);
    }
    return found;
}

// Returns the first 64 characters of sha256sum's output, the hex digest. If popen fails, nothing
// is read and the result is empty.
std::string Sha256(const std::string& path) {
    std::string out;
    if (FILE* p = ::popen(("sha256sum '" + path + "'").c_str(), "r")) {
        char buf[128];
        while (std::fgets(buf, sizeof buf, p)) {
            out += buf;
        }
        ::pclose(p);
    }
    return out.substr(0, 64);
}

// Resolves the drive letter through the mapped configuration and audits with no progress callback.
// A letter that maps to no volume gives a problem whose refused flag is false, unlike the audit's
// own refusals.
tl::expected<AuditReport, FreeSpaceAudit::Problem> Audit(char letter,
                                                         const std::vector<std::string>& find) {
    const auto volume = ResolveDriveVolume(letter);
    if (!volume) {
        return tl::make_unexpected(FreeSpaceAudit::Problem{false, "no volume"});
    }
    return FreeSpaceAudit::Run(*volume, find, {});
}

// One volume and wipe method to audit: the fill and planting run on a fresh volume of this file
// system and size.
struct AuditCase {
    const char* name;
    const char* fileSystem;
    std::uint64_t sizeMiB;
    // 0 and 2 are passed to CreateStandardMethod; -1 builds the method by hand in the test.
    int method;         // a standard method, or -1: one constant pass of 0xA5
    // Which block class the audit must find in nearly all the free space after the wipe.
    BlockKind leftKind; // what the wipe's last pass leaves
};

class AuditOfAFullFill : public ::testing::TestWithParam<AuditCase> {};

TEST_P(AuditOfAFullFill, FindsTheSecretBeforeTheWipeAndNothingAfter) {
    const AuditCase& c = GetParam();
    LoopVolume::Options options;
    options.fileSystem = c.fileSystem;
    // MiB to bytes: 64 << 20 is 67108864.
    options.sizeBytes = c.sizeMiB << 20;
    // Without discard, freeing the fill files leaves their data on the image, so the copies of the
    // secret are still there to be found.
    options.mountOptions = "nodiscard";
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ScopedConfigDir config;
    // Maps V to the loop volume's mount point, so ResolveDriveVolume('V') in Audit and below finds
    // it.
    config.MapDrive('V', volume->MountPoint());
    // The secret file is kept off the volume, so the file searched for does not itself lie in the
    // space audited.
    ScopedTempDir outside;
    const std::string secret = Document(64 << 10, 7);
    const std::string secretPath = outside.Path() + "/secret.txt";
    std::ofstream(secretPath, std::ios::binary) << secret;

    FillWithSecretAndDelete(*volume, secret);
    PlantInEveryFreeExtent(*volume, secret);
    // The fill and plant helpers report failures through gtest assertions; a fatal one there stops
    // the test here.
    ASSERT_FALSE(HasFatalFailure());
    // Flushes the file system so the raw image read next holds everything written.
    volume->Sync();
    // Counting on the whole raw image gives an upper bound for what the audit can find in the free
    // space.
    const std::uint64_t imagePieces = ImagePieces(volume->ImagePath(), secret);
    ASSERT_GT(imagePieces, 0u);

    // Checksums taken before and after the audit prove that the audit wrote nothing to the image.
    const std::string sumBefore = Sha256(volume->ImagePath());
    const auto before = Audit('V', {secretPath});
    // Any write by the audit is flushed to the image before the second checksum.
    volume->Sync();
    EXPECT_EQ(Sha256(volume->ImagePath()), sumBefore) << "the audit changed the image";
    ASSERT_TRUE(before.has_value()) << before.error().text;
    // One file was searched for, so the report holds exactly one search.
    ASSERT_EQ(before->searches.size(), 1u);
    const AuditReport::Search& found = before->searches[0];
    // Bytes that changed while the audit ran are left out; the shares of each block class below
    // are measured against what remains.
    const std::uint64_t judged = before->bytesRead - before->changedBytes;
    std::cout << "[audit] " << c.name << " before the wipe: free " << before->freeSpaceBytes
              << ", read " << before->bytesRead << ", other " << before->otherBytes << ", zeros "
              << before->zeroBytes << ", pieces found " << found.piecesFound << " in "
              << found.placeCount << " places, image pieces " << imagePieces << std::endl;
    EXPECT_EQ(before->outcome, "completed");
    // With nothing changing meanwhile, the audit reads exactly the free space the map named.
    EXPECT_EQ(before->bytesRead, before->freeSpaceBytes);
    EXPECT_EQ(before->unreadableBytes, 0u);
    EXPECT_EQ(found.pieceBytes, 512u);
    // 128 pieces, as ImagePieces also cuts from the 64 KiB secret.
    EXPECT_EQ(found.searchedPieces, 128u);
    // The copies on the image lie in the free space, and the audit finds them there.
    EXPECT_LE(found.piecesFound, imagePieces);
    // At least 95% of the raw count: almost every copy on the image lies in the free space.
    EXPECT_GE(double(found.piecesFound), 0.95 * double(imagePieces));
    EXPECT_GT(found.placeCount, 0u);
    ASSERT_FALSE(found.places.empty());
    EXPECT_EQ(found.places[0].offset % 512, 0u);
    // Secret text is neither zeros, a single repeated byte nor random data, so nearly all judged
    // bytes count as other.
    EXPECT_GE(double(before->otherBytes), 0.99 * double(judged));
    EXPECT_GT(before->otherExtentCount, 0u);

    std::unique_ptr<TWipeMethod> method;
    if (c.method >= 0) {
        method = CreateStandardMethod(static_cast<std::uint8_t>(c.method));
    } else {
        // One pass writing 0xA5, the value the OneByte case checks for among the repeated bytes
        // after the wipe.
        method = std::make_unique<TWipeMethod>();
        method->Name = "One constant pass";
        method->AddPass()->SetConstant(0xA5);
    }
    WipeSettings settings;
    // The settings hold a raw pointer, so the method must outlive session.Run.
    settings.method = method.get();
    QuietView view;
    NoQuestions asker;
    WipeSession session(view, asker);
    const auto target = ResolveDriveVolume('V');
    ASSERT_TRUE(target.has_value());
    // FirstFailure is printed only when the wipe does not complete.
    ASSERT_EQ(session.Run(*target, settings), WipeOutcome::Completed) << session.FirstFailure();

    const auto after = Audit('V', {secretPath});
    ASSERT_TRUE(after.has_value()) << after.error().text;
    // As before the wipe, the bytes judged are those read minus those changed meanwhile.
    const std::uint64_t left = after->bytesRead - after->changedBytes;
    std::cout << "[audit] " << c.name << " after the wipe: read " << after->bytesRead << ", zeros "
              << after->zeroBytes << ", one byte " << after->oneByteBytes << ", random "
              << after->randomBytes << ", other " << after->otherBytes << " in "
              << after->otherExtentCount << " extents, pieces found "
              << after->searches[0].piecesFound << std::endl;
    // The fill files are deleted again: their blocks are free space once more.
    EXPECT_GE(double(after->bytesRead), 0.95 * double(before->freeSpaceBytes));
    // None of the secret's pieces survives the wipe anywhere in the free space.
    EXPECT_EQ(after->searches[0].piecesFound, 0u);
    EXPECT_EQ(after->searches[0].placeCount, 0u);
    // The blocks the deleted fill files held for their own bookkeeping are free again
    // and hold that bookkeeping: a few blocks of "anything else", nothing of the secret.
    const double share = 0.99 * double(left);
    switch (c.leftKind) {
    case BlockKind::Zeros:
        EXPECT_GE(double(after->zeroBytes), share);
        break;
    case BlockKind::OneByte:
        EXPECT_GE(double(after->oneByteBytes), share);
        // repeatedBytes names the one-byte values found; the first must be the constant pass's
        // 0xA5.
        ASSERT_FALSE(after->repeatedBytes.empty());
        EXPECT_EQ(after->repeatedBytes[0].value, 0xA5u);
        break;
    // Only the Random cases reach this branch.
    default:
        EXPECT_GE(double(after->randomBytes), share);
        break;
    }
}

// Each case becomes its own test, named by the case's name; the xfs cases use a 300 MiB volume
// where ext4 uses 64.
INSTANTIATE_TEST_SUITE_P(
    FileSystems, AuditOfAFullFill,
    ::testing::Values(AuditCase{"ext4_zeros", "ext4", 64, 0, BlockKind::Zeros},
                      AuditCase{"ext4_constant", "ext4", 64, -1, BlockKind::OneByte},
                      AuditCase{"ext4_random", "ext4", 64, 2, BlockKind::Random},
                      AuditCase{"xfs_zeros", "xfs", 300, 0, BlockKind::Zeros},
                      AuditCase{"xfs_constant", "xfs", 300, -1, BlockKind::OneByte},
                      AuditCase{"xfs_random", "xfs", 300, 2, BlockKind::Random}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

// Changed yields the parts of the before extents absent from after. In "grown into a neighbour",
// before holds [0,100) and [200,300) and after holds [50,250), so [0,50) and [250,300) changed;
// space freed only later, as [300,310), is no change.
TEST(FreeSpaceAudit, ChangedIsWhatWasFreeAndIsNoLonger) {
    using E = std::vector<DeviceExtent>;
    struct Case {
        const char* name;
        E before, after, changed;
    };
    const Case cases[] = {
        {"nothing changed", {{0, 100}, {200, 50}}, {{0, 100}, {200, 50}}, {}},
        {"an extent taken whole", {{0, 100}, {200, 50}}, {{200, 50}}, {{0, 100}}},
        {"the middle taken", {{0, 100}}, {{0, 10}, {90, 10}}, {{10, 80}}},
        {"freed meanwhile is no change", {{0, 100}}, {{0, 100}, {300, 10}}, {}},
        {"grown into a neighbour", {{0, 100}, {200, 100}}, {{50, 200}}, {{0, 50}, {250, 50}}},
        {"all taken", {{0, 100}, {200, 100}}, {}, {{0, 100}, {200, 100}}},
    };
    for (const Case& c : cases) {
        const E got = FreeSpaceAudit::Changed(c.before, c.after);
        // Sizes are compared first, so the loop never indexes past the expected list.
        ASSERT_EQ(got.size(), c.changed.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].offset, c.changed[i].offset) << c.name;
            EXPECT_EQ(got[i].length, c.changed[i].length) << c.name;
        }
    }
}

TEST(FreeSpaceAudit, BlocksTakenIntoUseMeanwhileAreNamedAndNoFinding) {
    LoopVolume::Options options;
    options.mountOptions = "nodiscard";
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ScopedConfigDir config;
    config.MapDrive('V', volume->MountPoint());
    ScopedTempDir outside;
    // A 16 KiB secret; 256 copies of it below make 4 MiB.
    const std::string secret = Document(16 << 10, 9);
    const std::string secretPath = outside.Path() + "/secret.txt";
    std::ofstream(secretPath, std::ios::binary) << secret;
    FillWithSecretAndDelete(*volume, secret);

    // A program writes a new file of the secret while the audit reads: after the first
    // chunk, once, 4 MiB, flushed so that its blocks are allocated.
    const auto target = ResolveDriveVolume('V');
    ASSERT_TRUE(target.has_value());
    bool written = false;
    // The callback ignores both counts and always returns true; the file is written from inside it
    // so the allocation falls while the audit is reading.
    const auto report =
        FreeSpaceAudit::Run(*target, {secretPath}, [&](std::uint64_t, std::uint64_t) {
            // The flag limits the write to the first call.
            if (!written) {
                written = true;
                std::ofstream out(volume->MountPoint() + "/new.dat", std::ios::binary);
                for (int i = 0; i < 256; ++i) {
                    out << secret;
                }
                out.close();
                volume->Sync();
            }
            return true;
        });
    ASSERT_TRUE(report.has_value()) << report.error().text;
    std::cout << "[audit] changed during the audit: " << report->changedBytes << std::endl;
    // At least the 4 MiB of the new file was free when the audit began and taken during it.
    EXPECT_GE(report->changedBytes, 4u << 20);
    // What was read as the old free space still counts; only the changed blocks are taken out.
    EXPECT_EQ(report->zeroBytes + report->oneByteBytes + report->randomBytes + report->otherBytes +
                  report->changedBytes,
              report->bytesRead);
    // The summary tells the reader that part of the free space changed during the audit.
    EXPECT_NE(report->Summary().find("changed during the audit"), std::string::npos);
}

TEST(FreeSpaceAudit, AReadOnlyVolumeIsAuditedAndSaysNothingCouldChange) {
    LoopVolume::Options options;
    options.mountOptions = "nodiscard";
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ScopedConfigDir config;
    config.MapDrive('V', volume->MountPoint());
    // Remounting needs the rights the loop volume already needed; system returns 0 on success.
    ASSERT_EQ(std::system(("mount -o remount,ro '" + volume->MountPoint() + "'").c_str()), 0);
    const std::string sum = Sha256(volume->ImagePath());
    // Nothing is searched for: the audit only reads and classifies the free space.
    const auto report = Audit('V', {});
    ASSERT_TRUE(report.has_value()) << report.error().text;
    EXPECT_TRUE(report->volume.readOnly);
    // Nothing can take blocks on a volume mounted read-only, so no bytes change.
    EXPECT_EQ(report->changedBytes, 0u);
    EXPECT_GT(report->bytesRead, 0u);
    EXPECT_NE(report->Summary().find("mounted read-only"), std::string::npos);
    EXPECT_EQ(Sha256(volume->ImagePath()), sum);
    // Restores read-write before the volume goes out of scope; the result is not checked.
    std::system(("mount -o remount,rw '" + volume->MountPoint() + "'").c_str());
}

// Each volume here is refused with a reason that names why no free-space map exists.
TEST(FreeSpaceAudit, WithoutAMapItRefusesAndReadsNothing) {
    struct Case {
        const char* name;
        LoopVolume::Options options;
        const char* says;
    };
    // btrfs is made 128 MiB; vfat keeps the default size.
    LoopVolume::Options btrfs;
    btrfs.fileSystem = "btrfs";
    btrfs.sizeBytes = 128ull << 20;
    LoopVolume::Options fat;
    fat.fileSystem = "vfat";
    const Case cases[] = {
        {"btrfs", btrfs, "btrfs keeps no map of its free blocks"},
        {"vfat through FUSE", fat, "is mounted through FUSE"},
    };
    for (const Case& c : cases) {
        // Adds the case's name to every failure reported within this loop pass.
        SCOPED_TRACE(c.name);
        MAKE_LOOP_VOLUME_OR_SKIP(volume, c.options);
        ScopedConfigDir config;
        config.MapDrive('V', volume->MountPoint());
        const auto report = Audit('V', {});
        ASSERT_FALSE(report.has_value());
        // refused is true: the audit itself declined, unlike the "no volume" problem from Audit.
        EXPECT_TRUE(report.error().refused);
        EXPECT_NE(report.error().text.find(c.says), std::string::npos) << report.error().text;
    }
}

// Each file is checked before any device is opened, so a file that cannot be searched for is
// refused with its own reason.
TEST(FreeSpaceAudit, AFileThatCannotBeSearchedForRefusesBeforeTheDevice) {
    ScopedTempDir dir;
    const std::string oneByte = dir.Path() + "/zeros.bin";
    // 8192 zero bytes: every 512-byte piece is one repeated byte, so every piece is left out and
    // none remains.
    std::ofstream(oneByte, std::ios::binary) << std::string(8192, '\0');
    const std::string tiny = dir.Path() + "/tiny.txt";
    // Shorter than 512 bytes, so not even one piece can be cut.
    std::ofstream(tiny, std::ios::binary) << "too short to cut into a piece";
    struct Case {
        std::string path;
        const char* says;
    };
    const Case cases[] = {
        {dir.Path() + "/missing", "No such file"}, {dir.Path(), "not a regular file"},
        {"/dev/zero", "not a regular file"},       {oneByte, "no piece of 512 bytes"},
        {tiny, "no piece of 512 bytes"},
    };
    // No volume is needed: the files are read first.
    VolumeIdentity nowhere;
    nowhere.letter = 'V';
    nowhere.mountPoint = "/nonexistent-mount";
    for (const Case& c : cases) {
        const auto report = FreeSpaceAudit::Run(nowhere, {c.path}, {});
        ASSERT_FALSE(report.has_value()) << c.path;
        EXPECT_TRUE(report.error().refused);
        EXPECT_NE(report.error().text.find(c.says), std::string::npos) << report.error().text;
    }
}

TEST(FreeSpaceAudit, ADiskThatFailsReadsCostsOnlyItsBadBlocksAndNamesThem) {
    LoopVolume::Options options;
    options.sizeBytes = 24ull << 20;
    options.failingDisk = true;
    options.mountOptions = "nodiscard";
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ScopedConfigDir config;
    config.MapDrive('V', volume->MountPoint());
    // A clean audit gives the byte count the failing one must also reach.
    const auto clean = Audit('V', {});
    ASSERT_TRUE(clean.has_value()) << clean.error().text;

    // 64 KiB of bad sectors in the middle of a large free extent.
    std::uint64_t badAt = 0;
    {
        // The free-space map is read through a descriptor for the mount point directory; UniqueFd
        // closes it at the end of the block.
        UniqueFd root(::open(volume->MountPoint().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const auto map = FreeSpaceMap::Read(root.Get());
        ASSERT_TRUE(map.has_value());
        for (const DeviceExtent& e : *map) {
            // Takes the first free extent of at least 1 MiB. Half of it is at least 512 KiB, so
            // the 64 KiB range from its middle stays inside it.
            if (e.length >= (1u << 20)) {
                // The middle is rounded down to a 4096 multiple: offset 1048576 and length 1050000
                // give 1573576, rounded to 1572864.
                badAt = (e.offset + e.length / 2) & ~std::uint64_t(0xFFF);
                break;
            }
        }
    }
    // Zero means no free extent was large enough.
    ASSERT_GT(badAt, 0u);
    ASSERT_TRUE(volume->FailRange("read", badAt, 64 << 10)) << volume->LastError();
    const auto report = Audit('V', {});
    // Reads are restored before any ASSERT can end the test, so a failure does not leave the disk
    // failing.
    volume->FailRange("none");
    ASSERT_TRUE(report.has_value()) << report.error().text;
    EXPECT_EQ(report->outcome, "completed");
    // Unreadable blocks still count as read: the total matches the clean audit.
    EXPECT_EQ(report->bytesRead, clean->bytesRead);
    // Exactly the 64 KiB that failed is lost, in one range that starts at badAt, not a whole
    // surrounding chunk.
    EXPECT_EQ(report->unreadableBytes, 64u << 10);
    ASSERT_EQ(report->unreadable.size(), 1u);
    EXPECT_EQ(report->unreadable[0].offset, badAt);
    EXPECT_EQ(report->unreadable[0].bytes, 64u << 10);
    EXPECT_NE(report->unreadable[0].why.find("Input/output error"), std::string::npos)
        << report->unreadable[0].why;
    // Every byte read falls in exactly one class: a block class, unreadable or changed meanwhile.
    EXPECT_EQ(report->zeroBytes + report->oneByteBytes + report->randomBytes + report->otherBytes +
                  report->unreadableBytes + report->changedBytes,
              report->bytesRead);
    EXPECT_NE(report->Summary().find("unreadable: "), std::string::npos);
}
