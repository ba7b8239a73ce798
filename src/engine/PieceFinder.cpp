#include "engine/PieceFinder.h"

#include <cstring>

namespace {

bool OneByte(const unsigned char* piece) {
    return std::memcmp(piece, piece + 1, PieceFinder::PieceBytes - 1) == 0;
}

} // namespace

std::uint64_t PieceFinder::Hash(const unsigned char* piece) {
    Hasher hasher;
    for (std::size_t i = 0; i < PieceBytes; i += 32) {
        std::uint64_t words[4];
        std::memcpy(words, piece + i, sizeof words);
        hasher.Add(words);
    }
    return hasher.Finish();
}

int PieceFinder::AddFile() {
    facts_.emplace_back();
    matches_.emplace_back();
    return Files() - 1;
}

void PieceFinder::AddFileData(int file, const unsigned char* data, std::size_t length) {
    FileFacts& facts = facts_[static_cast<std::size_t>(file)];
    const std::uint64_t bit = std::uint64_t(1) << file;
    for (std::size_t at = 0; at + PieceBytes <= length; at += PieceBytes) {
        ++facts.pieces;
        if (OneByte(data + at)) {
            ++facts.oneBytePieces;
            continue;
        }
        std::uint64_t& files = Insert(Hash(data + at));
        if (!(files & bit)) {
            files |= bit;
            ++facts.searchedPieces;
        }
    }
}

void PieceFinder::Grow() {
    std::vector<Slot> old = std::move(slots_);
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
    if ((used_ + 1) * 2 > slots_.size()) {
        Grow();
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash & mask;
    while (slots_[at].files != 0 && slots_[at].hash != hash) {
        at = (at + 1) & mask;
    }
    if (slots_[at].files == 0) {
        slots_[at].hash = hash;
        ++used_;
    }
    return slots_[at].files;
}

std::uint64_t PieceFinder::Lookup(const unsigned char* piece, std::uint64_t hash) const {
    if (used_ == 0) {
        return 0;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask; slots_[at].files != 0; at = (at + 1) & mask) {
        if (slots_[at].hash == hash) {
            // A one-byte piece is never looked for; its hash can only match by chance.
            return OneByte(piece) ? 0 : slots_[at].files;
        }
    }
    return 0;
}

void PieceFinder::Note(std::uint64_t offset, std::uint64_t files) {
    for (; files != 0; files &= files - 1) {
        const int file = __builtin_ctzll(files);
        std::vector<PieceMatch>& matches = matches_[static_cast<std::size_t>(file)];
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
        if (const std::uint64_t files = Lookup(data + at, Hash(data + at))) {
            Note(offset + at, files);
        }
    }
}
