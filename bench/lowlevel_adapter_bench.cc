// The inode adapter mounted through the kernel against its yardsticks, over a whole stand-in
// cluster in this process (a registry, three storage devices and the volume "alpha", all on
// loopback):
//  - SequentialWrite/mount and SequentialRead/mount: a 1 GiB file written and read in 1 MiB
//    pwrite/pread calls (what dd bs=1M does, without its process) through the kernel mount;
//    before a read pass the file's pages leave the kernel's cache, so every byte reaches the
//    adapter. SequentialWrite/adapter and SequentialRead/adapter: the same bytes through the
//    path adapter in this process. Items are bytes.
//  - StatCached/mount: stat(2) of one file of the mount, held in the kernel's cache;
//    StatCached/tmpfs: stat(2) of a file on /dev/shm.
//  - LookupCounts/adapter: increment and decrement of lookup counts by kernel inode from 8
//    threads (each its own 1024 inodes; argument 0: the inodes stay held, so no entry is born
//    or dies; 1: every increment creates the entry and its decrement erases it);
//    LookupCounts/mutex_map: the same on a std::unordered_map under one std::mutex.
// Compare sides of one invocation only. Set KELVANE_BENCH_FILE_MIB to shrink the big file.
//
// The stand-ins keep no request: repeated gigabyte passes would otherwise fill the machine
// until the kernel kills the process, and a process killed while one of its threads waits on
// its own mount never ends. A stop signal (SIGINT, SIGTERM, SIGHUP) aborts the mount's
// connection before the process exits. A read pass writes its file first when no write pass
// has (repetitions may run interleaved, in any order). One mount serves the whole run; it
// goes before exit, so no dead mount stays behind.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cache/read_result.h"
#include "inode_bench_support.h"
#include "net/scoped_global_buffer_pool.h"
#include "posix/fuse_mount.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "posix/lowlevel_adapter.h"
#include "standin/cluster.h"
#include "standin_client_options.h"
#include "volume/client_implementation.h"
#include "standin_cpu_reporter.h"

namespace kelvane::bench {
namespace {

constexpr char kUser[] = "root";
constexpr int64_t kBlock = 1 << 20;
constexpr int kCountingThreads = 8;
constexpr uint64_t kInodesPerThread = 1024;
constexpr uint64_t kFirstCountedInode = 1000;

int64_t FileBytes() {
  const char* mib = std::getenv("KELVANE_BENCH_FILE_MIB");
  const int64_t value = mib == nullptr ? 1024 : std::atoll(mib);
  return (value > 0 ? value : 1024) * kBlock;
}

standin::ClusterOptions UnrecordedCluster() {
  standin::ClusterOptions options;
  options.record_requests = false;
  return options;
}

// The cluster, both adapters and the mount; kept until exit (the client's threads may still
// reach them).
class Stack {
 public:
  Stack() {
    cluster_.CreateVolume("alpha");
    UseStandinRegistry(&options_, cluster_.registry_address());
    ScopedExplicitNamesContext context(kUser);
    path_adapter_ = std::make_unique<HighlevelAdapter>("bench_adapter", &options_,
                                                       kServiceTypeClient, nullptr, nullptr);
    path_adapter_->CreateClient();
    inode_adapter_ = std::make_unique<LowlevelAdapter>(&options_, kServiceTypeClient,
                                                       /*multi_tenant=*/false, nullptr, nullptr);
    inode_adapter_->start();
    std::string why;
    if (testing::FuseMount::Available(&why)) {
      mount_ = std::make_unique<testing::FuseMount>(inode_adapter_.get());
      if (mount_->path().empty()) mount_.reset();
    } else {
      why_no_mount_ = why;
    }
  }

  HighlevelAdapter* path_adapter() { return path_adapter_.get(); }
  LowlevelAdapter* inode_adapter() { return inode_adapter_.get(); }
  // Unmounts; the mount benchmarks skip afterwards.
  void Unmount() {
    std::lock_guard lock(mount_mutex_);
    mount_.reset();
    why_no_mount_ = "unmounted";
  }
  // Ends the mount's connection and detaches it, for a run being stopped (see
  // FuseMount::Abort).
  void AbortMount() {
    std::lock_guard lock(mount_mutex_);
    if (mount_ == nullptr || !mount_->Abort()) return;
    if (umount2(mount_->path().c_str(), MNT_DETACH) == 0) rmdir(mount_->path().c_str());
  }
  // The mount's directory, or "" (with the reason in *why) when there is none.
  std::string mount_path(std::string* why) const {
    *why = mount_ == nullptr ? "no kernel mount: " + why_no_mount_ : "";
    return mount_ == nullptr ? "" : mount_->path();
  }

