// What settings files cost as they grow: importing a .reg file of N values in one key,
// loading a hive of N values, and reading every value back through the registry calls.
// Each should cost the same per value at 1k, 10k and 100k values (linear in the file).
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryHive.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

// A private config folder for the hives, removed at exit.
class BenchFolder {
public:
    BenchFolder() {
        char pattern[] = "/tmp/voidmark-regbench-XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("cannot create a folder in /tmp");
        path_ = pattern;
        ::setenv("QUORVANE_CONFIG_DIR", path_.c_str(), 1);
    }
    ~BenchFolder() {
        for (const char* name : {"/user.reg", "/user.reg.lock", "/import.reg"})
            ::unlink((path_ + name).c_str());
        ::rmdir(path_.c_str());
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

BenchFolder& Folder() {
    static BenchFolder folder;
    return folder;
}

// N values in one key, as a user-defined method's passes are stored, under distinct names
// in no particular order (so that no lookup is helped by the order of arrival).
std::string ValuesFile(int count) {
    std::string text = "Windows Registry Editor Version 5.00\n\n"
                       "[HKEY_CURRENT_USER\\Software\\Bench\\Many]\n";
    for (int k = 0; k < count; ++k) {
        char line[64];
        std::snprintf(line, sizeof line, "\"Pass %08x\"=hex:00,01,ff\n",
                      static_cast<unsigned>(k) * 2654435761u);
        text += line;
    }
    return text;
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void SetCounters(benchmark::State& state, std::size_t bytes) {
    const auto count = static_cast<double>(state.range(0));
    state.counters["per_value"] = benchmark::Counter(
        count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The whole import: read, parse, merge into the hive, write the new hive and sync it.
void ImportValues(benchmark::State& state) {
    const std::string hive = Folder().Path() + "/user.reg";
    const std::string file = Folder().Path() + "/import.reg";
    const std::string text = ValuesFile(static_cast<int>(state.range(0)));
    WriteText(file, text);
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink(hive.c_str());
        state.ResumeTiming();
        if (const auto imported = RegImportFile(file); !imported)
            state.SkipWithError(imported.error().text.c_str());
    }
    SetCounters(state, text.size());
}

// What every start pays: the hive file read, parsed and built into its tree.
void LoadHive(benchmark::State& state) {
    const std::string hive = Folder().Path() + "/user.reg";
    const std::string text = ValuesFile(static_cast<int>(state.range(0)));
    WriteText(hive, text);
    for (auto _ : state) {
        RegistryHive loaded("HKEY_CURRENT_USER");
        loaded.SetPath(hive, 0600);
        benchmark::DoNotOptimize(loaded.Read().SubkeyCount());
        if (!loaded.Error().empty())
            state.SkipWithError(loaded.Error().c_str());
    }
    SetCounters(state, text.size());
}

// Enumerating a key's values and querying each by name, as the method loader does.
void ReadEveryValue(benchmark::State& state) {
    const std::string hive = Folder().Path() + "/user.reg";
    const std::string text = ValuesFile(static_cast<int>(state.range(0)));
    WriteText(hive, text);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Bench\\Many", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        state.SkipWithError("cannot open the key");
        return;
    }
    for (auto _ : state) {
        char name[64];
        BYTE data[16];
        for (DWORD index = 0;; ++index) {
            DWORD nameSize = sizeof name;
            if (RegEnumValueA(key, index, name, &nameSize, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            DWORD size = sizeof data;
            RegQueryValueExA(key, name, nullptr, nullptr, data, &size);
            benchmark::DoNotOptimize(data);
        }
    }
    RegCloseKey(key);
    SetCounters(state, text.size());
}

BENCHMARK(ImportValues)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(LoadHive)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadEveryValue)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
