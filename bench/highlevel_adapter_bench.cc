// The path adapter against its yardsticks, over a whole stand-in cluster in this process (a
// registry, three storage devices and the volume "alpha" with its metadata server, all on
// loopback), the adapter serving every volume below its root:
//  - GetattrMissing: getattr of a missing path, answered by the metadata cache's negative
//    entry and returned as -2 through the catch chain; StatMissingTmpfs: a failed stat(2) on
//    /dev/shm. ConstructKelvaneException (which captures a backtrace) and
//    ConstructPosixErrorException (which does not) price the exceptions a failure may build.
//  - ReaddirCached: readdir by cursor, in chunks of 1024, of a 100,000-entry directory held in
//    the metadata cache; GetdentsFstatatTmpfs: getdents64 + fstatat of every entry of a
//    100,000-entry directory on /dev/shm. Items are entries.
//  - SmallFiles/adapter: create, write 4 KiB, release and getattr of a new file per item, with
//    the calling thread's CPU time, sleeps and the library's switches as the bare side counts
//    them, so that the two show where a file's time beyond the bare requests goes.
//    SmallFiles/bare: the requests the adapter run sent per item (counted at the stand-ins:
//    createOrOpen, the storage write, update_file_size, getAttr, each as often as the adapter
//    sent it), replayed through the generated clients on a registry-resolving channel
//    factory (a bare run before any adapter run records them first, untimed).
//    SmallFiles/tmpfs: open(O_CREAT|O_EXCL) + pwrite 4 KiB + close + stat on /dev/shm.
//  - ReadFiles/adapter: open, read 4 KiB, flush and release of an existing file per item, as
//    the Java bridge's open, read and close do (the files are made untimed before).
// Compare sides of one invocation only.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "cache/read_result.h"
#include "inode_bench_support.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/scoped_global_buffer_pool.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "rpc/rpc_channel_factory.h"
#include "small_file_recipe.h"
#include "standin/cluster.h"
#include "standin/metadata_service.h"
#include "standin/storage_service.h"
#include "standin_client_options.h"
#include "volume/client_implementation.h"
#include "standin_cpu_reporter.h"

namespace kelvane::bench {
namespace {

constexpr char kUser[] = "bench-user";
constexpr int64_t kBigDirectoryEntries = 100000;
constexpr int kReaddirChunk = 1024;
constexpr size_t kSmallFileSize = 4096;
constexpr int64_t kSmallFiles = 3000;

using standin::MetadataService;
using standin::StorageCluster;

standin::ClusterOptions MakeClusterOptions() {
  standin::ClusterOptions options;
  options.storage_devices = 3;
  options.volume_owner = kUser;
  return options;
}

// The cluster, the started adapter and the big directory; kept until exit (the client's
// threads may still reach them).
class Stack {
 public:
  Stack() {
    uuid_ = cluster_.CreateVolume("alpha");
    UseStandinRegistry(&options_, cluster_.registry_address());
    // Room for the big directory, and nothing expires while the benchmarks run.
    options_.metadata_cache_size_ = 4 * kBigDirectoryEntries;
    options_.metadata_cache_ttl_s_ = 3600;
    MetadataService* service = metadata();
    const int64_t big = service->MakeDirectory(MetadataService::kRootId, "big");
    for (int64_t i = 0; i < kBigDirectoryEntries; ++i) {
      service->CreateFile(big, "entry-" + std::to_string(i));
    }
    service->MakeDirectory(MetadataService::kRootId, "small");
    ScopedExplicitNamesContext context(kUser);
    adapter_ = std::make_unique<HighlevelAdapter>("bench_adapter", &options_, kServiceTypeClient,
                                                  nullptr, nullptr);
    adapter_->CreateClient();
  }

  HighlevelAdapter* adapter() { return adapter_.get(); }
  MetadataService* metadata() { return cluster_.metadata(uuid_); }
  StorageCluster& storage() { return cluster_.storage(); }
  const std::string& uuid() const { return uuid_; }

  // A registry-resolving channel factory of the bare calls, built on first use.
  RpcChannelFactory* bare_channels() {
    if (bare_channels_ == nullptr) bare_channels_ = MakeBareChannels(cluster_.registry_address());
    return bare_channels_.get();
  }

