// Objects per second through a stripe's prefetch queue: one PrefetchOperation over N stored
// 1 MiB objects handed to PrefetchObjectsOfRange, timed until every sub-operation has
// finished. The peer is the stand-in's own limit for the same reads: N bare generated-client
// reads of whole objects, all in flight at once as the queue's handlers (one per queued
// object, up to the "prefetch" pool's threads) keep them. Dropping the prefetched objects
// between iterations is not timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache/object_cache_allocator.h"
#include "cache/object_cache_io.h"
#include "cache/prefetch_operation.h"
#include "base/range.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.rpc.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/scoped_global_buffer_pool.h"
#include "rpc/rpc_control.h"
#include "standin_stripe.h"
#include "standin_cpu_reporter.h"

namespace kelvane::bench {
namespace {

constexpr int64_t kObjectSize = 1 << 20;
constexpr int32_t kBlockSize = 4096;
constexpr int64_t kMaxObjects = 128;
const char* const kFileId = "bench-prefetch";

pbrpc::OnDiskFormat Format() {
  pbrpc::OnDiskFormat format;
  format.set_block_size_bytes(kBlockSize);
  format.set_object_size_bytes(kObjectSize);
  format.set_crc_method(pbrpc::OnDiskFormat::CRC_32_ISCSI);
  return format;
}

// kMaxObjects stored objects; nothing cached.
class Stripe {
 public:
  Stripe() : stripe_(kFileId, Format(), pbrpc::IoPolicy(), kMaxObjects * kObjectSize) {
    std::string data(kMaxObjects * kObjectSize, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    stripe_.cluster()->Store({1}, kFileId, kObjectSize, kBlockSize,
                             pbrpc::OnDiskFormat::CRC_32_ISCSI, 0, data);
    stripe_.cluster()->ClearRequests();
  }
  ~Stripe() { DropAll(); }

  ObjectCacheIO* cache() { return stripe_.cache(); }
  osd::StorageService* client() { return stripe_.client(); }

  // Drops every cached object; a handler may still hold its last reference for a moment.
  void DropAll() {
    while (cache()->cached_object_count() > 0) {
      for (int64_t object_no = 0; object_no < kMaxObjects; ++object_no) {
        cache()->DropObjectIfClean(object_no);
      }
      if (cache()->cached_object_count() > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    stripe_.cluster()->ClearRequests();
  }

 private:
  StandinStripe stripe_;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PrefetchQueue(benchmark::State& state) {
  const int64_t objects = state.range(0);
  Stripe stripe;
  for (auto _ : state) {
    auto operation = std::make_shared<PrefetchOperation>(Range(0, objects * kObjectSize));
    const auto start = std::chrono::steady_clock::now();
    {
      PrefetchOperation::Range root = operation->CreateRange();
      stripe.cache()->PrefetchObjectsOfRange(root);
    }  // the root handle is a share of nothing once split
    while (!operation->AllSubOperationsFinished()) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    state.SetIterationTime(SecondsSince(start));
    if (!operation->AllSubOperationsSucceeded()) {
      state.SkipWithError("a prefetch failed");
      break;
    }
    stripe.DropAll();
  }
  state.SetItemsProcessed(state.iterations() * objects);
  state.SetBytesProcessed(state.iterations() * objects * kObjectSize);
}

void BM_GeneratedClientReads(benchmark::State& state) {
  const int64_t objects = state.range(0);
  Stripe stripe;
  std::vector<osd::StorageServiceRequest> requests(objects);
  for (int64_t object_no = 0; object_no < objects; ++object_no) {
    osd::ReadRequest* read = requests[object_no].mutable_read_request();
    read->set_object_number(object_no);
    read->set_offset_in_object(0);
    read->set_bytes_to_read(kObjectSize);
  }
  for (auto _ : state) {
    std::vector<osd::StorageServiceResponse> responses(objects);
    std::vector<RpcControl> controls(objects);
    const auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < objects; ++i) {
      stripe.client()->read(&controls[i], &requests[i], &responses[i], kObjectSize);
    }
    bool short_read = false;
    for (int64_t i = 0; i < objects; ++i) {
      controls[i].Wait();
      short_read |= controls[i].data().size() != kObjectSize;
    }
    state.SetIterationTime(SecondsSince(start));
    if (short_read) {
      state.SkipWithError("short read");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * objects);
  state.SetBytesProcessed(state.iterations() * objects * kObjectSize);
}

BENCHMARK(BM_PrefetchQueue)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Arg(kMaxObjects)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneratedClientReads)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Arg(kMaxObjects)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvane::bench

int main(int argc, char** argv) {
  // Buffers may be released by threads still running at exit.
  new kelvane::ScopedGlobalBufferPool();
  kelvane::ObjectCacheAllocator::GetInstance()->SetTotalCacheSize(1LL << 30);
  benchmark::Initialize(&argc, argv);
  kelvane::bench::RunBenchmarksWithStandinCpu();
  benchmark::Shutdown();
  return 0;
}
