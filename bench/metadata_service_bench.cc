// What the metadata cache saves: a lookup, a stat and a listing chunk answered from the cache
// against the same answer fetched from the stand-in metadata service over loopback (and
// merged into the cache, as the inode operations do on a miss). Cached lookups also run on
// several threads at once, over names spread across the table's stripes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/scoped_global_buffer_pool.h"
#include "standin/metadata_service.h"
#include "standin/metadata_service_client.h"
#include "standin/rpc_server.h"
#include "volume/lowlevel_metadata_cache.h"
#include "standin_cpu_reporter.h"

namespace kelvane {
namespace {

constexpr int64_t kRoot = standin::MetadataService::kRootId;
constexpr int kFiles = 1000;
constexpr uint32_t kChunk = 1024;
const char* const kUser = "alice";

pbrpc::StatFilter LookupFilter() {
  pbrpc::StatFilter filter;
  filter.set_exclude_xattrs(true);
  filter.set_exclude_acl(true);
  return filter;
}

std::string FileName(int i) { return "file-" + std::to_string(i); }

// A service with one directory of kFiles files, a client, and a cache that holds the
// directory's complete listing and every file's lookup result.
class World {
 public:
  World() {
    directory_ = service_.MakeDirectory(kRoot, "dir");
    for (int i = 0; i < kFiles; ++i) service_.CreateFile(directory_, FileName(i));
    cache_.AddLookupResult(kUser, "", 0, file_id_t{directory_}, file_id_t{kRoot}, "dir",
                           client_.Lookup(kRoot, "dir", LookupFilter()), false, 0, false, true,
                           true, 0);
    FetchListing();
  }

  // One readdir at the service merged into the cache, as a cache miss does it.
  void FetchListing() {
    const pbrpc::ReaddirResponse response = client_.Readdir(directory_, "", kChunk, LookupFilter());
    cache_.UpdateDirEntriesAndFillResult(kUser, 0, file_id_t{directory_}, "", response, nullptr,
                                         false, true, true, 0);
  }

  int64_t directory() const { return directory_; }
  LowlevelMetadataCache& cache() { return cache_; }
  standin::MetadataServiceClient& client() { return client_; }

 private:
  ScopedGlobalBufferPool pool_;
  standin::RpcServer server_{standin::RpcServerOptions{.record = false}};
  standin::MetadataService service_{&server_};
  standin::MetadataServiceClient client_{server_.port(), "volume-1"};
  // Far longer than a run, so that nothing expires.
  LowlevelMetadataCache cache_{"volume-1", 100000, int64_t{3600} * 1000};
  int64_t directory_ = 0;
};

World* SharedWorld() {
  static World* const world = new World();  // shared by all threads of a run
  return world;
}

void BM_CachedLookup(benchmark::State& state) {
  World* world = SharedWorld();
  pbrpc::Stat stat;
  int i = static_cast<int>(state.thread_index()) * 97;
  int64_t hits = 0;
  for (auto _ : state) {
    hits += world->cache().Lookup(kUser, "", 0, file_id_t{world->directory()},
                                  FileName(i++ % kFiles), &stat, false, true, true, nullptr);
  }
  if (hits != static_cast<int64_t>(state.iterations())) state.SkipWithError("lookup missed");
}
BENCHMARK(BM_CachedLookup)->ThreadRange(1, 8)->UseRealTime();

void BM_ServiceLookup(benchmark::State& state) {
  World* world = SharedWorld();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        world->client().Lookup(world->directory(), FileName(i++ % kFiles), LookupFilter()));
  }
}
BENCHMARK(BM_ServiceLookup);

void BM_CachedGetStat(benchmark::State& state) {
  World* world = SharedWorld();
  pbrpc::Stat stat;
  file_id_t latest{0};
  for (auto _ : state) {
    if (!world->cache().GetStat(kUser, "", 0, file_id_t{world->directory()}, &stat, false, true,
                                true, nullptr, &latest)) {
      state.SkipWithError("stat missed");
      break;
    }
  }
}
BENCHMARK(BM_CachedGetStat);

// A whole chunk of the listing served from the cache, every entry with its stat.
void BM_CachedReaddirChunk(benchmark::State& state) {
  World* world = SharedWorld();
  int64_t entries = 0;
  const LowlevelMetadataCache::FillFunction fill = [&entries](const pbrpc::DirectoryEntry&, int64_t,
                                                              int64_t, bool, const std::string&) {
    ++entries;
    return true;
  };
  for (auto _ : state) {
    if (!world->cache().GetDirEntries(kUser, 0, file_id_t{world->directory()}, false, true, true,
                                      "", nullptr, fill)) {
      state.SkipWithError("listing missed");
      break;
    }
  }
  state.SetItemsProcessed(entries);
}
BENCHMARK(BM_CachedReaddirChunk);

// The same chunk from the service, merged into the cache.
void BM_ServiceReaddirChunk(benchmark::State& state) {
  World* world = SharedWorld();
  for (auto _ : state) world->FetchListing();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (kFiles + 2));
}
BENCHMARK(BM_ServiceReaddirChunk);

}  // namespace
}  // namespace kelvane

KELVANE_BENCHMARK_MAIN_WITH_STANDIN_CPU();
