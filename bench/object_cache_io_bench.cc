// The stripe cache's entry points against their peers, on stand-in storage devices on
// loopback.
//
// Cached read hits through ObjectCacheIO::Read over 64 cached 1 MiB objects (1 MiB
// sequential and 4 KiB at random offsets, 1 to 64 threads, into buffer-backed and list-mode
// collectors) against a memcpy of the same bytes, a 4 KiB pread from a tmpfs file and a plain
// map of vectors under one mutex. The objects are pinned so that a read which has now
// consumed every block does not drop them; the reads pass the Sequential pattern (a Random
// one bypasses the cache by design).
//
// The uncontended cost of each stripe-wide lock, taken as the stripe's own code takes it.
//
// Sequential 1 MiB appends through ObjectCacheIO::Write with write-back to the stand-in
// against the bare generated-client write of the same bytes, one and four writers, and the
// latency of a cached 4 KiB read of the same stripe while a writer keeps the back-pressure
// busy. Appends wrap after kWriteWindow objects so that the stand-in's memory stays bounded.
// The write-backs still in flight when a run ends (at most the dirty-object limit) are not
// timed.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <google/protobuf/arena.h>

#include "base/access_pattern.h"
#include "cache/cached_object.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_io.h"
#include "base/range.h"
#include "cache/read_result.h"
#include "cache/storage_io.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.rpc.h"
#include "latency_counters.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/buffer_view.h"
#include "net/scoped_global_buffer_pool.h"
#include "rpc/rpc_control.h"
#include "standin_stripe.h"
#include "threads/mutex.h"
#include "standin_cpu_reporter.h"

namespace kelvane::bench {
namespace {

constexpr int64_t kObjectSize = 1 << 20;
constexpr int32_t kBlockSize = 4096;
constexpr int64_t kHitObjects = 64;
constexpr int64_t kSmallRead = 4096;
constexpr int64_t kWriteWindow = 256;
constexpr int64_t kCacheBudget = 512LL << 20;

pbrpc::OnDiskFormat Format() {
  pbrpc::OnDiskFormat format;
  format.set_block_size_bytes(kBlockSize);
  format.set_object_size_bytes(kObjectSize);
  format.set_crc_method(pbrpc::OnDiskFormat::CRC_32_ISCSI);
  return format;
}

// CRCs are the storage side's business here, so both sides of each comparison move the same
// bytes and nothing else.
pbrpc::IoPolicy Policy() { return pbrpc::IoPolicy(); }

// 64 stored objects, all cached and pinned. Lives as long as the process (benchmark threads
// of several runs share it).
class HitStripe {
 public:
  static HitStripe* Get() {
    static HitStripe* const stripe = new HitStripe();
    return stripe;
  }

  ObjectCacheIO* cache() { return stripe_.cache(); }
  const std::string& bytes() const { return bytes_; }

 private:
  HitStripe()
      : stripe_("bench-hits", Format(), Policy(), kHitObjects * kObjectSize),
        bytes_(Pattern(kHitObjects * kObjectSize)) {
    stripe_.cluster()->Store({1}, "bench-hits", kObjectSize, kBlockSize,
                             pbrpc::OnDiskFormat::CRC_32_ISCSI, 0, bytes_);
    for (int64_t object_no = 0; object_no < kHitObjects; ++object_no) {
      CacheAndPin(stripe_.cache(), object_no, kObjectSize);
    }
    stripe_.cluster()->ClearRequests();
  }

  StandinStripe stripe_;
  const std::string bytes_;
};

// Each thread's next offset: sequential 1 MiB reads walk the objects in turn, 4 KiB reads
// pick a random block-aligned offset.
class Offsets {
 public:
  Offsets(int64_t read_size, int thread_index)
      : read_size_(read_size), random_(static_cast<uint32_t>(thread_index) * 7919 + 1),
        next_object_(thread_index % kHitObjects) {}

  // The object number and the offset in it.
  std::pair<int64_t, int64_t> Next() {
    if (read_size_ == kObjectSize) {
      const int64_t object_no = next_object_;
      next_object_ = (next_object_ + 1) % kHitObjects;
      return {object_no, 0};
    }
    const int64_t block = static_cast<int64_t>(random_() % (kHitObjects * kObjectSize /
                                                            kSmallRead));
    return {block * kSmallRead / kObjectSize, block * kSmallRead % kObjectSize};
  }

