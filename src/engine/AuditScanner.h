// The audit's look at the chunks read from a device: every unit classified and, when files
// are searched for, every piece of it looked up, with the units of a chunk shared between
// this thread and a few workers started once (one per further core), so that looking at
// the data keeps up with reading it. The results reach the classifier and the finder in
// device order, as if one thread had done it all.
#pragma once

#include "engine/BlockClassifier.h"
#include "engine/PieceFinder.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class AuditScanner {
public:
    // Threads that look at a chunk at most, this one included.
    static constexpr unsigned MaxThreads = 4;
    // Units a thread takes at a time: enough to make the hand-over cheap, few enough that a
    // thread the machine leaves waiting holds up little of a chunk.
    static constexpr std::size_t BatchUnits = 16;

    // threads: how many look at a chunk, this one included (0: one per core, at most
    // MaxThreads). The classifier and the finder (its files all added) outlive the scanner.
    AuditScanner(BlockClassifier& classifier, PieceFinder& finder, unsigned threads = 0);
    ~AuditScanner();
    AuditScanner(const AuditScanner&) = delete;
    AuditScanner& operator=(const AuditScanner&) = delete;

    // Classifies and searches the bytes read at offset (a multiple of the piece size);
    // offsets increase from call to call. Returns when every unit is done and handed on.
    void Scan(std::uint64_t offset, const unsigned char* data, std::size_t length);

    // Threads that look at a chunk, this one included.
    unsigned Threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

private:
    void Work();
    void ScanUnits(std::size_t first, std::size_t last);
    // Takes the next batch of the chunk in progress; false when none is left. lock held.
    bool Take(std::size_t& first, std::size_t& last);

    BlockClassifier& classifier_;
    PieceFinder& finder_;
    std::vector<std::thread> workers_;

    // The results of the chunk in progress: per unit its kind and byte, per piece the files
    // found there. Grown once to the largest chunk, then reused.
    std::vector<BlockKind> kinds_;
    std::vector<std::uint8_t> values_;
    std::vector<std::uint64_t> found_;

    // The chunk in progress, guarded by mutex_. data_ is null between chunks.
    std::mutex mutex_;
    std::condition_variable work_;     // a chunk to share, or the end
    std::condition_variable finished_; // every unit of the chunk done
    const unsigned char* data_ = nullptr;
    std::size_t length_ = 0;
    std::size_t units_ = 0;
    std::size_t next_ = 0; // the first unit no thread has taken
    std::size_t done_ = 0; // units done
    bool quit_ = false;
};
