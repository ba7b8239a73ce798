// Throughput of the per-byte work of a wipe (fills and checksums) and of an audit (the
// verdict on every unit, the piece hashes and look-ups) on one pass buffer of the default
// block size, next to memset as the ceiling the engine could hope for. After
// the usual table a summary gives every result as a multiple of memset from the same run.
#include "engine/BlockClassifier.h"
#include "engine/CRC32.h"
#include "engine/EraseTools.h"
#include "engine/PieceFinder.h"
#include "engine/RandomLanes.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int BlockSize = 256 * 1024; // the default write buffer

// A pass buffer aligned as the engine's are (for direct I/O), freed at scope end.
class Block {
public:
    Block() : data_(static_cast<std::uint8_t*>(std::aligned_alloc(4096, BlockSize))) {
        std::memset(data_, 0x5A, BlockSize);
    }
    ~Block() { std::free(data_); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    std::uint8_t* data() const { return data_; }

private:
    std::uint8_t* data_;
};

void Finish(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * BlockSize);
}

void Memset(benchmark::State& state) {
    Block block;
    for (auto _ : state) {
        std::memset(block.data(), 0x55, BlockSize);
        benchmark::ClobberMemory();
    }
    Finish(state);
}

// memset over 4 MiB, more than a core's L2 cache holds: the cost once data leaves the
// cache, for comparison with the in-cache block above.
void MemsetBeyondCache(benchmark::State& state) {
    const std::size_t size = 4u << 20;
    auto* data = static_cast<std::uint8_t*>(std::aligned_alloc(4096, size));
    for (auto _ : state) {
        std::memset(data, 0x55, size);
        benchmark::ClobberMemory();
    }
    std::free(data);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void CRCUpdateWide(benchmark::State& state) {
    Block block;
    RandomSeed = 1;
    RandomFill(block.data(), BlockSize, 0, 255);
    std::uint64_t crc;
    CRCInit(crc);
    for (auto _ : state) {
        CRCUpdate(block.data(), BlockSize, crc);
        benchmark::DoNotOptimize(crc);
    }
    Finish(state);
}

void CRCUpdateTable(benchmark::State& state) {
    Block block;
    RandomSeed = 1;
    RandomFill(block.data(), BlockSize, 0, 255);
    std::uint64_t crc;
    CRCInit(crc);
    for (auto _ : state) {
        CRCUpdateBytewise(block.data(), BlockSize, crc);
        benchmark::DoNotOptimize(crc);
    }
    Finish(state);
}

template <void (*Fill)(void*, int, std::uint8_t, std::uint8_t), std::uint8_t Low, std::uint8_t High>
void RandomFillBench(benchmark::State& state) {
    Block block;
    RandomSeed = 1;
    for (auto _ : state) {
        Fill(block.data(), BlockSize, Low, High);
        benchmark::ClobberMemory();
    }
    Finish(state);
}

// RandomFill 0..255 with one kernel forced; registered only for kernels the CPU has.
void RandomFillKernel(benchmark::State& state, TRandomFillKernel kernel) {
    SelectRandomFillKernel(kernel);
    Block block;
    RandomSeed = 1;
    for (auto _ : state) {
        RandomFill(block.data(), BlockSize, 0, 255);
        benchmark::ClobberMemory();
    }
    SelectRandomFillKernel(TRandomFillKernel::Auto);
    Finish(state);
}

void PatternFillBench(benchmark::State& state) {
    Block block;
    for (auto _ : state) {
        PatternFill(block.data(), BlockSize, "\x92\x49\x24");
        benchmark::ClobberMemory();
    }
    Finish(state);
}

// What the audit reads most: a random pass (or encrypted data), old text, and zeros.
enum class Content { Random, Text, Zeros };

void FillContent(std::uint8_t* data, std::size_t length, Content content) {
    if (content == Content::Random) {
        RandomFill(data, static_cast<int>(length), 0x00, 0xFF);
    } else if (content == Content::Text) {
        const std::string line = "Minutes of the meeting of 14 March: the budget for the year "
                                 "ahead, item 7, was agreed without changes.\n";
        for (std::size_t i = 0; i < length; ++i) {
            data[i] = static_cast<std::uint8_t>(line[i % line.size()]);
        }
    } else {
        std::memset(data, 0, length);
    }
}

// The audit's look at every 4 KiB unit of a block, on one thread.
void ClassifyBench(benchmark::State& state, Content content) {
    Block block;
    FillContent(block.data(), BlockSize, content);
    for (auto _ : state) {
        for (std::size_t at = 0; at < BlockSize; at += BlockClassifier::UnitBytes) {
            std::uint8_t value = 0;
            benchmark::DoNotOptimize(
                BlockClassifier::Classify(block.data() + at, BlockClassifier::UnitBytes, value));
        }
    }
    Finish(state);
}

// --find on one thread: the kind of every unit, then the hash of each of its pieces while
// the unit is in the cache (what the audit does per unit).
void ClassifyAndHashBench(benchmark::State& state, Content content) {
    Block block;
    FillContent(block.data(), BlockSize, content);
    for (auto _ : state) {
        for (std::size_t at = 0; at < BlockSize; at += BlockClassifier::UnitBytes) {
            std::uint8_t value = 0;
            const unsigned char* unit = block.data() + at;
            benchmark::DoNotOptimize(
                BlockClassifier::Classify(unit, BlockClassifier::UnitBytes, value));
            for (std::size_t p = 0; p < BlockClassifier::UnitBytes; p += PieceFinder::PieceBytes) {
                benchmark::DoNotOptimize(PieceFinder::Hash(unit + p));
            }
        }
    }
    Finish(state);
}

// --find: every 512-byte piece of a block looked up among the pieces of a 1 MiB file.
void PieceSearchBench(benchmark::State& state) {
    Block block;
    FillContent(block.data(), BlockSize, Content::Random);
    std::vector<std::uint8_t> file(1 << 20);
    FillContent(file.data(), file.size(), Content::Random);
    PieceFinder finder;
    finder.AddFileData(finder.AddFile(), file.data(), file.size());
    for (auto _ : state) {
        finder.Search(0, block.data(), BlockSize);
        benchmark::ClobberMemory();
    }
    Finish(state);
}

// The console table as usual, plus each run's bytes per second kept for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            const auto rate = run.counters.find("bytes_per_second");
            if (rate == run.counters.end()) {
                continue;
            }
            Row row{run.benchmark_name(), run.aggregate_name, rate->second.value};
            rows_.push_back(row);
            if (run.run_name.function_name == "Memset") {
                memset_[run.aggregate_name] = row.bytesPerSecond;
            } else if (run.run_name.function_name == "Memset/4 MiB") {
                memsetBeyondCache_[run.aggregate_name] = row.bytesPerSecond;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintSummary() const {
        std::printf("\nRelative to memset in the same run (block %d KiB; random fill kernel %s)\n",
                    BlockSize / 1024, RandomFillKernelName(ActiveRandomFillKernel()));
        std::printf("%-44s %10s %12s %14s\n", "benchmark", "GB/s", "x memset", "x memset 4MiB");
        for (const Row& row : rows_) {
            std::printf("%-44s %10.2f %12.3f %14.3f\n", row.name.c_str(), row.bytesPerSecond / 1e9,
                        Ratio(row, memset_), Ratio(row, memsetBeyondCache_));
        }
    }

private:
    struct Row {
        std::string name;
        std::string aggregate; // empty for a plain run, else "mean", "median", ...
        double bytesPerSecond;
    };
    // Baselines by aggregate name, so a median is compared with a median.
    using Baseline = std::map<std::string, double>;
    static double Ratio(const Row& row, const Baseline& baseline) {
        const auto base = baseline.find(row.aggregate);
        return base != baseline.end() && base->second > 0 ? row.bytesPerSecond / base->second : 0.0;
    }
    std::vector<Row> rows_;
    Baseline memset_;
    Baseline memsetBeyondCache_;
};

} // namespace