 private:
  const int64_t read_size_;
  std::minstd_rand random_;
  int64_t next_object_;
};

// range(0): read size; range(1): 1 for list mode, 0 for a buffer-backed collector.
void BM_CachedReadHit(benchmark::State& state) {
  HitStripe* stripe = HitStripe::Get();
  const int64_t size = state.range(0);
  const bool list_mode = state.range(1) != 0;
  std::vector<uint8_t> buffer(size);
  Offsets offsets(size, state.thread_index());
  for (auto _ : state) {
    const auto [object_no, begin] = offsets.Next();
    ReadResultCollector collector(size, list_mode ? nullptr : buffer.data());
    const int64_t bytes = stripe->cache()->Read(
        object_no, Range(begin, size), *collector.GetView(), /*odirect=*/false, 0, IoCallback(),
        AccessPattern::kSequential, nullptr);
    if (bytes != size) {
      state.SkipWithError("short read");
      break;
    }
    benchmark::DoNotOptimize(collector.ConvertAlreadySortedList(-1).data());
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// The same bytes copied out of one flat buffer.
void BM_MemcpyPeer(benchmark::State& state) {
  const std::string& bytes = HitStripe::Get()->bytes();
  const int64_t size = state.range(0);
  std::vector<char> buffer(size);
  Offsets offsets(size, state.thread_index());
  for (auto _ : state) {
    const auto [object_no, begin] = offsets.Next();
    std::memcpy(buffer.data(), bytes.data() + object_no * kObjectSize + begin, size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// The same bytes in a file on tmpfs.
class TmpfsFile {
 public:
  static TmpfsFile* Get() {
    static TmpfsFile* const file = new TmpfsFile();
    return file;
  }
  int fd() const { return fd_; }

 private:
  TmpfsFile() {
    char path[] = "/dev/shm/object_cache_io_bench.XXXXXX";
    fd_ = mkstemp(path);
    if (fd_ < 0) return;
    unlink(path);
    const std::string& bytes = HitStripe::Get()->bytes();
    int64_t written = 0;
    while (written < static_cast<int64_t>(bytes.size())) {
      const ssize_t n = pwrite(fd_, bytes.data() + written, bytes.size() - written, written);
      if (n <= 0) {
        close(fd_);
        fd_ = -1;
        return;
      }
      written += n;
    }
  }
  int fd_ = -1;
};

void BM_PreadTmpfsPeer(benchmark::State& state) {
  const int fd = TmpfsFile::Get()->fd();
  if (fd < 0) {
    state.SkipWithError("no file on /dev/shm");
    return;
  }
  const int64_t size = state.range(0);
  std::vector<char> buffer(size);
  Offsets offsets(size, state.thread_index());
  for (auto _ : state) {
    const auto [object_no, begin] = offsets.Next();
    if (pread(fd, buffer.data(), size, object_no * kObjectSize + begin) != size) {
      state.SkipWithError("short pread");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// The simplest cache one could write: a map of vectors under one mutex.
class MapCache {
 public:
  static MapCache* Get() {
    static MapCache* const cache = new MapCache();
    return cache;
  }

  void Read(int64_t object_no, int64_t begin, int64_t size, char* destination) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto position = objects_.find(object_no);
    if (position == objects_.end()) return;
    std::memcpy(destination, position->second.data() + begin, size);
  }

 private:
  MapCache() {
    const std::string& bytes = HitStripe::Get()->bytes();
    for (int64_t object_no = 0; object_no < kHitObjects; ++object_no) {
      const char* begin = bytes.data() + object_no * kObjectSize;
      objects_.emplace(object_no, std::vector<char>(begin, begin + kObjectSize));
    }
  }

  std::mutex mutex_;
  std::unordered_map<int64_t, std::vector<char>> objects_;
};

void BM_MutexMapPeer(benchmark::State& state) {
  MapCache* cache = MapCache::Get();
  const int64_t size = state.range(0);
  std::vector<char> buffer(size);
  Offsets offsets(size, state.thread_index());
  for (auto _ : state) {
    const auto [object_no, begin] = offsets.Next();
    cache->Read(object_no, begin, size, buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void HitArguments(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"size", "list"});
  for (int64_t size : {kObjectSize, kSmallRead}) {
    for (int64_t list_mode : {0, 1}) benchmark->Args({size, list_mode});
  }
}

BENCHMARK(BM_CachedReadHit)->Apply(HitArguments)->ThreadRange(1, 64)->UseRealTime();
BENCHMARK(BM_MemcpyPeer)->Arg(kObjectSize)->Arg(kSmallRead)->ThreadRange(1, 64)->UseRealTime();
BENCHMARK(BM_PreadTmpfsPeer)->Arg(kSmallRead)->ThreadRange(1, 64)->UseRealTime();
BENCHMARK(BM_MutexMapPeer)->Arg(kSmallRead)->ThreadRange(1, 64)->UseRealTime();

// ---- The stripe-wide locks, uncontended ----

// A stripe cache that lets the benchmark take its locks as its own operations do.
class LockProbe : public ObjectCacheIO {
 public:
  using ObjectCacheIO::ObjectCacheIO;

  void OperationsShared() { ReaderLock lock(&operations_lock_); }
  void UnalignedDirectShared() { ReaderLock lock(&annex_->unaligned_direct_lock); }
  void CacheLocked() { CacheLock lock(this); }
};

class LockStripe {
 public:
  LockStripe() : stripe_("bench-locks", Format(), Policy(), 0) {
    ObjectCacheIOParameters parameters;
    parameters.storage_service = stripe_.client();
    parameters.file_id = &stripe_.file_id();
    parameters.object_size = kObjectSize;
    parameters.block_size = kBlockSize;
    parameters.config = stripe_.config();
    parameters.block_checksummer = stripe_.checksummer();
    parameters.block_metadata_builder = stripe_.builder();
    parameters.update_segment_size = [](const FileSizeRecord&) {};
    parameters.prepare_request_cb = [] { return false; };
    parameters.finish_request_cb = [](bool) {};
    probe_ = std::make_shared<LockProbe>(std::move(parameters));
  }
  ~LockStripe() { probe_.reset(); }

  LockProbe* probe() { return probe_.get(); }

 private:
  StandinStripe stripe_;
  std::shared_ptr<LockProbe> probe_;
};

void BM_OperationsLockShared(benchmark::State& state) {
  LockStripe stripe;
  for (auto _ : state) stripe.probe()->OperationsShared();
}
BENCHMARK(BM_OperationsLockShared);

void BM_UnalignedDirectLockShared(benchmark::State& state) {
  LockStripe stripe;
  for (auto _ : state) stripe.probe()->UnalignedDirectShared();
}
BENCHMARK(BM_UnalignedDirectLockShared);

void BM_CachedOperationArbitration(benchmark::State& state) {
  LockStripe stripe;
  for (auto _ : state) {
    stripe.probe()->StartCachedOperation(0);
    stripe.probe()->EndCachedOperation(0);
  }
}
BENCHMARK(BM_CachedOperationArbitration);

void BM_CacheLock(benchmark::State& state) {
  LockStripe stripe;
  for (auto _ : state) stripe.probe()->CacheLocked();
}
BENCHMARK(BM_CacheLock);

// ---- Appends with write-back ----

// Object 0 is stored, cached and pinned (the lookup target); appends go to objects
// 1..kWriteWindow in turn, then wrap.
class WriteStripe {
 public:
  static WriteStripe* Get() {
    static WriteStripe* const stripe = new WriteStripe();
    return stripe;
  }

  ObjectCacheIO* cache() { return stripe_.cache(); }
  const std::string& data() const { return data_; }
  int64_t NextObject() { return 1 + next_.fetch_add(1) % kWriteWindow; }
  // Keeps the stand-in's request records from growing without bound.
  void MaybeClearRequests(int64_t iteration) {
    if (iteration % 64 == 63) stripe_.cluster()->ClearRequests();
  }

 private:
  WriteStripe()
      : stripe_("bench-writes", Format(), Policy(), kObjectSize), data_(Pattern(kObjectSize)) {
    stripe_.cluster()->Store({1}, "bench-writes", kObjectSize, kBlockSize,
                             pbrpc::OnDiskFormat::CRC_32_ISCSI, 0, data_);
    CacheAndPin(stripe_.cache(), 0, kObjectSize);
  }

  StandinStripe stripe_;
  const std::string data_;
  std::atomic<int64_t> next_{0};
};

void BM_CachedAppend(benchmark::State& state) {
  WriteStripe* stripe = WriteStripe::Get();
  int64_t iteration = 0;
  for (auto _ : state) {
    stripe->cache()->Write(stripe->NextObject(), Range(0, kObjectSize), stripe->data().data(),
                           /*sync=*/false, /*odirect=*/false, IoCallback(),
                           /*deallocate=*/false, std::nullopt, AccessPattern::kSequential);
    stripe->MaybeClearRequests(iteration++);
  }
  state.SetBytesProcessed(state.iterations() * kObjectSize);
}
BENCHMARK(BM_CachedAppend)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The stand-in file of the bare writes; shared by the writer threads of a run.
class BareWriteStripe {
 public:
  static BareWriteStripe* Get() {
    static BareWriteStripe* const stripe = new BareWriteStripe();
    return stripe;
  }
  osd::StorageService* client() { return stripe_.client(); }
  const BlockMetadataBuilder* builder() { return stripe_.builder(); }
  int64_t NextObject() { return 1 + next_.fetch_add(1) % kWriteWindow; }
  void MaybeClearRequests(int64_t iteration) {
    if (iteration % 64 == 63) stripe_.cluster()->ClearRequests();
  }

 private:
  BareWriteStripe() : stripe_("bench-bare-writes", Format(), Policy(), 0) {}

  StandinStripe stripe_;
  std::atomic<int64_t> next_{0};
};

// The same bytes, one synchronous generated-client write per object, its block list built
// for each request as a writer must.
void BM_GeneratedClientAppend(benchmark::State& state) {
  BareWriteStripe* stripe = BareWriteStripe::Get();
  const std::string data = Pattern(kObjectSize);
  int64_t iteration = 0;
  for (auto _ : state) {
    DirectWriteSource source(kBlockSize, 0, 0, kObjectSize, data.data(), false);
    google::protobuf::Arena arena;
    std::unique_ptr<WriteDataContext> context =
        stripe->builder()->Create(kObjectSize, &source, &arena);
    context->Process(0);
    osd::StorageServiceRequest request;
    osd::WriteRequest* write = request.mutable_write_request();
    write->set_object_number(stripe->NextObject());
    write->set_sync(false);
    write->mutable_block_metadata()->CopyFrom(*context->block_list());
    osd::StorageServiceResponse response;
    RpcControl control;
    stripe->client()->write(&control, &request, &response, context->data_views());
    control.Wait();  // throws the call's error
    stripe->MaybeClearRequests(iteration++);
  }
  state.SetBytesProcessed(state.iterations() * kObjectSize);
}
BENCHMARK(BM_GeneratedClientAppend)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// One writer appends while another thread reads 4 KiB of the pinned object 0 of the same
// stripe again and again; the reader's latencies are reported.
void BM_LookupDuringWriteBack(benchmark::State& state) {
  WriteStripe* stripe = WriteStripe::Get();
  std::atomic<bool> stop{false};
  std::vector<double> round_trips_us;
  std::thread reader([&] {
    std::vector<uint8_t> buffer(kSmallRead);
    int64_t begin = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      ReadResultCollector collector(kSmallRead, buffer.data());
      const auto start = std::chrono::steady_clock::now();
      stripe->cache()->Read(0, Range(begin, kSmallRead), *collector.GetView(), false, 0,
                            IoCallback(), AccessPattern::kSequential, nullptr);
      round_trips_us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
      begin = (begin + kSmallRead) % kObjectSize;
    }
  });
  int64_t iteration = 0;
  for (auto _ : state) {
    stripe->cache()->Write(stripe->NextObject(), Range(0, kObjectSize), stripe->data().data(),
                           false, false, IoCallback(), false, std::nullopt,
                           AccessPattern::kSequential);
    stripe->MaybeClearRequests(iteration++);
  }
  stop.store(true);
  reader.join();
  state.SetBytesProcessed(state.iterations() * kObjectSize);
  state.counters["lookups"] = static_cast<double>(round_trips_us.size());
  ReportLatency(state, round_trips_us);
}
BENCHMARK(BM_LookupDuringWriteBack)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvane::bench

int main(int argc, char** argv) {
  // Buffers may be released by threads still running at exit.
  new kelvane::ScopedGlobalBufferPool();
  kelvane::ObjectCacheAllocator::GetInstance()->SetTotalCacheSize(kelvane::bench::kCacheBudget);
  benchmark::Initialize(&argc, argv);
  kelvane::bench::RunBenchmarksWithStandinCpu();
  benchmark::Shutdown();
  return 0;
}
