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
#include "threads/mutex.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane {
namespace {

constexpr int64_t kObjectSize = 1 << 20;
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

// One stripe of one file on one stand-in device, wired as the file layer wires it.
class Stripe {
 public:
  Stripe() {
    RPCOptions options;
    options.retry_mode = kRetryNever;
    factory_.reset(CreateStandaloneRpcChannelFactory(
        RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, options,
        std::make_shared<rpc::SSLOptions>()));
    factory_->Start();
    rpc::RpcChannel* channel = factory_->CreateRpcChannel({cluster_.DirectTarget(1)});
    channel->SetPrepareCallback([](google::protobuf::Message* message, const std::string&,
                                   pbrpc::RPCHeader::ErrorResponse*) {
      auto* request = dynamic_cast<osd::StorageServiceRequest*>(message);
      if (request == nullptr) return;
      request->set_storage_file_id(kFileId);
      *request->mutable_on_disk_format() = Format();
      request->mutable_replica_set()->Clear();
      request->mutable_replica_set()->set_version(1);
      request->mutable_replica_set()->add_device_id(1);
      request->set_device_id(1);
    });
    client_ = std::make_unique<osd::StorageService>(channel);

    pbrpc::IoPolicy policy;
    policy.set_enable_client_checksum_computation_before_write(true);
    config_ = std::make_unique<CacheConfiguration>(policy, false, 0, false);
    config_->ApplyOnDiskFormat(Format());
    checksummer_ = std::make_unique<BlockChecksummer>(kBlockSize, config_.get());
    builder_ = std::make_unique<BlockMetadataBuilder>(kBlockSize, config_.get());

    ObjectCacheIOParameters parameters;
    parameters.storage_service = client_.get();
    parameters.file_id = &kFileId;
    parameters.object_size = kObjectSize;
    parameters.block_size = kBlockSize;
    parameters.config = config_.get();
    parameters.block_checksummer = checksummer_.get();
    parameters.block_metadata_builder = builder_.get();
    parameters.update_segment_size = [](int64_t) {};
    parameters.prepare_request_cb = [] { return false; };
    parameters.finish_request_cb = [](bool) {};
    cache_ = std::make_shared<ObjectCacheIO>(std::move(parameters));
    pbrpc::OSDWriteResponse size;
    size.set_size_in_bytes(0);
    size.set_truncate_epoch(0);
    cache_->file_size_holder()->SetFromResponse(size);
  }

  ~Stripe() {
    cache_->DropObjectIfClean(0);
    cache_.reset();
    client_.reset();
    factory_->Stop();
  }

  osd::StorageService* client() { return client_.get(); }
  ObjectCacheIO* cache() { return cache_.get(); }
  const BlockMetadataBuilder* builder() const { return builder_.get(); }

 private:
  ScopedGlobalBufferPool buffer_pool_;
  standin::StorageCluster cluster_{1};
  std::unique_ptr<RpcChannelFactory> factory_;
  std::unique_ptr<osd::StorageService> client_;
  std::unique_ptr<CacheConfiguration> config_;
  std::unique_ptr<BlockChecksummer> checksummer_;
  std::unique_ptr<BlockMetadataBuilder> builder_;
  std::shared_ptr<ObjectCacheIO> cache_;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CachedObjectWriteBack(benchmark::State& state) {
  Stripe stripe;
  const std::string data(kObjectSize, 'w');
  CachedObject* object =
      stripe.cache()->GetOrCreateObject(0, 0, kObjectSize, /*no_eviction=*/true, false, false,
                                        std::nullopt, AccessPattern::kSequential);
  for (auto _ : state) {
    object->Write(0, kObjectSize, data.data(), false);
    MutexLock lock(object->mutex());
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
    osd::StorageServiceResponse response;
    RpcControl control;
    stripe.client()->write(&control, &request, &response, views);
    control.Wait();
    state.SetIterationTime(SecondsSince(start));
  }
  state.SetBytesProcessed(state.iterations() * kObjectSize);
}
BENCHMARK(BM_GeneratedClientWrite)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
