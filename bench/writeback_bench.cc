// Synchronous write-back of one dirty 1 MiB cached object against the bare generated-client
// write of the same 256 blocks, both to a stand-in storage device on loopback. Only the
// request and its answer are timed (manual time); making the object dirty again is not.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/arena.h>

#include "base/access_pattern.h"
#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/object_cache_io.h"
#include "cache/storage_io.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.rpc.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/buffer_view.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "rpc/rpc_options.h"
#include "standin/storage_service.h"
#include "standin_stripe.h"
#include "threads/mutex.h"
#include "threads/rpc_retry_mode.h"
#include "standin_cpu_reporter.h"

namespace kelvane {
namespace {

constexpr int64_t kObjectSize = 1 << 20;
// One object holds 256 blocks of this size (1048576 / 4096).
constexpr int32_t kBlockSize = 4096;
const std::string kFileId = "bench-file";

pbrpc::OnDiskFormat Format() {
  pbrpc::OnDiskFormat format;
  format.set_block_size_bytes(kBlockSize);
  format.set_object_size_bytes(kObjectSize);
  format.set_crc_method(pbrpc::OnDiskFormat::CRC_32C);
  format.set_persistent_format(pbrpc::V2_METADATA_HEADER_4K);
  return format;
}

pbrpc::IoPolicy Policy() {
  pbrpc::IoPolicy policy;
  policy.set_enable_client_checksum_computation_before_write(true);
  return policy;
}

// The bench's stripe; its object 0 is dropped before the cache goes.
class Stripe {
 public:
  Stripe() : stripe_(kFileId, Format(), Policy(), 0) {}
  // Runs before the members are destroyed, so the cache is still there. BM_CachedObjectWriteBack
  // has given back its object reference by then, as its Stripe is a local that goes at the end of
  // the function.
  ~Stripe() { stripe_.cache()->DropObjectIfClean(0); }

  osd::StorageService* client() { return stripe_.client(); }
  ObjectCacheIO* cache() { return stripe_.cache(); }
  const BlockMetadataBuilder* builder() { return stripe_.builder(); }

 private:
  // Declared before stripe_, so the pool exists before the stripe is built and outlives it.
  ScopedGlobalBufferPool buffer_pool_;
  bench::StandinStripe stripe_;
};

// Fractional seconds, the unit SetIterationTime takes, from a clock that never jumps backwards.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CachedObjectWriteBack(benchmark::State& state) {
  // The library may call this function several times while it looks for an iteration count; each
  // call builds its own stripe, outside the timed span.
  Stripe stripe;
  const std::string data(kObjectSize, 'w');
  CachedObject* object =
      stripe.cache()->GetOrCreateObject(0, 0, kObjectSize, /*no_eviction=*/true, false, false,
                                        std::nullopt, AccessPattern::kSequential);
  for (auto _ : state) {
    // Makes the whole object dirty again, so that each round has something to write back. Both
    // this and taking the lock come before the clock starts.
    object->Write(0, kObjectSize, data.data(), false);
    ObjectLock lock(object->mutex());
    const auto start = std::chrono::steady_clock::now();
    const bool written = object->WriteBackUnmutexed(&lock, false, false, false);
    state.SetIterationTime(SecondsSince(start));
    if (!written) state.SkipWithError("nothing was written");
  }
  state.SetBytesProcessed(state.iterations() * kObjectSize);
  object->refcount()->Decrease();
}
BENCHMARK(BM_CachedObjectWriteBack)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same 256 blocks with the same block list, straight through the generated client.
void BM_GeneratedClientWrite(benchmark::State& state) {
  Stripe stripe;
  std::string data(kObjectSize, 'w');
  DirectWriteSource source(kBlockSize, 0, 0, kObjectSize, data.data(), false);
  google::protobuf::Arena arena;
  // The block list and data views are prepared once, so no round times that work. The data,
  // source, arena and context stay in scope until the last call has ended, because every round
  // sends the same views.
  std::unique_ptr<WriteDataContext> context = stripe.builder()->Create(kObjectSize, &source, &arena);
  context->Process(0);
  osd::StorageServiceRequest request;
  osd::WriteRequest* write = request.mutable_write_request();
  write->set_object_number(0);
  write->set_sync(false);
  write->set_direct(true);
  write->mutable_block_metadata()->CopyFrom(*context->block_list());
  const std::vector<BufferView> views = context->data_views();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Response and control are new for each call, and building them is part of the timed span.
    osd::StorageServiceResponse response;
    RpcControl control;
    stripe.client()->write(&control, &request, &response, views);
    // Blocks until the call has ended. Without it only the start of the call would be timed, and
    // response and control could go out of scope while it still runs.
    control.Wait();
    state.SetIterationTime(SecondsSince(start));
  }
  state.SetBytesProcessed(state.iterations() * kObjectSize);
}
BENCHMARK(BM_GeneratedClientWrite)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvane

KELVANE_BENCHMARK_MAIN_WITH_STANDIN_CPU();
