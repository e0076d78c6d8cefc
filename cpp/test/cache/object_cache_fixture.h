// `testing::ObjectCacheFixture`: one stripe cache (ObjectCacheIO) of one file over the stand-in
// storage cluster, wired as the file layer wires it: a generated StorageService client whose
// channel goes to device 1 (or lists the setup's channel devices) and fills the envelope (storage_file_id, on_disk_format,
// replica_set of devices 1..replicas), the file's CacheConfiguration, a BlockChecksummer and
// BlockMetadataBuilder, a recording FileSizeSink and request gate, and the stripe's size
// record initialised. Tests of the cached objects, write-back, eviction and direct I/O use it.
//
// The channel never retries (a refused call surfaces at once) and fills `device_id` with the
// device it sends to. Needs no other fixture; one per test, used from the test's thread
// (the cache itself may be used from any thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/file_size_sink.h"
#include "cache/object_cache_io.h"
#include "cache/storage_io.h"
#include "data/STORAGESERVICE.rpc.h"
#include "net/scoped_global_buffer_pool.h"
#include "standin/storage_service.h"

namespace kelvane {
class BlockCrypto;
class RpcChannelFactory;
}  // namespace kelvane

namespace kelvane::testing {

// Records what a stripe reports to its segment.
class RecordingFileSizeSink : public FileSizeSink {
 public:
  bool MarkFileSizeDirty() override;
  void HandleNewFileSizeRecord(
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) override;
  int dirty_marks() const;
  std::vector<pbrpc::UpdateFileSizeRequest_FileSizeRecord> records() const;

 private:
  mutable std::mutex mutex_;
  int dirty_marks_ = 0;
  std::vector<pbrpc::UpdateFileSizeRequest_FileSizeRecord> records_;
};

struct StripeSetup {
  int64_t object_size = 128 * 1024;
  int32_t block_size = 4096;
  int32_t crc_method = 1;         // 1 zlib CRC-32, 3 CRC-32C, 2 none
  bool persistent_block_length = false;  // base file mode 4
  bool encrypted = false;         // base file mode 3 with an AES-XTS key
  bool is_ec_file = false;
  bool odirect_requested = false;
  bool handle_concurrent_appends = false;
  int replicas = 1;
  // The devices the stripe client's channel lists as its targets, in order; a device may be
  // listed twice so that two clones of the channel reach the same device.
  std::vector<int64_t> channel_devices = {1};
  int64_t initial_size = 0;       // the stripe's size record at start
  // False: the stripe starts without a size record, as before its first size request.
  bool size_known = true;
  std::string file_id = "stripe-file";
  // Changes to the I/O policy before the configuration is made from it.
  std::function<void(pbrpc::IoPolicy*)> edit_policy;
};

class ObjectCacheFixture : public ::testing::Test {
 protected:
  ObjectCacheFixture();
  ~ObjectCacheFixture() override;

  // (Re)builds the stripe (dropping the old one's objects); the default setup is built by
  // the constructor. The devices of the replica set take `initial_size` as their size
  // record when theirs is smaller.
  void SetUpStripe(const StripeSetup& setup);

  // The object with one caller reference, its whole range charged; Release gives it back.
  // `blocked` chooses the kind through the access pattern (random: blocked).
  CachedObject* Object(int64_t object_no, bool blocked = false);
  void Release(CachedObject* object);
  // Drops every object (dirty ones included, after their write-backs in flight) so that the
  // cache can be destroyed; every caller reference must have been given back.
  void DropAll();

  // Stores file data on the devices of the replica set, as another client would (encrypted
  // under the stripe's key for encrypted stripes, whole blocks at a time).
  void Store(int64_t offset, const std::string& data);
  // What the devices hold for the file (device 1), up to its size record, decrypted for
  // encrypted stripes.
  std::string Stored() const;
  // The devices 1..replicas.
  std::vector<int64_t> ReplicaDevices() const;
  // The cipher tweak of a block: its block number in the file.
  uint32_t Tweak(int64_t object_no, int32_t block_no) const;

  // The stripe's wiring of its cache; the request gate counts into prepare/finish_calls().
  ObjectCacheIOParameters CacheParameters();
  // What the cache gives an object it creates, for tests that make objects themselves.
  CachedObjectParameters ObjectParameters(int64_t object_no, bool is_ec_file,
                                          std::shared_ptr<ObjectCacheAllocator> allocator);

  int prepare_calls() const { return prepare_calls_.load(); }
  int finish_calls() const { return finish_calls_.load(); }

  ScopedGlobalBufferPool buffer_pool_;
  StripeSetup setup_;
  standin::StorageCluster cluster_{3};
  RecordingFileSizeSink sink_;
  std::unique_ptr<CacheConfiguration> config_;
  std::unique_ptr<BlockCrypto> crypto_;  // encrypted stripes only
  std::unique_ptr<BlockChecksummer> checksummer_;
  std::unique_ptr<BlockMetadataBuilder> builder_;
  std::unique_ptr<RpcChannelFactory> factory_;
  std::unique_ptr<osd::StorageService> client_;
  std::shared_ptr<ObjectCacheIO> cache_;
  std::atomic<int> prepare_calls_{0};
  std::atomic<int> finish_calls_{0};

 private:
  void TearDownStripe();
};

}  // namespace kelvane::testing
