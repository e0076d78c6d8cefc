// The client side of one stripe file on the storage services.
//
// `OsdClientFactory` makes storage-service clients (a generated stub over a channel of its
// own, targets set later). `BaseFileFactory` makes the `BaseFile` of each stripe of a segment.
// A `BaseFile` owns the stripe's client, whose targets are the stripe's replica set, and the
// stripe's object cache. It prepares every request of the stripe just before it is sent
// (device, capability and replica set from the file's CredentialsHolder, storage file id,
// on-disk format, the mark of the first request after creation), refuses modifications of an
// immutable file locally, holds the stripe's other requests until the first request after
// creation has finished, starts a renewal when a service reports outdated credentials and
// answers the stripe's part of the changed-objects query.
//
// Threads: requests are prepared and error answers seen on RPC threads, the gate is passed
// on cache threads; the gate flags are atomics and waiters re-check under `mutex_`. The
// replica-set version only rises (compare-and-swap), so only the preparation that raises it
// resets the targets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cache/object_cache_io.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.rpc.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "threads/mutex.h"

namespace google::protobuf {
class Message;
}

namespace kelvane {

class BlockChecksummer;
class BlockCrypto;
class BlockMetadataBuilder;
class CacheConfiguration;
class CredentialsHolder;
class FileKeyManager;
class FileSizeSink;
class RpcChannelFactory;

// Called on every prepared request with the stripe number (the coded segment's hook).
using StorageRequestCallback = std::function<void(osd::StorageServiceRequest*, int32_t)>;

class OsdClientFactory {
 public:
  // `rpc_channel_factory` is not owned and must outlive every client made.
  explicit OsdClientFactory(RpcChannelFactory* rpc_channel_factory);
  virtual ~OsdClientFactory() = default;
  OsdClientFactory(const OsdClientFactory&) = delete;
  OsdClientFactory& operator=(const OsdClientFactory&) = delete;

  // A new client over a new channel without targets.
  virtual std::unique_ptr<osd::StorageService> CreateClient();

 private:
  RpcChannelFactory* rpc_channel_factory_;
};

class BaseFile {
 public:
  // Use BaseFileFactory::Create. Pointers are not owned and must outlive the BaseFile.
  BaseFile(std::string storage_file_id, int64_t segment_start_offset, int32_t stripe_no,
           const pbrpc::OnDiskFormat& on_disk_format, CacheConfiguration* config,
           CredentialsHolder* credentials_holder, std::unique_ptr<osd::StorageService> client,
           bool is_erasure_coded, FileKeyManager* key_manager,
           StorageRequestCallback request_callback);
  // Releases the cache (asynchronous operations may still hold it) and deletes the client.
  virtual ~BaseFile();
  BaseFile(const BaseFile&) = delete;
  BaseFile& operator=(const BaseFile&) = delete;

  virtual osd::StorageService* GetOsdClient() { return client_.get(); }
  // Creates the stripe's cache (replacing a previous one): `stripe` is its file-size sink.
  virtual void CreateObjectCacheIO(FileSizeSink* stripe, UpdateSegmentSizeCallback size_callback,
                                   ObjectEvictedCallback object_callback,
                                   PagecacheStoreCallback pagecache_callback);
  // The channel's prepare callback: fills `request` for `target`, or fills `error` (the call
  // then fails with it and nothing is sent).
  virtual void PrepareRequest(google::protobuf::Message* request, const std::string& target,
                              pbrpc::RPCHeader::ErrorResponse* error);

  // Registers the channel callbacks and installs the current replica set as targets (run by
  // the factory).
  void Initialize();

  // ---- The gate of the first request after creation ----
  // Before a storage request of the cache: true when this request is to be the initial one;
  // waits while another initial request is in flight.
  bool RequestStartOrWait();
  void RequestFinished(bool was_initial);
  // The file was just created: the next request is the initial one, and the stripe's size is
  // known to be empty.
  void SetFileHasJustBeenCreated();
  bool TakeFileHasJustBeenCreated();
  bool HasFileJustBeenCreated() const;

  // ---- Replica set ----
  // Installs a newer replica set as the client's targets; older or equal ones change nothing.
  void UpdateReplicaSet(const pbrpc::ReplicaSet& replica_set);
  void RefreshReplicaSet();
  // Raises the installed version to `version` when none is installed yet; true when it did.
  bool MaybeRaiseReplicaSetVersion(int64_t version);
  int64_t replica_set_version() const { return replica_set_version_.load(); }

