// The metadata cache against a plain std::unordered_map under one std::mutex holding the same
// data (a stat per file and (parent, name) -> file id), both copying the stat under their
// lock: Lookup and GetStat hits from 1 and 8 threads over 100,000 cached files in 1,000
// directories. Rates are totals over all threads (items_per_second).
//
// Then one periodic cleanup pass over 1,000,000 live entries (it removes none), and the
// memory of such a cache, measured once at start in a fresh process: resident bytes and heap
// bytes per entry, against the entry's own size (the entry object plus its stat's
// SpaceUsedLong), shown as counters of the cleanup benchmark.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/strong_type.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "volume/lowlevel_metadata_cache.h"
#include "volume/lowlevel_metadata_cache_entry.h"
#include "metadata_bench_support.h"

namespace kelvane {
namespace {

// Directory ids run from 10 to 1009 and file ids from 1,000,000 to 1,099,999, so the two ranges
// cannot meet. Raising kDirectories far enough to reach kFirstFileId would break that.
constexpr int64_t kDirectories = 1000;
constexpr int64_t kFilesPerDirectory = 100;
constexpr int64_t kFiles = kDirectories * kFilesPerDirectory;
constexpr int64_t kCleanupEntries = 1000000;
constexpr int64_t kFirstDirectoryId = 10;
constexpr int64_t kFirstFileId = 1000000;
// Long enough that nothing expires while the benchmarks run.
constexpr int64_t kTtlMs = 24 * 3600 * 1000;
// 65,536 probes, a multiple of 8, so RunProbes can split them into eight equal starting offsets.
constexpr size_t kProbes = 1 << 16;
const std::string kUser = "bench-user";

using bench::FileName;
using bench::MakeStat;

struct Probe {
  int64_t parent_id;
  int64_t file_id;
  std::string name;
};

// The same random files for both sides.
const std::vector<Probe>& Probes() {
  // Built once on the first call and never deleted, so the reference stays valid until the process
  // ends. The fixed seed gives the same sequence in each run. Draws are independent, so a file can
  // occur more than once.
  static const auto* probes = [] {
    auto* result = new std::vector<Probe>();
    std::mt19937_64 random(42);
    for (size_t i = 0; i < kProbes; ++i) {
      const int64_t directory = static_cast<int64_t>(random() % kDirectories);
      const int64_t index = static_cast<int64_t>(random() % kFilesPerDirectory);
      // Directory 3 and index 7 give parent 13, file id 1,000,307 and name "file-7". This must
      // stay the same arithmetic as in FilledCache and LockedMaps, or the reads miss.
      result->push_back(Probe{kFirstDirectoryId + directory,
                              kFirstFileId + directory * kFilesPerDirectory + index,
                              FileName(index)});
    }
    return result;
  }();
  return *probes;
}

// Adds each file through AddLookupResult, which takes parent, name and stat in one call, so that
// both Lookup by name and GetStat by id can hit afterwards.
LowlevelMetadataCache& FilledCache() {
  static auto* cache = [] {
    auto* result = new LowlevelMetadataCache("bench-volume", 4 * kFiles, kTtlMs);
    for (int64_t d = 0; d < kDirectories; ++d) {
      // The directory's own stat: names alone do not keep its entry through a cleanup.
      const int64_t directory_id = kFirstDirectoryId + d;
      result->AddLookupResult(kUser, "", 0, file_id_t(directory_id), file_id_t(kRootDirectoryId),
                              "dir-" + std::to_string(d), MakeStat(directory_id), false, 0, false,
                              false, false, 0);
      for (int64_t i = 0; i < kFilesPerDirectory; ++i) {
        const int64_t id = kFirstFileId + d * kFilesPerDirectory + i;
        result->AddLookupResult(kUser, "", 0, file_id_t(id), file_id_t(kFirstDirectoryId + d),
                                FileName(i), MakeStat(id), false, 0, false, false, false, 0);
      }
    }
    return result;
  }();
  return *cache;
}

class LockedMaps {
 public:
  // Holds the files only: the probes never ask for a directory's stat. Filling takes no lock
  // because no other thread can reach the object during construction.
  LockedMaps() {
    for (int64_t d = 0; d < kDirectories; ++d) {
      for (int64_t i = 0; i < kFilesPerDirectory; ++i) {
        const int64_t id = kFirstFileId + d * kFilesPerDirectory + i;
        stats_.emplace(id, MakeStat(id));
        names_.emplace(std::make_pair(kFirstDirectoryId + d, FileName(i)), id);
      }
    }
  }