 private:
  ScopedGlobalBufferPool buffer_pool_;
  standin::Cluster cluster_{UnrecordedCluster()};
  FuseOptions options_;
  std::unique_ptr<HighlevelAdapter> path_adapter_;
  std::unique_ptr<LowlevelAdapter> inode_adapter_;
  // Set by the constructor; reset under mount_mutex_ only after the benchmarks ran, which
  // read it without the lock.
  std::mutex mount_mutex_;
  std::unique_ptr<testing::FuseMount> mount_;
  std::string why_no_mount_;
};

// The stack once some benchmark built it; null before.
std::atomic<Stack*> built_stack{nullptr};

Stack& GetStack() {
  static Stack* const stack = [] {
    auto* made = new Stack();
    built_stack.store(made);
    return made;
  }();
  return *stack;
}

std::string Pattern() {
  std::string block(static_cast<size_t>(kBlock), '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  return block;
}

// ---- Sequential 1 MiB transfers of the big file ----

// One pass of `bytes` through the mount; false on any failure.
bool WriteThroughMount(const std::string& path, const std::string& block, int64_t bytes) {
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  bool ok = fd >= 0;
  for (int64_t offset = 0; ok && offset < bytes; offset += kBlock) {
    ok = pwrite(fd, block.data(), block.size(), offset) == kBlock;
  }
  return fd >= 0 && close(fd) == 0 && ok;
}

bool WriteThroughAdapter(HighlevelAdapter* adapter, const char* path, const std::string& block,
                         int64_t bytes) {
  FileHandle* file = nullptr;
  int32_t page_cache_mode = 0;
  bool ok = adapter->create(path, 0644, O_CREAT | O_TRUNC | O_WRONLY, &file, &page_cache_mode,
                            nullptr) == 0;
  for (int64_t offset = 0; ok && offset < bytes; offset += kBlock) {
    ok = adapter->write(block.data(), block.size(), offset, false, file, {}) == kBlock;
  }
  if (file != nullptr) ok = adapter->release(0, &file) == 0 && ok;
  return ok;
}

constexpr char kMountFile[] = "/alpha/big-mount";
constexpr char kAdapterFile[] = "/alpha/big-adapter";

void BM_SequentialWriteMount(benchmark::State& state) {
  std::string why;
  const std::string mount = GetStack().mount_path(&why);
  if (mount.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::string path = mount + kMountFile;
  const std::string block = Pattern();
  const int64_t bytes = FileBytes();
  for (auto _ : state) {
    const bool ok = WriteThroughMount(path, block, bytes);
    if (!ok) {
      state.SkipWithError("a write through the mount failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_SequentialWriteMount)
    ->Name("SequentialWrite/mount")
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_SequentialReadMount(benchmark::State& state) {
  std::string why;
  const std::string mount = GetStack().mount_path(&why);
  if (mount.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::string path = mount + kMountFile;
  const int64_t bytes = FileBytes();
  struct stat stbuf {};
  if (stat(path.c_str(), &stbuf) != 0 || stbuf.st_size != bytes) {
    const bool written = WriteThroughMount(path, Pattern(), bytes);
    if (!written) {
      state.SkipWithError("writing the file to read through the mount failed");
      return;
    }
  }
  std::string block(static_cast<size_t>(kBlock), '\0');
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDONLY);
    bool ok = fd >= 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    for (int64_t offset = 0; ok && offset < bytes; offset += kBlock) {
      ok = pread(fd, block.data(), block.size(), offset) == kBlock;
    }
    ok = fd >= 0 && close(fd) == 0 && ok;
    if (!ok) {
      state.SkipWithError("a read through the mount failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_SequentialReadMount)
    ->Name("SequentialRead/mount")
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_SequentialWriteAdapter(benchmark::State& state) {
  HighlevelAdapter* adapter = GetStack().path_adapter();
  ScopedExplicitNamesContext context(kUser);
  const std::string block = Pattern();
  const int64_t bytes = FileBytes();
  for (auto _ : state) {
    const bool ok = WriteThroughAdapter(adapter, kAdapterFile, block, bytes);
    if (!ok) {
      state.SkipWithError("a write through the path adapter failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_SequentialWriteAdapter)
    ->Name("SequentialWrite/adapter")
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_SequentialReadAdapter(benchmark::State& state) {
  HighlevelAdapter* adapter = GetStack().path_adapter();
  ScopedExplicitNamesContext context(kUser);
  const int64_t bytes = FileBytes();
  struct stat stbuf {};
  if (adapter->fgetattr(kAdapterFile, &stbuf) != 0 || stbuf.st_size != bytes) {
    const bool written = WriteThroughAdapter(adapter, kAdapterFile, Pattern(), bytes);
    if (!written) {
      state.SkipWithError("writing the file to read through the path adapter failed");
      return;
    }
  }
  std::string block(static_cast<size_t>(kBlock), '\0');
  for (auto _ : state) {
    FileHandle* file = nullptr;
    int32_t page_cache_mode = 0;
    bool ok = adapter->open(kAdapterFile, O_RDONLY, &file, &page_cache_mode, false, false, nullptr,
                            false) == 0;
    for (int64_t offset = 0; ok && offset < bytes; offset += kBlock) {
      ReadResultCollector collector(kBlock, reinterpret_cast<uint8_t*>(block.data()));
      ok = adapter->read(collector.GetView(), kBlock, offset, file, {}) == kBlock;
    }
    if (file != nullptr) ok = adapter->release(0, &file) == 0 && ok;
    if (!ok) {
      state.SkipWithError("a read through the path adapter failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_SequentialReadAdapter)
    ->Name("SequentialRead/adapter")
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- stat of a cached file ----

void BM_StatCachedMount(benchmark::State& state) {
  std::string why;
  const std::string mount = GetStack().mount_path(&why);
  if (mount.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::string path = mount + "/alpha/stat-me";
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  if (fd < 0 || close(fd) != 0) {
    state.SkipWithError("could not create the file on the mount");
    return;
  }
  struct stat stbuf {};
  int64_t failed = 0;
  for (auto _ : state) {
    if (stat(path.c_str(), &stbuf) != 0) ++failed;
    benchmark::DoNotOptimize(stbuf);
  }
  if (failed != 0) state.SkipWithError("a stat through the mount failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatCachedMount)->Name("StatCached/mount");

void BM_StatCachedTmpfs(benchmark::State& state) {
  const std::string path = "/dev/shm/kelvane-lowlevel-bench." + std::to_string(getpid());
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  if (fd < 0 || close(fd) != 0) {
    state.SkipWithError("could not create the file on /dev/shm");
    return;
  }
  struct stat stbuf {};
  int64_t failed = 0;
  for (auto _ : state) {
    if (stat(path.c_str(), &stbuf) != 0) ++failed;
    benchmark::DoNotOptimize(stbuf);
  }
  unlink(path.c_str());
  if (failed != 0) state.SkipWithError("a stat on /dev/shm failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatCachedTmpfs)->Name("StatCached/tmpfs");

// ---- Lookup counts from 8 threads ----

uint64_t FirstInodeOf(const benchmark::State& state) {
  return kFirstCountedInode + static_cast<uint64_t>(state.thread_index()) * kInodesPerThread;
}

void BM_LookupCountsAdapter(benchmark::State& state) {
  LowlevelAdapter* adapter = GetStack().inode_adapter();
  const bool churn = state.range(0) != 0;
  const uint64_t first = FirstInodeOf(state);
  if (!churn) {
    for (uint64_t i = 0; i < kInodesPerThread; ++i)
      adapter->increment_lookup_count("", first + i, 1);
  }
  uint64_t i = 0;
  for (auto _ : state) {
    const uint64_t inode = first + (i++ % kInodesPerThread);
    adapter->increment_lookup_count("", inode, 1);
    benchmark::DoNotOptimize(adapter->decrement_lookup_count("", inode, 1));
  }
  if (!churn) {
    for (uint64_t j = 0; j < kInodesPerThread; ++j)
      adapter->decrement_lookup_count("", first + j, 1);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_LookupCountsAdapter)
    ->Name("LookupCounts/adapter")
    ->Arg(0)
    ->Arg(1)
    ->Threads(kCountingThreads)
    ->UseRealTime();

// The yardstick: one map, one mutex, the same rules (an entry lives while its count is above 0).
struct MutexMap {
  std::mutex mutex;
  std::unordered_map<uint64_t, uint64_t> counts;  // guarded by mutex

  void Increment(uint64_t inode, uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex);
    counts[inode] += count;
  }
  uint64_t Decrement(uint64_t inode, uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = counts.find(inode);
    if (it == counts.end()) return 0;
    if (it->second <= count) {
      counts.erase(it);
      return 0;
    }
    return it->second -= count;
  }
};

void BM_LookupCountsMutexMap(benchmark::State& state) {
  static MutexMap* const map = new MutexMap();
  const bool churn = state.range(0) != 0;
  const uint64_t first = FirstInodeOf(state);
  if (!churn) {
    for (uint64_t i = 0; i < kInodesPerThread; ++i) map->Increment(first + i, 1);
  }
  uint64_t i = 0;
  for (auto _ : state) {
    const uint64_t inode = first + (i++ % kInodesPerThread);
    map->Increment(inode, 1);
    benchmark::DoNotOptimize(map->Decrement(inode, 1));
  }
  if (!churn) {
    for (uint64_t j = 0; j < kInodesPerThread; ++j) map->Decrement(first + j, 1);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_LookupCountsMutexMap)
    ->Name("LookupCounts/mutex_map")
    ->Arg(0)
    ->Arg(1)
    ->Threads(kCountingThreads)
    ->UseRealTime();

}  // namespace
}  // namespace kelvane::bench

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that only the watcher takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, signal);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::thread([stop_signals] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    if (kelvane::bench::Stack* stack = kelvane::bench::built_stack.load()) stack->AbortMount();
    _exit(128 + signal);
  }).detach();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kelvane::bench::RunBenchmarksWithStandinCpu();
  benchmark::Shutdown();
  // The cluster and adapters stay (the client's threads may still reach them); the mount goes
  // while its server still runs.
  if (kelvane::bench::Stack* stack = kelvane::bench::built_stack.load()) stack->Unmount();
  return 0;
}
