// One stripe cache of one file over one stand-in storage device on loopback, wired as the
// file layer wires it (the envelope names the file, its format and replica set {1}; calls are
// never retried), for the benchmarks of the data path. Header-only; benchmarks only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/access_pattern.h"
#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/object_cache_io.h"
#include "cache/read_result.h"
#include "cache/storage_io.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.rpc.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_options.h"
#include "standin/storage_service.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane::bench {

// `size` bytes that differ from block to block.
inline std::string Pattern(int64_t size) {
  std::string data(size, '\0');
  for (int64_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  return data;
}

// Reads the whole object through its own read path and pins it, so that it serves every
// later read from memory and a read that consumed every block does not drop it.
inline void CacheAndPin(ObjectCacheIO* cache, int64_t object_no, int64_t object_size) {
  CachedObject* object = cache->GetOrCreateObject(object_no, 0, object_size,
                                                  /*no_eviction=*/false, false, false,
                                                  std::nullopt, AccessPattern::kSequential);
  object->Pin();
  ReadResultCollector collector(object_size, nullptr);
  object->Read(Range(0, object_size), collector.GetView(), /*is_prefetch=*/false, nullptr);
  object->refcount()->Decrease();
}

class StandinStripe {
 public:
  // The stripe's size record starts at `initial_size`.
  StandinStripe(std::string file_id, const pbrpc::OnDiskFormat& format,
                const pbrpc::IoPolicy& policy, int64_t initial_size)
      : file_id_(std::move(file_id)), format_(format) {
    RPCOptions options;
    options.retry_mode = kRetryNever;
    factory_.reset(CreateStandaloneRpcChannelFactory(
        RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, options,
        std::make_shared<rpc::SSLOptions>()));
    factory_->Start();
    rpc::RpcChannel* channel = factory_->CreateRpcChannel({cluster_.DirectTarget(1)});
    channel->SetPrepareCallback([this](google::protobuf::Message* message, const std::string&,
                                       pbrpc::RPCHeader::ErrorResponse*) {
      auto* request = dynamic_cast<osd::StorageServiceRequest*>(message);
      if (request == nullptr) return;
      request->set_storage_file_id(file_id_);
      *request->mutable_on_disk_format() = format_;
      request->mutable_replica_set()->Clear();
      request->mutable_replica_set()->set_version(1);
      request->mutable_replica_set()->add_device_id(1);
      request->set_device_id(1);
    });
    client_ = std::make_unique<osd::StorageService>(channel);

    const int32_t block_size = static_cast<int32_t>(format_.block_size_bytes());
    config_ = std::make_unique<CacheConfiguration>(policy, false, initial_size, false);
    config_->ApplyOnDiskFormat(format_);
    checksummer_ = std::make_unique<BlockChecksummer>(block_size, config_.get());
    builder_ = std::make_unique<BlockMetadataBuilder>(block_size, config_.get());

    ObjectCacheIOParameters parameters;
    parameters.storage_service = client_.get();
    parameters.file_id = &file_id_;
    parameters.object_size = format_.object_size_bytes();
    parameters.block_size = block_size;
    parameters.config = config_.get();
    parameters.block_checksummer = checksummer_.get();
    parameters.block_metadata_builder = builder_.get();
    parameters.update_segment_size = [](const FileSizeRecord&) {};
    parameters.prepare_request_cb = [] { return false; };
    parameters.finish_request_cb = [](bool) {};
    cache_ = std::make_shared<ObjectCacheIO>(std::move(parameters));
    pbrpc::OSDWriteResponse size;
    size.set_size_in_bytes(initial_size);
    size.set_truncate_epoch(0);
    cache_->file_size_holder()->SetFromResponse(size);
  }

  ~StandinStripe() {
    cache_.reset();
    client_.reset();
    factory_->Stop();
  }

  StandinStripe(const StandinStripe&) = delete;
  StandinStripe& operator=(const StandinStripe&) = delete;

  standin::StorageCluster* cluster() { return &cluster_; }
  osd::StorageService* client() { return client_.get(); }
  ObjectCacheIO* cache() { return cache_.get(); }
  const std::shared_ptr<ObjectCacheIO>& shared_cache() { return cache_; }
  CacheConfiguration* config() { return config_.get(); }
  BlockChecksummer* checksummer() { return checksummer_.get(); }
  BlockMetadataBuilder* builder() { return builder_.get(); }
  const std::string& file_id() const { return file_id_; }

 private:
  const std::string file_id_;
  const pbrpc::OnDiskFormat format_;
  standin::StorageCluster cluster_{1};
  std::unique_ptr<RpcChannelFactory> factory_;
  std::unique_ptr<osd::StorageService> client_;
  std::unique_ptr<CacheConfiguration> config_;
  std::unique_ptr<BlockChecksummer> checksummer_;
  std::unique_ptr<BlockMetadataBuilder> builder_;
  std::shared_ptr<ObjectCacheIO> cache_;
};

}  // namespace kelvane::bench