  // The copy into out happens before the lock is released. On a miss out keeps its former content.
  bool GetStat(int64_t file_id, pbrpc::Stat* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = stats_.find(file_id);
    if (it == stats_.end()) return false;
    *out = it->second;
    return true;
  }

  // Resolves the name to an id and the id to a stat under a single lock, so one call costs two
  // hash lookups. A miss in either map returns false and leaves out unchanged.
  bool Lookup(int64_t parent_id, const std::string& name, pbrpc::Stat* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto name_it = names_.find(std::make_pair(parent_id, name));
    if (name_it == names_.end()) return false;
    const auto it = stats_.find(name_it->second);
    if (it == stats_.end()) return false;
    *out = it->second;
    return true;
  }

 private:
  // The standard library has no hash for std::pair. The parent id has to take part: each name such
  // as "file-7" occurs in all 1,000 directories, and hashing the name alone would put those keys
  // into one bucket.
  struct NameHash {
    size_t operator()(const std::pair<int64_t, std::string>& key) const {
      return std::hash<std::string>()(key.second) * 31 + std::hash<int64_t>()(key.first);
    }
  };
  // Guards both maps during reads.
  std::mutex mutex_;
  std::unordered_map<int64_t, pbrpc::Stat> stats_;
  std::unordered_map<std::pair<int64_t, std::string>, int64_t, NameHash> names_;
};

LockedMaps& FilledMaps() {
  static auto* maps = new LockedMaps();
  return *maps;
}

// Each thread walks the probes from its own offset.
template <typename Read>
void RunProbes(benchmark::State& state, Read read) {
  const auto& probes = Probes();
  // With kProbes / 8 = 8,192, thread 3 starts at probe 24,576 and thread 7 at 57,344. Up to eight
  // threads thus start at different probes; the modulo below wraps each one round to the
  // beginning.
  size_t next = static_cast<size_t>(state.thread_index()) * (kProbes / 8);
  pbrpc::Stat out;
  int64_t misses = 0;
  for (auto _ : state) {
    const Probe& probe = probes[next++ % kProbes];
    if (!read(probe, &out)) ++misses;
    // Makes the compiler treat the copied stat as used, so the copy being measured is not dropped.
    benchmark::DoNotOptimize(out);
  }
  // A miss would be timed as a cheaper read than a hit, so a single one marks the run as failed.
  if (misses != 0) state.SkipWithError("a read missed");
  // Each thread reports its own iterations and the library adds them up.
  state.SetItemsProcessed(state.iterations());
}

void BM_CacheLookup(benchmark::State& state) {
  auto& cache = FilledCache();
  RunProbes(state, [&cache](const Probe& probe, pbrpc::Stat* out) {
    int32_t remaining_s = 0;
    return cache.Lookup(kUser, "", 0, file_id_t(probe.parent_id), probe.name, out, false, false,
                        false, &remaining_s);
  });
}

void BM_LockedMapLookup(benchmark::State& state) {
  auto& maps = FilledMaps();
  RunProbes(state, [&maps](const Probe& probe, pbrpc::Stat* out) {
    return maps.Lookup(probe.parent_id, probe.name, out);
  });
}

void BM_CacheGetStat(benchmark::State& state) {
  auto& cache = FilledCache();
  RunProbes(state, [&cache](const Probe& probe, pbrpc::Stat* out) {
    int32_t remaining_s = 0;
    return cache.GetStat(kUser, "", 0, file_id_t(probe.file_id), out, false, false, false,
                         &remaining_s, nullptr);
  });
}

void BM_LockedMapGetStat(benchmark::State& state) {
  auto& maps = FilledMaps();
  RunProbes(state, [&maps](const Probe& probe, pbrpc::Stat* out) {
    return maps.GetStat(probe.file_id, out);
  });
}

// Both sides are filled before any thread starts.
void FillBoth(const benchmark::State&) {
  // Setup runs before every benchmark run, but the function-local statics make only the first call
  // pay for the filling. Both data sets then stay in memory, whichever side is being timed.
  FilledCache();
  FilledMaps();
  Probes();
}

// Wall-clock time is the base of the rates, so time a thread spends blocked on a lock counts; CPU
// time would leave it out.
BENCHMARK(BM_CacheLookup)->Setup(FillBoth)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LockedMapLookup)->Setup(FillBoth)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CacheGetStat)->Setup(FillBoth)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LockedMapGetStat)->Setup(FillBoth)->Threads(1)->Threads(8)->UseRealTime();