 private:
  ScopedGlobalBufferPool buffer_pool_;
  standin::Cluster cluster_{MakeClusterOptions()};
  std::string uuid_;
  FuseOptions options_;
  std::unique_ptr<HighlevelAdapter> adapter_;
  std::unique_ptr<RpcChannelFactory> bare_channels_;
};

Stack& GetStack() {
  static Stack* const stack = new Stack();
  return *stack;
}

// ---- A failed lookup ----

void BM_GetattrMissing(benchmark::State& state) {
  Stack& stack = GetStack();
  ScopedExplicitNamesContext context(kUser);
  HighlevelAdapter* adapter = stack.adapter();
  pbrpc::Stat stat;
  // The first miss asks the service and leaves the negative entry.
  if (adapter->getattr("/alpha/missing", false, false, true, true, &stat) != -ENOENT) {
    state.SkipWithError("the missing path did not give ENOENT");
    return;
  }
  const size_t lookups_before = stack.metadata()->calls(MetadataService::kLookupEntryProcId);
  int64_t unexpected = 0;
  for (auto _ : state) {
    if (adapter->getattr("/alpha/missing", false, false, true, true, &stat) != -ENOENT) {
      ++unexpected;
    }
  }
  if (unexpected != 0) state.SkipWithError("a getattr did not give ENOENT");
  state.counters["lookup_rpcs"] = static_cast<double>(
      stack.metadata()->calls(MetadataService::kLookupEntryProcId) - lookups_before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetattrMissing);

void BM_StatMissingTmpfs(benchmark::State& state) {
  const std::string path = "/dev/shm/kelvane-adapter-bench-missing." + std::to_string(getpid());
  struct stat buffer {};
  int64_t unexpected = 0;
  for (auto _ : state) {
    if (stat(path.c_str(), &buffer) == 0 || errno != ENOENT) ++unexpected;
    benchmark::DoNotOptimize(buffer);
  }
  if (unexpected != 0) state.SkipWithError("stat of the missing file did not fail with ENOENT");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatMissingTmpfs);

void BM_ConstructKelvaneException(benchmark::State& state) {
  for (auto _ : state) {
    KelvaneException exception("Open/alpha/missing has failed");
    benchmark::DoNotOptimize(exception.what());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConstructKelvaneException);

void BM_ConstructPosixErrorException(benchmark::State& state) {
  for (auto _ : state) {
    PosixErrorException exception(ENOENT, "cached result");
    benchmark::DoNotOptimize(exception.what());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConstructPosixErrorException);

// ---- Listing a big directory ----

// Entries of one listing of `path` by cursor; -1 when a call failed.
int64_t ListByCursor(HighlevelAdapter* adapter, const std::string& path) {
  int64_t entries = 0;
  std::string cursor;
  do {
    pbrpc::DirectoryEntries* raw = nullptr;
    const int result =
        adapter->readdir(path, cursor, kReaddirChunk, false, true, true, false, &raw);
    std::unique_ptr<pbrpc::DirectoryEntries> chunk(raw);
    if (result != 0 || chunk == nullptr) return -1;
    entries += chunk->entries_size();
    cursor = chunk->iteration_cursor();
  } while (!cursor.empty());
  return entries;
}

void BM_ReaddirCached(benchmark::State& state) {
  Stack& stack = GetStack();
  ScopedExplicitNamesContext context(kUser);
  HighlevelAdapter* adapter = stack.adapter();
  // The first listing fills the metadata cache.
  const int64_t expected = ListByCursor(adapter, "/alpha/big");
  if (expected < kBigDirectoryEntries) {
    state.SkipWithError("the big directory did not list");
    return;
  }
  const size_t readdirs_before = stack.metadata()->calls(MetadataService::kReaddirProcId);
  int64_t entries = 0;
  for (auto _ : state) {
    const int64_t listed = ListByCursor(adapter, "/alpha/big");
    if (listed != expected) {
      state.SkipWithError("a listing differed");
      break;
    }
    entries += listed;
  }
  state.counters["readdir_rpcs_per_listing"] = benchmark::Counter(
      static_cast<double>(stack.metadata()->calls(MetadataService::kReaddirProcId) -
                          readdirs_before) /
      static_cast<double>(std::max<int64_t>(state.iterations(), 1)));
  state.SetItemsProcessed(entries);
}
BENCHMARK(BM_ReaddirCached)->Unit(benchmark::kMillisecond);

std::string TmpfsDirectory(const std::string& what) {
  return "/dev/shm/kelvane-adapter-bench-" + what + "." + std::to_string(getpid());
}

// Removes the files of a flat directory and the directory itself.
void RemoveFlatDirectory(const std::string& path) {
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) return;
  while (const dirent* entry = readdir(directory)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    unlinkat(dirfd(directory), entry->d_name, 0);
  }
  closedir(directory);
  rmdir(path.c_str());
}

void BM_GetdentsFstatatTmpfs(benchmark::State& state) {
  const std::string path = TmpfsDirectory("big");
  if (mkdir(path.c_str(), 0755) != 0) {
    state.SkipWithError("cannot make a directory in /dev/shm");
    return;
  }
  for (int64_t i = 0; i < kBigDirectoryEntries; ++i) {
    const int fd = open((path + "/entry-" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) {
      RemoveFlatDirectory(path);
      state.SkipWithError("cannot create the tmpfs entries");
      return;
    }
    close(fd);
  }
  std::vector<char> buffer(1 << 16);
  int64_t entries = 0;
  int64_t failures = 0;
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    int64_t listed = 0;
    while (true) {
      const long got = syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
        at += entry->d_reclen;
        struct stat st {};
        if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) ++failures;
        benchmark::DoNotOptimize(st);
        ++listed;
      }
    }
    close(fd);
    entries += listed;
  }
  RemoveFlatDirectory(path);
  if (failures != 0) state.SkipWithError("an fstatat failed");
  state.SetItemsProcessed(entries);
}
BENCHMARK(BM_GetdentsFstatatTmpfs)->Unit(benchmark::kMillisecond);

// ---- Small files ----

// What the adapter sent per file, recorded by its run for the bare one.
std::optional<SmallFileRecipe> recipe;

// Create, write 4 KiB, release and getattr of one new file; false when a step failed.
bool MakeSmallFile(HighlevelAdapter* adapter, const std::string& data) {
  static int64_t next_file = 0;
  const std::string path = "/alpha/small/file-" + std::to_string(next_file++);
  FileHandle* file = nullptr;
  int32_t page_cache_mode = 0;
  if (adapter->create(path.c_str(), 0644, O_CREAT | O_EXCL | O_RDWR, &file, &page_cache_mode,
                      "") != 0) {
    return false;
  }
  bool ok = adapter->write(data.data(), data.size(), 0, false, file, {}) ==
            static_cast<int64_t>(data.size());
  ok = adapter->release(0, &file) == 0 && ok;
  pbrpc::Stat stat;
  return adapter->getattr(path.c_str(), false, false, true, true, &stat) == 0 &&
         stat.posix_attrs().size() == static_cast<int64_t>(data.size()) && ok;
}

void BM_SmallFilesAdapter(benchmark::State& state) {
  Stack& stack = GetStack();
  ScopedExplicitNamesContext context(kUser);
  HighlevelAdapter* adapter = stack.adapter();
  const std::string data(kSmallFileSize, 's');
  const CallCounts before = StartCounting(stack.metadata(), stack.storage());
  int64_t failures = 0;
  const CallerUsage caller;
  for (auto _ : state) {
    if (!MakeSmallFile(adapter, data)) ++failures;
  }
  caller.Report(state);
  if (failures != 0) {
    state.SkipWithError("a small-file step failed");
    return;
  }
  recipe = TakeRecipe(stack.metadata(), stack.storage(), before, state.iterations());
  ReportRecipe(state, *recipe);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallFilesAdapter)->Name("SmallFiles/adapter")->Iterations(kSmallFiles)->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_SmallFilesBare(benchmark::State& state) {
  Stack& stack = GetStack();
  if (!recipe.has_value()) {
    // Interleaved repetitions may run this side first: record what the adapter sends now.
    ScopedExplicitNamesContext context(kUser);
    const std::string data(kSmallFileSize, 's');
    const CallCounts before = StartCounting(stack.metadata(), stack.storage());
    constexpr int64_t kRecorded = 100;
    for (int64_t i = 0; i < kRecorded; ++i) {
      if (!MakeSmallFile(stack.adapter(), data)) {
        state.SkipWithError("a small-file step failed");
        return;
      }
    }
    recipe = TakeRecipe(stack.metadata(), stack.storage(), before, kRecorded);
  }
  ReplaySmallFiles(state, *recipe, stack.bare_channels(), stack.uuid());
}
BENCHMARK(BM_SmallFilesBare)->Name("SmallFiles/bare")->Iterations(kSmallFiles)->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Open, read 4 KiB, flush and release of the existing file `index`; false when a step failed.
// Kept out of line so that an instruction profile can be limited to it.
[[gnu::noinline]] bool ReadSmallFile(HighlevelAdapter* adapter, int64_t index,
                                     std::vector<uint8_t>* data) {
  const std::string path = "/alpha/small/read-" + std::to_string(index);
  FileHandle* file = nullptr;
  if (adapter->open(path.c_str(), O_RDONLY, &file, /*page_cache_mode=*/nullptr, false, false,
                    nullptr, false) != 0) {
    return false;
  }
  ReadResultCollector collector(static_cast<int64_t>(data->size()), data->data());
  bool ok = adapter->read(collector.GetView(), data->size(), 0, file, {}) ==
            static_cast<int>(data->size());
  ok = adapter->flush(file) == 0 && ok;
  return adapter->release(0, &file) == 0 && ok;
}

void BM_ReadFilesAdapter(benchmark::State& state) {
  Stack& stack = GetStack();
  ScopedExplicitNamesContext context(kUser);
  HighlevelAdapter* adapter = stack.adapter();
  static bool made = false;
  if (!made) {
    const std::string data(kSmallFileSize, 'r');
    for (int64_t i = 0; i < kSmallFiles; ++i) {
      const std::string path = "/alpha/small/read-" + std::to_string(i);
      FileHandle* file = nullptr;
      int32_t page_cache_mode = 0;
      if (adapter->create(path.c_str(), 0644, O_CREAT | O_EXCL | O_RDWR, &file,
                          &page_cache_mode, "") != 0 ||
          adapter->write(data.data(), data.size(), 0, false, file, {}) !=
              static_cast<int64_t>(data.size()) ||
          adapter->release(0, &file) != 0) {
        state.SkipWithError("cannot make the files to read");
        return;
      }
    }
    made = true;
  }
  std::vector<uint8_t> data(kSmallFileSize);
  const CallCounts before = StartCounting(stack.metadata(), stack.storage());
  int64_t failures = 0;
  int64_t next = 0;
  for (auto _ : state) {
    if (!ReadSmallFile(adapter, next, &data)) ++failures;
    next = (next + 1) % kSmallFiles;
  }
  if (failures != 0) {
    state.SkipWithError("a read step failed");
    return;
  }
  ReportRecipe(state, TakeRecipe(stack.metadata(), stack.storage(), before, state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadFilesAdapter)->Name("ReadFiles/adapter")->Iterations(kSmallFiles)
    ->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SmallFilesTmpfs(benchmark::State& state) {
  const std::string directory = TmpfsDirectory("small");
  if (mkdir(directory.c_str(), 0755) != 0) {
    state.SkipWithError("cannot make a directory in /dev/shm");
    return;
  }
  const std::string data(kSmallFileSize, 's');
  int64_t next_file = 0;
  int64_t failures = 0;
  for (auto _ : state) {
    const std::string path = directory + "/file-" + std::to_string(next_file++);
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
    if (fd < 0) {
      ++failures;
      continue;
    }
    if (pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) ++failures;
    close(fd);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || st.st_size != static_cast<off_t>(data.size())) {
      ++failures;
    }
  }
  RemoveFlatDirectory(directory);
  if (failures != 0) state.SkipWithError("a tmpfs step failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallFilesTmpfs)->Name("SmallFiles/tmpfs")->Iterations(kSmallFiles)->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvane::bench

KELVANE_BENCHMARK_MAIN_WITH_STANDIN_CPU();
