#include "engine/AuditScanner.h"

#include <algorithm>
#include <system_error>

namespace {

constexpr std::size_t PiecesPerUnit = BlockClassifier::UnitBytes / PieceFinder::PieceBytes;
static_assert(BlockClassifier::UnitBytes % PieceFinder::PieceBytes == 0,
              "a unit holds whole pieces, so each piece is looked at with its unit");

} // namespace

AuditScanner::AuditScanner(BlockClassifier& classifier, PieceFinder& finder, unsigned threads)
    : classifier_(classifier), finder_(finder) {
    if (threads == 0) {
        threads = std::clamp(std::thread::hardware_concurrency(), 1u, MaxThreads);
    }
    for (unsigned i = 1; i < threads; ++i) {
        try {
            workers_.emplace_back(&AuditScanner::Work, this);
        } catch (const std::system_error&) {
            break; // no further thread to be had: those there are do it all
        }
    }
}

AuditScanner::~AuditScanner() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    work_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

bool AuditScanner::Take(std::size_t& first, std::size_t& last) {
    if (data_ == nullptr || next_ >= units_) {
        return false;
    }
    first = next_;
    last = std::min(units_, next_ + BatchUnits);
    next_ = last;
    return true;
}

// A worker only touches a chunk between taking a batch of it and counting that batch done,
// and Scan returns only once every batch is counted: no worker can see a chunk's memory
// after its owner has reused it.
void AuditScanner::Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        std::size_t first = 0;
        std::size_t last = 0;
        work_.wait(lock, [&] { return quit_ || Take(first, last); });
        if (quit_ && last == first) {
            return;
        }
        lock.unlock();
        ScanUnits(first, last);
        lock.lock();
        done_ += last - first;
        if (done_ == units_) {
            finished_.notify_one();
        }
    }
}

void AuditScanner::ScanUnits(std::size_t first, std::size_t last) {
    const bool searching = finder_.Searching();
    for (std::size_t u = first; u < last; ++u) {
        const std::size_t at = u * BlockClassifier::UnitBytes;
        const std::size_t n = std::min(BlockClassifier::UnitBytes, length_ - at);
        const BlockKind kind = BlockClassifier::Classify(data_ + at, n, values_[u]);
        kinds_[u] = kind;
        if (!searching) {
            continue;
        }
        // The unit is still in the cache: its pieces are looked up now. A unit of one byte
        // repeated holds only pieces that are never searched for.
        const bool constant = kind == BlockKind::Zeros || kind == BlockKind::OneByte;
        std::uint64_t* found = found_.data() + u * PiecesPerUnit;
        for (std::size_t p = 0; p < PiecesPerUnit; ++p) {
            const std::size_t piece = at + p * PieceFinder::PieceBytes;
            found[p] = !constant && piece + PieceFinder::PieceBytes <= length_
                           ? finder_.Lookup(data_ + piece)
                           : 0;
        }
    }
}

void AuditScanner::Scan(std::uint64_t offset, const unsigned char* data, std::size_t length) {
    const std::size_t units =
        (length + BlockClassifier::UnitBytes - 1) / BlockClassifier::UnitBytes;
    if (kinds_.size() < units) {
        kinds_.resize(units);
        values_.resize(units);
        found_.resize(units * PiecesPerUnit);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        data_ = data;
        length_ = length;
        units_ = units;
        next_ = 0;
        done_ = 0;
    }
    // Worth waking the workers only when there is more than one batch to share.
    if (units > BatchUnits) {
        work_.notify_all();
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        std::size_t first = 0;
        std::size_t last = 0;
        while (Take(first, last)) {
            lock.unlock();
            ScanUnits(first, last);
            lock.lock();
            done_ += last - first;
        }
        finished_.wait(lock, [&] { return done_ == units_; });
        data_ = nullptr;
    }

    const bool searching = finder_.Searching();
    for (std::size_t u = 0; u < units; ++u) {
        const std::size_t at = u * BlockClassifier::UnitBytes;
        const std::size_t n = std::min(BlockClassifier::UnitBytes, length - at);
        classifier_.Append(offset + at, n, kinds_[u], values_[u]);
        if (!searching) {
            continue;
        }
        const std::uint64_t* found = found_.data() + u * PiecesPerUnit;
        for (std::size_t p = 0; p < PiecesPerUnit; ++p) {
            if (found[p] != 0) {
                finder_.Note(offset + at + p * PieceFinder::PieceBytes, found[p]);
            }
        }
    }
}