// Adds stats by id without names. The ids are distinct, so size() should equal kCleanupEntries
// afterwards, which BM_PeriodicCleanup1M checks.
void FillForCleanup(LowlevelMetadataCache* cache) {
  for (int64_t i = 0; i < kCleanupEntries; ++i) {
    const int64_t id = kFirstFileId + i;
    cache->AddStat(kUser, "", 0, file_id_t(id), MakeStat(id), false, 0, false, false, false);
  }
}

// Measured at start, before anything else is allocated.
struct MemoryFigures {
  double rss_bytes_per_entry = 0;
  double heap_bytes_per_entry = 0;
  double entry_own_bytes = 0;
};
// Written by MeasureMemory before any benchmark runs and only read after that, so it needs no
// lock.
MemoryFigures g_memory;

// The first two fields of statm are total and resident size in pages; 1,000 resident pages of
// 4,096 bytes give 4,096,000. Returns 0 if the file cannot be opened or parsed.
int64_t ResidentBytes() {
  long pages = 0;
  long resident = 0;
  FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return 0;
  if (std::fscanf(file, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(file);
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

void MeasureMemory() {
  const int64_t rss_before = ResidentBytes();
  const auto heap_before = mallinfo2().uordblks;
  {
    LowlevelMetadataCache cache("memory-volume", 2 * kCleanupEntries, kTtlMs);
    FillForCleanup(&cache);
    // Both readings must be taken while the cache is still alive, since it is destroyed at the end
    // of this block.
    const int64_t rss_after = ResidentBytes();
    const auto heap_after = mallinfo2().uordblks;
    g_memory.rss_bytes_per_entry =
        static_cast<double>(rss_after - rss_before) / static_cast<double>(cache.size());
    g_memory.heap_bytes_per_entry =
        static_cast<double>(heap_after - heap_before) / static_cast<double>(cache.size());
  }
  // One sample stat stands for all: MakeStat sets the same fields and the same strings for every
  // id, and only numbers differ.
  g_memory.entry_own_bytes = static_cast<double>(sizeof(LowlevelStatCacheEntry)) +
                             static_cast<double>(MakeStat(kFirstFileId).SpaceUsedLong());
}

void BM_PeriodicCleanup1M(benchmark::State& state) {
  LowlevelMetadataCache cache("cleanup-volume", 2 * kCleanupEntries, kTtlMs);
  FillForCleanup(&cache);
  // A pass that removes nothing leaves the same million entries for the next iteration, so the
  // iterations are comparable.
  for (auto _ : state) cache.PerformPeriodicCleanup();
  if (cache.size() != kCleanupEntries) state.SkipWithError("the cleanup removed live entries");
  // Five iterations count as 5,000,000 items, which makes the rate entries examined per second.
  state.SetItemsProcessed(state.iterations() * kCleanupEntries);
  state.counters["rss_B_per_entry"] = g_memory.rss_bytes_per_entry;
  state.counters["heap_B_per_entry"] = g_memory.heap_bytes_per_entry;
  state.counters["entry_own_B"] = g_memory.entry_own_bytes;
  // Resident bytes over the entry's own bytes: 600 against 400 would show as 1.5, meaning half as
  // much again goes to everything around the entry.
  state.counters["rss_ratio"] = g_memory.rss_bytes_per_entry / g_memory.entry_own_bytes;
}
// A fixed count keeps the library from calling the function repeatedly to find one, which would
// refill a million entries each time.
BENCHMARK(BM_PeriodicCleanup1M)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) {
  // Has to come first: memory freed by earlier work could be reused for the cache, and the
  // resident size would then grow by less than the cache takes.
  kelvane::MeasureMemory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
