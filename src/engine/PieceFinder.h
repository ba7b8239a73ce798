// Finds the pieces of files the user still has (a copy of a document that was deleted) in
// data read from a device: each file is cut into aligned pieces of PieceBytes from its
// start, and every aligned piece of the data is looked up among them. Only a 64-bit hash of
// each piece is kept, never the piece, so nothing of the files' contents stays in memory
// after they were read. Pieces that are one byte repeated are left out: they would be found
// in every wiped or empty block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct PieceMatch {
    std::uint64_t offset = 0; // bytes from the start of the device
    std::uint64_t length = 0; // whole pieces, found one after the other
};

class PieceFinder {
public:
    static constexpr std::size_t PieceBytes = 512;
    // A piece found belongs to some of the files: one bit each, so at most this many.
    static constexpr int MaxFiles = 64;

    struct FileFacts {
        std::uint64_t pieces = 0;         // whole pieces in the file
        std::uint64_t oneBytePieces = 0;  // left out
        std::uint64_t searchedPieces = 0; // distinct pieces looked for
    };

    // Starts the next file; its index (0, 1, ...). Precondition: fewer than MaxFiles.
    int AddFile();
    // The file's contents in order: every call but its last a multiple of PieceBytes long;
    // a last piece shorter than PieceBytes is left out.
    void AddFileData(int file, const unsigned char* data, std::size_t length);
    const FileFacts& Facts(int file) const { return facts_[static_cast<std::size_t>(file)]; }
    int Files() const { return static_cast<int>(facts_.size()); }

    // Whether any piece is searched for at all.
    bool Searching() const { return used_ > 0; }

    // Looks up every whole piece of the data read at offset (a multiple of PieceBytes) and
    // notes the pieces found, per file, in device order; calls come in increasing offsets.
    void Search(std::uint64_t offset, const unsigned char* data, std::size_t length);

    // The two halves of Search, so that several threads can look pieces up at once: Lookup
    // only reads (safe from any thread once the files are added) and says which files
    // hold the piece (a bit each; 0 for none); Note records a piece found at offset, called
    // in increasing offsets from one thread.
    std::uint64_t Lookup(const unsigned char* piece) const;
    void Note(std::uint64_t offset, std::uint64_t files);
    // Where a file's pieces were found: neighbouring pieces joined into one place.
    const std::vector<PieceMatch>& Matches(int file) const {
        return matches_[static_cast<std::size_t>(file)];
    }

    static std::uint64_t Hash(const unsigned char* piece);

private:
    // One slot of an open-addressed table keyed by the piece's hash; files == 0: empty.
    struct Slot {
        std::uint64_t hash = 0;
        std::uint64_t files = 0;
    };
    std::uint64_t& Insert(std::uint64_t hash);
    void Grow();

    // Filled while the files are added, then only read: a flat table, at most half full,
    // so a lookup is a hash, a probe or two in one array, and no allocation.
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
    std::vector<FileFacts> facts_;
    std::vector<std::vector<PieceMatch>> matches_;
};
