// A read of one whole 1 MiB object that is not cached, through a cached full object, against
// the generated client's own read of the same bytes from the same stand-in storage device on
// loopback. The cached object adopts the received buffer and hands views of it to the
// reader, so its data part should be copied nowhere: each benchmark reports the bytes the
// memory-bandwidth monitor saw written per read ("written_per_read"), which must be equal
// for both. Run with and without client CRC verification (CRC-32C when on).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "cache/cache_configuration.h"
#include "cache/cached_full_object.h"
#include "cache/file_size_holder.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_io.h"
#include "cache/read_result.h"
#include "cache/storage_io.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.rpc.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metrics/memory_bandwidth_monitor.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "rpc/rpc_options.h"
#include "standin/storage_service.h"
#include "standin_stripe.h"
#include "standin_cpu_reporter.h"

namespace kelvane::bench {
namespace {

constexpr int64_t kObjectSize = 1 << 20;
constexpr int32_t kBlockSize = 4096;
const char* const kFileId = "bench-stripe";

pbrpc::OnDiskFormat Format(pbrpc::OnDiskFormat::CrcMethod crc_method) {
  pbrpc::OnDiskFormat format;
  format.set_block_size_bytes(kBlockSize);
  format.set_object_size_bytes(kObjectSize);
  format.set_crc_method(crc_method);
  return format;
}

pbrpc::IoPolicy Policy(pbrpc::OnDiskFormat::CrcMethod crc_method) {
  pbrpc::IoPolicy policy;
  policy.set_enable_client_checksum_verification_after_read(crc_method !=
                                                            pbrpc::OnDiskFormat::NO_CRC);
  return policy;
}

// One stored 1 MiB object and fresh, empty cached objects for it.
class Stripe {
 public:
  explicit Stripe(pbrpc::OnDiskFormat::CrcMethod crc_method)
      : stripe_(kFileId, Format(crc_method), Policy(crc_method), kObjectSize) {
    std::string data(kObjectSize, '\0');
    for (int64_t i = 0; i < kObjectSize; ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    stripe_.cluster()->Store({1}, kFileId, kObjectSize, kBlockSize, crc_method, 0, data);
  }

  // A new, empty object 0 with its memory charged.
  std::unique_ptr<CachedFullObject> NewObject() {
    CachedObjectParameters parameters{};
    parameters.owner = stripe_.shared_cache();
    parameters.storage_service = stripe_.client();
    parameters.file_id = &stripe_.file_id();
    parameters.object_no = 0;
    parameters.object_size = kObjectSize;
    parameters.block_size = kBlockSize;
    parameters.config = stripe_.config();
    parameters.file_size_holder = stripe_.cache()->file_size_holder();
    parameters.block_checksummer = stripe_.checksummer();
    parameters.block_metadata_builder = stripe_.builder();
    parameters.prepare_request_cb = [] { return false; };
    parameters.finish_request_cb = [](bool) {};
    parameters.allocator = allocator_;
    auto object = std::make_unique<CachedFullObject>(parameters, PagecacheStoreCallback());
    object->ChargeMemoryForRange(0, kObjectSize);
    return object;
  }

  osd::StorageService* client() { return stripe_.client(); }

 private:
  StandinStripe stripe_;
  std::shared_ptr<ObjectCacheAllocator> allocator_ =
      std::make_shared<ObjectCacheAllocator>(1LL << 30);
};

pbrpc::OnDiskFormat::CrcMethod CrcMethodOf(const benchmark::State& state) {
  return state.range(0) != 0 ? pbrpc::OnDiskFormat::CRC_32_ISCSI : pbrpc::OnDiskFormat::NO_CRC;
}

void ReportPerRead(benchmark::State& state, int64_t written_before) {
  state.SetBytesProcessed(state.iterations() * kObjectSize);
  state.counters["written_per_read"] = benchmark::Counter(
      static_cast<double>(MemoryBandwidthMonitor::Get()->written_bytes() - written_before) /
      static_cast<double>(state.iterations()));
}

void BM_CachedFullObjectMiss(benchmark::State& state) {
  Stripe stripe(CrcMethodOf(state));
  const int64_t written_before = MemoryBandwidthMonitor::Get()->written_bytes();
  for (auto _ : state) {
    std::unique_ptr<CachedFullObject> object = stripe.NewObject();
    ReadResultCollector collector(kObjectSize, nullptr);
    const int64_t bytes =
        object->Read(Range(0, kObjectSize), collector.GetView(), /*is_prefetch=*/false, nullptr);
    if (bytes != kObjectSize) state.SkipWithError("short read");
    benchmark::DoNotOptimize(collector.ConvertAlreadySortedList(-1));
    object->ReleaseMemory();
  }
  ReportPerRead(state, written_before);
}

void BM_GeneratedClientRead(benchmark::State& state) {
  Stripe stripe(CrcMethodOf(state));
  const int64_t written_before = MemoryBandwidthMonitor::Get()->written_bytes();
  for (auto _ : state) {
    osd::StorageServiceRequest request;
    osd::ReadRequest* read = request.mutable_read_request();
    read->set_object_number(0);
    read->set_offset_in_object(0);
    read->set_bytes_to_read(kObjectSize);
    osd::StorageServiceResponse response;
    RpcControl control;
    stripe.client()->read(&control, &request, &response, kObjectSize);
    control.Wait();
    if (control.data().size() != kObjectSize) state.SkipWithError("short read");
    benchmark::DoNotOptimize(response.read_response().block_metadata_size());
  }
  ReportPerRead(state, written_before);
}

BENCHMARK(BM_CachedFullObjectMiss)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GeneratedClientRead)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvane::bench

int main(int argc, char** argv) {
  // Buffers may be released by threads still running at exit.
  new kelvane::ScopedGlobalBufferPool();
  benchmark::Initialize(&argc, argv);
  kelvane::bench::RunBenchmarksWithStandinCpu();
  benchmark::Shutdown();
  return 0;
}
