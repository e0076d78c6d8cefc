/*
 * Builds and tears down one cached stripe of one file on a test cluster. SetUpStripe turns a
 * StripeSetup into a policy and configuration, then the cipher, checksummer and metadata builder,
 * then a client whose channel completes outgoing requests, and last the cache that points at them;
 * TearDownStripe undoes this in reverse. Store and Stored reach the cluster directly, beside the
 * cache, and translate between plain text and cipher blocks for encrypted stripes. The sink and
 * the request counters belong to the fixture, so they run on across a second SetUpStripe.
 */
#include "cache/object_cache_fixture.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/block_crypto.h"
#include "base/openssl_aes_crypt.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_options.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane::testing {
namespace {

// The test key of encrypted stripes (AES-128-XTS: two 16-byte halves).
const std::string kTestKey = std::string(16, 'k') + std::string(16, 'K');

// Serves both the cache's configuration and the envelope of its requests, so that the two agree.
// Encrypted stripes take V3 too: their stored blocks are full cipher units, so the data size does
// not tell how many bytes are valid.
pbrpc::OnDiskFormat FormatOf(const StripeSetup& setup) {
  pbrpc::OnDiskFormat format;
  format.set_block_size_bytes(setup.block_size);
  format.set_object_size_bytes(setup.object_size);
  format.set_crc_method(static_cast<pbrpc::OnDiskFormat::CrcMethod>(setup.crc_method));
  format.set_persistent_format(setup.persistent_block_length || setup.encrypted
                                   ? pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH
                                   : pbrpc::V2_METADATA_HEADER_4K);
  return format;
}

// The port of a "direct:<host>:<port>" target; 0 when it has none.
uint16_t PortOf(const std::string& target) {
  // The last colon is the one before the port: "direct:host:4000" yields 4000.
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return 0;
  try {
    return static_cast<uint16_t>(std::stoi(target.substr(colon + 1)));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// ---- RecordingFileSizeSink ----

bool RecordingFileSizeSink::MarkFileSizeDirty() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Post-increment: the first mark returns false and later ones true, so the result tells whether
  // the size was marked before.
  return dirty_marks_++ > 0;
}

void RecordingFileSizeSink::HandleNewFileSizeRecord(
    const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back(record);
}

int RecordingFileSizeSink::dirty_marks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dirty_marks_;
}

std::vector<pbrpc::UpdateFileSizeRequest_FileSizeRecord> RecordingFileSizeSink::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copied under the lock, so the caller can walk the result while further records arrive.
  return records_;
}

// ---- ObjectCacheFixture ----

ObjectCacheFixture::ObjectCacheFixture() {
  RPCOptions options;
  // A refused call surfaces at once instead of being retried against the stand-in.
  options.retry_mode = kRetryNever;
  options.request_timeout_s = 30;
  factory_.reset(CreateStandaloneRpcChannelFactory(
      RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, options,
      std::make_shared<rpc::SSLOptions>()));
  factory_->Start();
  SetUpStripe(StripeSetup());
}

ObjectCacheFixture::~ObjectCacheFixture() {
  // The stripe goes first: dropping its objects may wait for write-backs in flight, which need the
  // factory still running.
  TearDownStripe();
  factory_->Stop();
}

void ObjectCacheFixture::TearDownStripe() {
  // cache_ is still null when the constructor gets here through SetUpStripe.
  if (cache_ != nullptr) DropAll();
  // The cache holds raw pointers to the parts below it, and the builder and checksummer were given
  // the configuration, so users go before what they use.
  cache_.reset();
  client_.reset();
  builder_.reset();
  checksummer_.reset();
  crypto_.reset();
  config_.reset();
}