BENCHMARK(Memset);
BENCHMARK(MemsetBeyondCache)->Name("Memset/4 MiB");
BENCHMARK(CRCUpdateWide)->Name("CRCUpdate");
BENCHMARK(CRCUpdateTable)->Name("CRCUpdateBytewise");
BENCHMARK(RandomFillBench<RandomFill, 0x00, 0xFF>)->Name("RandomFill/0x00..0xFF");
BENCHMARK(RandomFillBench<RandomFill, 0x30, 0x39>)->Name("RandomFill/0x30..0x39");
BENCHMARK(RandomFillBench<RandomFillBytewise, 0x00, 0xFF>)->Name("RandomFillBytewise/0x00..0xFF");
BENCHMARK(RandomFillBench<RandomFillBytewise, 0x30, 0x39>)->Name("RandomFillBytewise/0x30..0x39");
BENCHMARK(PatternFillBench)->Name("PatternFill/3 bytes");
BENCHMARK_CAPTURE(ClassifyBench, random, Content::Random)->Name("Classify/random");
BENCHMARK_CAPTURE(ClassifyBench, text, Content::Text)->Name("Classify/text");
BENCHMARK_CAPTURE(ClassifyBench, zeros, Content::Zeros)->Name("Classify/zeros");
BENCHMARK_CAPTURE(ClassifyAndHashBench, random, Content::Random)->Name("ClassifyAndHash/random");
BENCHMARK_CAPTURE(ClassifyAndHashBench, text, Content::Text)->Name("ClassifyAndHash/text");
BENCHMARK(PieceSearchBench)->Name("PieceSearch/1 MiB file");

int main(int argc, char** argv) {
    for (auto kernel :
         {TRandomFillKernel::Portable, TRandomFillKernel::Avx2, TRandomFillKernel::Avx512}) {
        if (RandomFillKernelAvailable(kernel)) {
            const std::string name =
                std::string("RandomFill/0x00..0xFF/kernel:") + RandomFillKernelName(kernel);
            benchmark::RegisterBenchmark(name.c_str(), RandomFillKernel, kernel);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
