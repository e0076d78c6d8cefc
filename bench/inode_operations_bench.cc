// Cache hits through the inode operations against the bare metadata-cache call they wrap and
// against stat() of a tmpfs file: GetAttr and Lookup hits from 1 and 8 threads. The inode
// operations run with the whole frame (volume assertion, retry-mode scope, caller's user name
// and address, open-file table report, open-file overlay) over a volume of the benchmark's
// own whose open-file query answers "not open", the way a volume without open files does;
// the caller's context carries explicit names, as an adapter's does. Rates are totals over
// all threads (items_per_second).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/strong_type.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "options/options.h"
#include "volume/inode_operations.h"
#include "volume/lowlevel_metadata_cache.h"
#include "inode_bench_support.h"
#include "metadata_bench_support.h"

namespace kelvane {
namespace {

constexpr int64_t kDirectoryId = 1;
constexpr int64_t kFirstFileId = 1000;
constexpr int64_t kFiles = 64;  // one per thread and more
const std::string kUser = "bench-user";

using bench::FileName;
using bench::MakeStat;
using bench::QuietVolume;

// Built once, before any thread starts; never destroyed (threads may still read it).
struct Fixture {
  Options options;
  QuietVolume volume;
  std::unique_ptr<InodeOperations> ops;

  Fixture() {
    options.metadata_cache_size_ = 100000;
    options.metadata_cache_ttl_s_ = 24 * 3600;  // nothing expires while the benchmarks run
    ops = std::make_unique<InodeOperations>(&volume, nullptr, nullptr, nullptr, "bench",
                                            "bench-volume", &options, "", nullptr);
    for (int64_t i = 0; i < kFiles; ++i) {
      const int64_t id = kFirstFileId + i;
      ops->metadata_cache()->AddLookupResult(kUser, "", 0, file_id_t(id), file_id_t(kDirectoryId),
                                             FileName(i), MakeStat(id), false, 0, false, true,
                                             true, 0);
    }
  }
};

Fixture& GetFixture() {
  static Fixture* const fixture = new Fixture();
  return *fixture;
}

void Prepare(const benchmark::State&) { GetFixture(); }

using ScopedContext = bench::ScopedExplicitNamesContext;

int64_t ThreadFile(const benchmark::State& state) { return state.thread_index() % kFiles; }

void BM_InodeOpsGetAttrHit(benchmark::State& state) {
  ScopedContext context(kUser);
  InodeOperations* ops = GetFixture().ops.get();
  const file_id_t id(kFirstFileId + ThreadFile(state));
  pbrpc::Stat stat;
  int32_t attribute_timeout = 0;
  int32_t entry_timeout = 0;
  for (auto _ : state) {
    ops->GetAttr(0, id, &stat, &attribute_timeout, &entry_timeout);
    benchmark::DoNotOptimize(stat);
  }
  if (attribute_timeout <= 0) state.SkipWithError("not a cache hit");
  state.SetItemsProcessed(state.iterations());
}

void BM_BareCacheGetStat(benchmark::State& state) {
  LowlevelMetadataCache* cache = GetFixture().ops->metadata_cache();
  const file_id_t id(kFirstFileId + ThreadFile(state));
  pbrpc::Stat stat;
  int64_t misses = 0;
  for (auto _ : state) {
    int32_t remaining_s = 0;
    file_id_t latest(0);
    if (!cache->GetStat(kUser, "", 0, id, &stat, false, true, true, &remaining_s, &latest)) {
      ++misses;
    }
    benchmark::DoNotOptimize(stat);
  }
  if (misses != 0) state.SkipWithError("a read missed");
  state.SetItemsProcessed(state.iterations());
}

void BM_InodeOpsLookupHit(benchmark::State& state) {
  ScopedContext context(kUser);
  InodeOperations* ops = GetFixture().ops.get();
  const std::string name = FileName(ThreadFile(state));
  int64_t misses = 0;
  for (auto _ : state) {
    LookupResult result = ops->Lookup(0, file_id_t(kDirectoryId), name);
    if (result.stat_entry->attribute_timeout_s <= 0) ++misses;
    benchmark::DoNotOptimize(result);
  }
  if (misses != 0) state.SkipWithError("not a cache hit");
  state.SetItemsProcessed(state.iterations());
}

void BM_BareCacheLookup(benchmark::State& state) {
  LowlevelMetadataCache* cache = GetFixture().ops->metadata_cache();
  const std::string name = FileName(ThreadFile(state));
  pbrpc::Stat stat;
  int64_t misses = 0;
  for (auto _ : state) {
    int32_t remaining_s = 0;
    if (!cache->Lookup(kUser, "", 0, file_id_t(kDirectoryId), name, &stat, false, true, true,
                       &remaining_s)) {
      ++misses;
    }
    benchmark::DoNotOptimize(stat);
  }
  if (misses != 0) state.SkipWithError("a read missed");
  state.SetItemsProcessed(state.iterations());
}

// The bare call as a result returned by value needs it: a new stat each time.
void BM_BareCacheLookupIntoNewStat(benchmark::State& state) {
  LowlevelMetadataCache* cache = GetFixture().ops->metadata_cache();
  const std::string name = FileName(ThreadFile(state));
  int64_t misses = 0;
  for (auto _ : state) {
    pbrpc::Stat stat;
    int32_t remaining_s = 0;
    if (!cache->Lookup(kUser, "", 0, file_id_t(kDirectoryId), name, &stat, false, true, true,
                       &remaining_s)) {
      ++misses;
    }
    benchmark::DoNotOptimize(stat);
  }
  if (misses != 0) state.SkipWithError("a read missed");
  state.SetItemsProcessed(state.iterations());
}

// The kernel's answer for a file in memory: the yardstick of a local metadata read.
void BM_StatTmpfsFile(benchmark::State& state) {
  const std::string path = "/dev/shm/kelvane-inode-bench-" + std::to_string(getpid()) + "-" +
                           std::to_string(state.thread_index());
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  if (fd < 0) {
    state.SkipWithError("cannot create a file in /dev/shm");
    return;
  }
  close(fd);
  struct stat buffer {};
  int64_t failures = 0;
  for (auto _ : state) {
    if (stat(path.c_str(), &buffer) != 0) ++failures;
    benchmark::DoNotOptimize(buffer);
  }
  unlink(path.c_str());
  if (failures != 0) state.SkipWithError("stat failed");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_StatTmpfsFile)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareCacheGetStat)->Setup(Prepare)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_InodeOpsGetAttrHit)->Setup(Prepare)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareCacheLookup)->Setup(Prepare)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareCacheLookupIntoNewStat)->Setup(Prepare)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_InodeOpsLookupHit)->Setup(Prepare)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