void ObjectCacheFixture::SetUpStripe(const StripeSetup& setup) {
  // The old cache points at setup_.file_id, so it must be gone before setup_ changes. Blocks and
  // size records in cluster_ stay.
  TearDownStripe();
  setup_ = setup;

  pbrpc::IoPolicy policy;
  if (setup_.crc_method != pbrpc::OnDiskFormat::NO_CRC) {
    policy.set_enable_client_checksum_computation_before_write(true);
    policy.set_enable_client_checksum_verification_after_read(true);
  }
  // Runs after the checksum flags are set, so a test can override them.
  if (setup_.edit_policy) setup_.edit_policy(&policy);
  config_ = std::make_unique<CacheConfiguration>(policy, setup_.odirect_requested,
                                                 setup_.initial_size, setup_.encrypted);
  config_->ApplyOnDiskFormat(FormatOf(setup_));
  if (setup_.handle_concurrent_appends) config_->set_handle_concurrent_appends(true);
  // Stays null for unencrypted stripes: the cache's constructor asserts that a cipher is given
  // exactly when the configuration is encrypted.
  if (setup_.encrypted) crypto_ = std::make_unique<OpenSslAesCrypt>(kTestKey, pbrpc::AES_XTS_128);
  checksummer_ = std::make_unique<BlockChecksummer>(setup_.block_size, config_.get());
  builder_ = std::make_unique<BlockMetadataBuilder>(setup_.block_size, config_.get());

  // The channel fills the envelope as the file layer's does.
  std::vector<std::string> targets;
  for (int64_t device : setup_.channel_devices) targets.push_back(cluster_.DirectTarget(device));
  rpc::RpcChannel* channel = factory_->CreateRpcChannel(targets);
  // Reads setup_ when a request is sent, not when the channel is made. Messages of another type
  // pass unchanged.
  channel->SetPrepareCallback([this](google::protobuf::Message* message,
                                     const std::string& target,
                                     pbrpc::RPCHeader::ErrorResponse* /*error*/) {
    auto* request = dynamic_cast<osd::StorageServiceRequest*>(message);
    if (request == nullptr) return;
    request->set_storage_file_id(setup_.file_id);
    *request->mutable_on_disk_format() = FormatOf(setup_);
    pbrpc::ReplicaSet* replicas = request->mutable_replica_set();
    // Cleared first, so a message prepared a second time does not list its devices twice.
    replicas->Clear();
    replicas->set_version(1);
    for (int64_t device = 1; device <= setup_.replicas; ++device) replicas->add_device_id(device);
    request->set_device_id(cluster_.DeviceOfPort(PortOf(target)));
  });
  client_ = std::make_unique<osd::StorageService>(channel);

  // The devices know the file's size from its start.
  for (int64_t device = 1; device <= setup_.replicas; ++device) {
    // A record is raised but not lowered: if 9000 bytes are recorded under this file_id, an
    // initial_size of 5000 leaves 9000 on the device.
    if (cluster_.SizeRecord(device, setup_.file_id).size_in_bytes() < setup_.initial_size) {
      cluster_.SetSizeRecord(device, setup_.file_id, setup_.initial_size, 0);
    }
  }

  // Comes after the parts whose raw pointers CacheParameters hands out. It needs a shared_ptr,
  // since a cache not owned by one throws when asked to create an object.
  cache_ = std::make_shared<ObjectCacheIO>(CacheParameters());

  // Leaves the cache without a local size; asking for one then fails an assertion.
  if (!setup_.size_known) return;
  pbrpc::OSDWriteResponse size;
  size.set_size_in_bytes(setup_.initial_size);
  size.set_truncate_epoch(0);
  cache_->file_size_holder()->SetFromResponse(size);
}

ObjectCacheIOParameters ObjectCacheFixture::CacheParameters() {
  ObjectCacheIOParameters parameters;
  parameters.storage_service = client_.get();
  parameters.file_id = &setup_.file_id;
  parameters.object_size = setup_.object_size;
  parameters.block_size = setup_.block_size;
  parameters.is_ec_file = setup_.is_ec_file;
  parameters.config = config_.get();
  parameters.file_size_sink = &sink_;
  parameters.block_checksummer = checksummer_.get();
  parameters.block_metadata_builder = builder_.get();
  parameters.crypto = crypto_.get();
  parameters.update_segment_size = [](const FileSizeRecord&) {};
  // This gate answers true, the one in ObjectParameters false. Both add to the same counters, so a
  // test using both reads their sum.
  parameters.prepare_request_cb = [this] {
    ++prepare_calls_;
    return true;
  };
  parameters.finish_request_cb = [this](bool) { ++finish_calls_; };
  return parameters;
}

// Needs a built stripe, because the size holder is taken from cache_. is_ec_file is the caller's
// choice and may differ from the setup's.
CachedObjectParameters ObjectCacheFixture::ObjectParameters(
    int64_t object_no, bool is_ec_file, std::shared_ptr<ObjectCacheAllocator> allocator) {
  CachedObjectParameters parameters{};
  parameters.owner = cache_;
  parameters.storage_service = client_.get();
  parameters.file_id = &setup_.file_id;
  parameters.object_no = object_no;
  parameters.object_size = setup_.object_size;
  parameters.block_size = setup_.block_size;
  parameters.is_ec_file = is_ec_file;
  parameters.config = config_.get();
  parameters.file_size_holder = cache_->file_size_holder();
  parameters.block_checksummer = checksummer_.get();
  parameters.block_metadata_builder = builder_.get();
  parameters.prepare_request_cb = [this] {
    ++prepare_calls_;
    return false;
  };
  parameters.finish_request_cb = [this](bool) { ++finish_calls_; };
  parameters.allocator = std::move(allocator);
  return parameters;
}