  // The stripe's part of the changed-objects query: sends getObjectVersions with
  // `minimal_version` and sets bit (stride * object number + bit_offset) of `bitmap` (least
  // significant bit first) for every object changed, under `bitmap_mutex`; the highest version
  // goes to `max_version_out`. A malformed answer (negative or overflowing object number,
  // version not above the minimum) raises PosixErrorException EIO; a bit beyond the bitmap
  // PosixErrorException EINVAL "Bitmap too small". RPC errors are thrown.
  void GetChangedObjects(int64_t bit_offset, int64_t stride, int64_t minimal_version,
                         int64_t* max_version_out, Mutex* bitmap_mutex, uint8_t* bitmap,
                         int64_t bitmap_size);

  // The cache configuration's base-file mode is the encrypted one (3).
  bool IsEncrypted() const;
  ObjectCacheIO* GetObjectCacheIO() const { return object_cache_io_.get(); }
  std::shared_ptr<ObjectCacheIO> GetSharedObjectCacheIO() const { return object_cache_io_; }
  std::weak_ptr<ObjectCacheIO> GetWeakObjectCacheIO() const { return object_cache_io_; }
  pbrpc::UpdateFileSizeRequest_FileSizeRecord GetCurrentLocalFileSize();
  pbrpc::UpdateFileSizeRequest_FileSizeRecord GetFileSizeRecordForOffset(int64_t offset);
  int64_t GetFileLayoutVersion();
  // Waits until the cache has no outstanding references, drops its objects (reporting pinned
  // or dirty ones) and stops its eviction timer.
  void CloseObjectCache();

  const std::string& storage_file_id() const { return storage_file_id_; }
  int64_t segment_start_offset() const { return segment_start_offset_; }
  int32_t stripe_no() const { return stripe_no_; }
  CacheConfiguration* config() const { return config_; }
  CredentialsHolder* credentials_holder() const { return credentials_holder_; }

 private:
  // The request's capability and replica set; false with `error` filled.
  bool SetCredentials(osd::StorageServiceRequest* request, pbrpc::RPCHeader::ErrorResponse* error);
  // True (with `error` filled) for a modifying request on a frozen or reopen-on-write
  // capability.
  bool RejectModificationOfImmutableFile(const osd::StorageServiceRequest& request,
                                         pbrpc::RPCHeader::ErrorResponse* error) const;
  std::string DescribeForLogging(const google::protobuf::Message& request);
  void HandleErrorResponse(const google::protobuf::Message& request,
                           const pbrpc::RPCHeader::ErrorResponse& error);

  const std::string storage_file_id_;
  const int64_t segment_start_offset_;
  const int32_t stripe_no_;
  const pbrpc::OnDiskFormat on_disk_format_;
  CacheConfiguration* const config_;
  CredentialsHolder* const credentials_holder_;
  std::unique_ptr<osd::StorageService> client_;
  const bool is_erasure_coded_;
  std::shared_ptr<ObjectCacheIO> object_cache_io_;
  std::unique_ptr<BlockChecksummer> block_checksummer_;
  std::unique_ptr<BlockMetadataBuilder> block_metadata_builder_;
  std::unique_ptr<BlockCrypto> cipher_;
  Mutex mutex_;
  std::atomic<bool> file_has_been_created_{false};
  std::atomic<bool> initial_rpc_in_flight_{false};
  ConditionVariable initial_rpc_finished_;
  std::atomic<int64_t> replica_set_version_{0};
  // Orders the installations of replica sets, so that an older one never lands after a newer
  // one. Taken only when the version rises.
  Mutex targets_mutex_;
  FileKeyManager* const key_manager_;
  StorageRequestCallback request_callback_;
};

class BaseFileFactory {
 public:
  // Pointers are not owned; `key_manager` may be null for a file that is not encrypted.
  BaseFileFactory(OsdClientFactory* client_factory, CredentialsHolder* credentials_holder,
                  const pbrpc::OnDiskFormat& on_disk_format, CacheConfiguration* config,
                  FileKeyManager* key_manager);

  // The initialised BaseFile of one stripe file.
  std::unique_ptr<BaseFile> Create(std::string storage_file_id,
                                   int64_t segment_start_offset, int32_t stripe_no,
                                   bool is_erasure_coded,
                                   StorageRequestCallback request_callback) const;

  OsdClientFactory* client_factory() const { return client_factory_; }
  CredentialsHolder* credentials_holder() const { return credentials_holder_; }
  const pbrpc::OnDiskFormat& on_disk_format() const { return on_disk_format_; }
  CacheConfiguration* config() const { return config_; }

 private:
  pbrpc::OnDiskFormat on_disk_format_;
  CacheConfiguration* config_;
  OsdClientFactory* client_factory_;
  CredentialsHolder* credentials_holder_;
  FileKeyManager* key_manager_;
};

}  // namespace kelvane
