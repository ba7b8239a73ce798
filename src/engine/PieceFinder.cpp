/*
 * Hashes each piece of the files given to it into an open-addressed table that maps a piece's hash
 * to a 64-bit set of the files holding it, then checks device data piece by piece against that
 * table. AddFile and AddFileData fill the table through Insert, which grows it by doubling.
 * Search, or Lookup and Note when the work is split, only read the table afterwards. A file's bit
 * is one shifted left by its index, so indexes above 63 have no bit.
 */
#include "engine/PieceFinder.h"

#include <cstring>

namespace {

constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t P2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t P3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t P4 = 0x85EBCA77C2B2AE63ull;

// r must be 1..63, because a shift by 64 is undefined; every call here passes a constant in that
// range.
std::uint64_t Rotl(std::uint64_t x, int r) {
    return (x << r) | (x >> (64 - r));
}

std::uint64_t Round(std::uint64_t acc, std::uint64_t input) {
    return Rotl(acc + input * P2, 31) * P1;
}

std::uint64_t Merge(std::uint64_t acc, std::uint64_t lane) {
    return (acc ^ Round(0, lane)) * P1 + P4;
}

// The piece equals itself moved by one byte only if each byte equals the next, which means all 512
// bytes are the same.
bool OneByte(const unsigned char* piece) {
    return std::memcmp(piece, piece + 1, PieceFinder::PieceBytes - 1) == 0;
}

} // namespace

// Four independent lanes over the piece's 64 words, mixed at the end: a well-spread 64-bit
// value, computed at memory speed. Two different pieces share it about once in 2^64.
std::uint64_t PieceFinder::Hash(const unsigned char* piece) {
    std::uint64_t lane[4] = {P1 + P2, P2, 0, 0 - P1};
    // Each round of 32 bytes gives each lane one 8-byte word, so each lane takes 16 words; memcpy
    // reads them in the host's byte order without an aligned load.
    for (std::size_t i = 0; i < PieceBytes; i += 32) {
        for (int l = 0; l < 4; ++l) {
            std::uint64_t w;
            std::memcpy(&w, piece + i + 8 * l, 8);
            lane[l] = Round(lane[l], w);
        }
    }
    std::uint64_t h = Rotl(lane[0], 1) + Rotl(lane[1], 7) + Rotl(lane[2], 12) + Rotl(lane[3], 18);
    for (const std::uint64_t l : lane) {
        h = Merge(h, l);
    }
    // The last shifts and multiplies carry high bits into low ones, which matters because the
    // table picks slots from the low bits (hash & mask).
    h += PieceBytes;
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
}

int PieceFinder::AddFile() {
    facts_.emplace_back();
    matches_.emplace_back();
    return Files() - 1;
}

void PieceFinder::AddFileData(int file, const unsigned char* data, std::size_t length) {
    FileFacts& facts = facts_[static_cast<std::size_t>(file)];
    const std::uint64_t bit = std::uint64_t(1) << file;
    // Only whole pieces are hashed: for a length of 1300, pieces start at 0 and 512, and the last
    // 276 bytes are skipped.
    for (std::size_t at = 0; at + PieceBytes <= length; at += PieceBytes) {
        ++facts.pieces;
        if (OneByte(data + at)) {
            ++facts.oneBytePieces;
            continue;
        }
        std::uint64_t& files = Insert(Hash(data + at));
        // A piece repeated in the same file is counted once in searchedPieces; a piece shared with
        // another file only gains that file's bit.
        if (!(files & bit)) {
            files |= bit;
            ++facts.searchedPieces;
        }
    }
}

void PieceFinder::Grow() {
    std::vector<Slot> old = std::move(slots_);
    // Sizes stay powers of two, starting at 1024, so hash & mask picks a slot. The old entries
    // already have distinct hashes, so reinsertion only looks for the next empty slot.
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.files != 0) {
            std::size_t at = slot.hash & mask;
            while (slots_[at].files != 0) {
                at = (at + 1) & mask;
            }
            slots_[at] = slot;
        }
    }
}

// The slot of hash, taken if it was empty; its files are then 0 and the caller sets them.
std::uint64_t& PieceFinder::Insert(std::uint64_t hash) {
    // This keeps the table at most half full: with 1024 slots, a 513th insert grows it first. An
    // empty table (size 0) grows to 1024 on the first insert.
    if ((used_ + 1) * 2 > slots_.size()) {
        Grow();
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash & mask;
    while (slots_[at].files != 0 && slots_[at].hash != hash) {
        at = (at + 1) & mask;
    }
    // A new slot has files 0. The caller must set a bit, or the slot reads as empty while used_
    // still counts it.
    if (slots_[at].files == 0) {
        slots_[at].hash = hash;
        ++used_;
    }
    return slots_[at].files;
}

std::uint64_t PieceFinder::Lookup(const unsigned char* piece) const {
    // Until something is inserted, slots_ may be empty, and its mask would wrap around.
    if (used_ == 0) {
        return 0;
    }
    const std::uint64_t hash = Hash(piece);
    const std::size_t mask = slots_.size() - 1;
    // The probe ends because at least half the slots are always empty.
    for (std::size_t at = hash & mask; slots_[at].files != 0; at = (at + 1) & mask) {
        if (slots_[at].hash == hash) {
            // A one-byte piece is never looked for; its hash can only match by chance.
            return OneByte(piece) ? 0 : slots_[at].files;
        }
    }
    return 0;
}

void PieceFinder::Note(std::uint64_t offset, std::uint64_t files) {
    // files & (files - 1) clears the lowest set bit, so 0b1010 notes file 1 and then file 3.
    for (; files != 0; files &= files - 1) {
        const int file = __builtin_ctzll(files);
        std::vector<PieceMatch>& matches = matches_[static_cast<std::size_t>(file)];
        // This joins a piece only when the last match ends exactly at its offset, which relies on
        // offsets arriving in increasing order.
        if (!matches.empty() && matches.back().offset + matches.back().length == offset) {
            matches.back().length += PieceBytes;
        } else {
            matches.push_back({offset, PieceBytes});
        }
    }
}

void PieceFinder::Search(std::uint64_t offset, const unsigned char* data, std::size_t length) {
    if (used_ == 0) {
        return;
    }
    for (std::size_t at = 0; at + PieceBytes <= length; at += PieceBytes) {
        if (const std::uint64_t files = Lookup(data + at)) {
            Note(offset + at, files);
        }
    }
}