CachedObject* ObjectCacheFixture::Object(int64_t object_no, bool blocked) {
  // The pattern decides the kind of a new object; one already cached keeps its kind whatever
  // `blocked` says. Passing no commit id leaves a stored one in place.
  return cache_->GetOrCreateObject(object_no, 0, setup_.object_size, /*no_eviction=*/false,
                                   /*small_first_io=*/false, /*apply_backpressure=*/false,
                                   std::nullopt,
                                   blocked ? AccessPattern::kRandom : AccessPattern::kSequential);
}

void ObjectCacheFixture::Release(CachedObject* object) { object->refcount()->Decrease(); }

void ObjectCacheFixture::DropAll() {
  cache_->DiscardAllObjects();
  EXPECT_EQ(cache_->cached_object_count(), 0);
}

std::vector<int64_t> ObjectCacheFixture::ReplicaDevices() const {
  std::vector<int64_t> devices;
  for (int64_t device = 1; device <= setup_.replicas; ++device) devices.push_back(device);
  return devices;
}

uint32_t ObjectCacheFixture::Tweak(int64_t object_no, int32_t block_no) const {
  // With the default sizes an object has 32 blocks, so block 2 of object 3 gets tweak 98. The
  // cache numbers blocks the same way; with another tweak the data would decrypt to garbage.
  return static_cast<uint32_t>(object_no * (setup_.object_size / setup_.block_size) + block_no);
}

void ObjectCacheFixture::Store(int64_t offset, const std::string& data) {
  if (!setup_.encrypted) {
    cluster_.Store(ReplicaDevices(), setup_.file_id, setup_.object_size, setup_.block_size,
                   setup_.crc_method, offset, data);
    return;
  }
  // Encrypted blocks are stored whole: decrypt, change, encrypt again.
  const int64_t block_size = setup_.block_size;
  const int64_t end = offset + static_cast<int64_t>(data.size());
  // Rounds down to a block start: data at offset 4086 begins with block 0 and fills its last 10
  // bytes.
  for (int64_t start = offset / block_size * block_size; start < end; start += block_size) {
    const int64_t object_no = start / setup_.object_size;
    const auto block_no = static_cast<int32_t>(start % setup_.object_size / block_size);
    std::string plain(block_size, '\0');
    int32_t length = 0;
    // Device 1 speaks for the replicas, which receive the same blocks below. A block that is
    // absent or not a full unit starts as zeros with length 0.
    if (auto stored = cluster_.Block(1, setup_.file_id, object_no, block_no);
        stored.has_value() && static_cast<int64_t>(stored->data.size()) == block_size) {
      crypto_->Decrypt(Tweak(object_no, block_no), reinterpret_cast<unsigned char*>(plain.data()),
                       reinterpret_cast<const unsigned char*>(stored->data.data()), block_size);
      length = stored->block_length;
    }
    const int64_t from = std::max(offset, start);
    const int64_t to = std::min(end, start + block_size);
    plain.replace(from - start, to - from, data, from - offset, to - from);
    // The valid length can grow but not shrink: 4 bytes written at the start of a full 4096-byte
    // block leave it at 4096. In a new block it includes the zeros before the data.
    length = std::max<int32_t>(length, static_cast<int32_t>(to - start));
    std::string cipher(block_size, '\0');
    crypto_->Encrypt(Tweak(object_no, block_no), reinterpret_cast<unsigned char*>(cipher.data()),
                     reinterpret_cast<const unsigned char*>(plain.data()), block_size);
    cluster_.StoreBlock(ReplicaDevices(), setup_.file_id, setup_.object_size, setup_.block_size,
                        setup_.crc_method, object_no, block_no, cipher, length);
  }
}

std::string ObjectCacheFixture::Stored() const {
  std::string contents =
      cluster_.Contents(1, setup_.file_id, setup_.object_size, setup_.block_size);
  if (!setup_.encrypted) return contents;
  // Each stored block is one cipher unit; holes stay zeros.
  const int64_t block_size = setup_.block_size;
  const auto size = static_cast<int64_t>(contents.size());
  for (int64_t start = 0; start < size; start += block_size) {
    const int64_t object_no = start / setup_.object_size;
    const auto block_no = static_cast<int32_t>(start % setup_.object_size / block_size);
    auto stored = cluster_.Block(1, setup_.file_id, object_no, block_no);
    if (!stored.has_value() || stored->deallocated ||
        static_cast<int64_t>(stored->data.size()) != block_size) {
      continue;
    }
    std::string plain(block_size, '\0');
    crypto_->Decrypt(Tweak(object_no, block_no), reinterpret_cast<unsigned char*>(plain.data()),
                     reinterpret_cast<const unsigned char*>(stored->data.data()), block_size);
    // Cuts the block to what belongs to the file: with a size of 5000, block 1 starts at 4096 and
    // gives at most 904 bytes. A longer piece would make `contents` grow past the size record.
    const int64_t length = std::min<int64_t>({block_size, size - start, stored->block_length});
    contents.replace(start, length, plain, 0, length);
  }
  return contents;
}

}  // namespace kelvane::testing
