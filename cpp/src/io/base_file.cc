/*
 * Ties one stripe of a file segment to a storage-service client: requests get their device,
 * credentials, replica set and format filled in just before they go out. BaseFileFactory gives
 * each BaseFile its own client and calls Initialize, which hooks the channel's callbacks and sets
 * the first targets; CreateObjectCacheIO then builds a cache on the same client. Credentials come
 * from the CredentialsHolder, and errors about outdated ones go back to it as renewal triggers.
 * Two atomic flags and mutex_ let one request go first after a creation while others wait, and
 * replica_set_version_ keeps an older target list from replacing a newer one.
 */
#include "io/base_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include <google/protobuf/arena.h>

#include "base/block_crypto.h"
#include "base/kelvane_exception.h"
#include "cache/cache_configuration.h"
#include "cache/storage_io.h"
#include "io/credentials_holder.h"
#include "io/file_key_manager.h"
#include "io/segment_options.h"
#include "metrics/latency_histogram_metric.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_channel_interface.h"
#include "rpc/rpc_control.h"
#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {
namespace {

constexpr int32_t kEncryptedBaseFileMode = 3;
// UpdateReplicaSet appends the decimal device id, and PrepareRequest reads it back from behind the
// first colon, so the prefix must hold exactly one colon, at its end.
constexpr char kTargetPrefix[] = "storage_device:";

// Waits until the initial request of the stripe is no longer in flight, counting the wait.
void WaitForInitialRpc(const std::atomic<bool>& in_flight, ConditionVariable* finished,
                       MutexLock* lock) {
  // The caller holds the mutex under which the flag is cleared, so no wakeup is lost between test
  // and wait. Returning before the timer exists keeps requests that need not wait out of the
  // histogram.
  if (!in_flight.load()) return;
  LatencyHistogramMetric::ScopeTimer timer(&GetSegmentMetrics().initial_rpc_delay_latency);
  while (in_flight.load()) finished->Wait(lock);
}

[[noreturn]] void RejectObjectVersions(const std::string& storage_file_id,
                                       const std::string& reason) {
  const std::string text =
      "Malformed getObjectVersions answer for " + storage_file_id + ": " + reason;
  KLOG_ERROR << text;
  throw PosixErrorException(EIO, text);
}

}  // namespace

// ---- OsdClientFactory ----

OsdClientFactory::OsdClientFactory(RpcChannelFactory* rpc_channel_factory)
    : rpc_channel_factory_(rpc_channel_factory) {}

// Initialize installs callbacks bound to a single BaseFile on the client's channel, so a channel
// is requested for each client rather than shared.
std::unique_ptr<osd::StorageService> OsdClientFactory::CreateClient() {
  KCHECK(rpc_channel_factory_ != nullptr);
  return std::make_unique<osd::StorageService>(rpc_channel_factory_->CreateRpcChannel({}));
}

// ---- BaseFileFactory ----

BaseFileFactory::BaseFileFactory(OsdClientFactory* client_factory,
                                 CredentialsHolder* credentials_holder,
                                 const pbrpc::OnDiskFormat& on_disk_format,
                                 CacheConfiguration* config, FileKeyManager* key_manager)
    : on_disk_format_(on_disk_format),
      config_(config),
      client_factory_(client_factory),
      credentials_holder_(credentials_holder),
      key_manager_(key_manager) {}

std::unique_ptr<BaseFile> BaseFileFactory::Create(std::string storage_file_id,
                                                  int64_t segment_start_offset, int32_t stripe_no,
                                                  bool is_erasure_coded,
                                                  StorageRequestCallback request_callback) const {
  auto file = std::make_unique<BaseFile>(
      std::move(storage_file_id), segment_start_offset, stripe_no, on_disk_format_, config_,
      credentials_holder_, client_factory_->CreateClient(), is_erasure_coded, key_manager_,
      std::move(request_callback));
  // Runs as a second step because it registers callbacks that capture the object's address; the
  // file must stay at that address from here on.
  file->Initialize();
  return file;
}

// ---- BaseFile ----

BaseFile::BaseFile(std::string storage_file_id, int64_t segment_start_offset, int32_t stripe_no,
                   const pbrpc::OnDiskFormat& on_disk_format, CacheConfiguration* config,
                   CredentialsHolder* credentials_holder,
                   std::unique_ptr<osd::StorageService> client, bool is_erasure_coded,
                   FileKeyManager* key_manager, StorageRequestCallback request_callback)
    : storage_file_id_(std::move(storage_file_id)),
      segment_start_offset_(segment_start_offset),
      stripe_no_(stripe_no),
      on_disk_format_(on_disk_format),
      config_(config),
      credentials_holder_(credentials_holder),
      client_(std::move(client)),
      is_erasure_coded_(is_erasure_coded),
      key_manager_(key_manager),
      request_callback_(std::move(request_callback)) {}

BaseFile::~BaseFile() = default;

void BaseFile::Initialize() {
  RpcChannel* channel = client_->channel();
  channel->SetPrepareCallback([this](google::protobuf::Message* request,
                                     const std::string& target,
                                     pbrpc::RPCHeader::ErrorResponse* error) {
    PrepareRequest(request, target, error);
  });
  channel->SetLoggingDetailsCallback(
      [this](const google::protobuf::Message& request) { return DescribeForLogging(request); });
  channel->SetErrorCallback([this](const google::protobuf::Message& request,
                                   const pbrpc::RPCHeader::ErrorResponse& error) {
    HandleErrorResponse(request, error);
  });
  // Without this first load the channel would have no targets from the replica set, and
  // PrepareRequest, which also updates them, is handed a target already chosen.
  RefreshReplicaSet();
}

void BaseFile::CreateObjectCacheIO(FileSizeSink* stripe, UpdateSegmentSizeCallback size_callback,
                                   ObjectEvictedCallback object_callback,
                                   PagecacheStoreCallback pagecache_callback) {
  // Stays null for an unencrypted file, and only an encrypted one needs a key manager. All new
  // objects are built in locals before a member changes, so an exception while building leaves the
  // previous cache and its helpers in place.
  std::unique_ptr<BlockCrypto> cipher;
  if (IsEncrypted()) {
    KCHECK(key_manager_ != nullptr);
    cipher = key_manager_->CreateBlockCrypto(segment_start_offset_);
  }
  const int32_t block_size = on_disk_format_.block_size_bytes();
  auto checksummer = std::make_unique<BlockChecksummer>(block_size, config_);
  auto builder = std::make_unique<BlockMetadataBuilder>(block_size, config_);

  ObjectCacheIOParameters parameters;
  // The cache gets plain pointers to the client, the file id and the three helpers below; this
  // object keeps owning them, so they must live as long as the cache uses them.
  parameters.storage_service = client_.get();
  parameters.file_id = &storage_file_id_;
  parameters.object_size = on_disk_format_.object_size_bytes();
  parameters.block_size = block_size;
  parameters.segment_offset = segment_start_offset_;
  parameters.stripe_no = stripe_no_;
  parameters.is_ec_file = is_erasure_coded_;
  parameters.has_object_offset = false;
  parameters.config = config_;
  parameters.file_size_sink = stripe;
  parameters.block_checksummer = checksummer.get();
  parameters.block_metadata_builder = builder.get();
  parameters.crypto = cipher.get();
  parameters.update_segment_size = std::move(size_callback);
  // These two callbacks form the gate after a creation: what RequestStartOrWait returns says
  // whether the request is the initial one, and RequestFinished releases the waiters only when it
  // is told so.
  parameters.prepare_request_cb = [this] { return RequestStartOrWait(); };
  parameters.finish_request_cb = [this](bool was_initial) { RequestFinished(was_initial); };
  parameters.object_evicted_cb = std::move(object_callback);
  parameters.pagecache_store_cb = std::move(pagecache_callback);
  auto cache = std::make_shared<ObjectCacheIO>(std::move(parameters));

  // The previous cache is released before the objects it was built on go (declaration order:
  // these are destroyed in reverse).
  std::unique_ptr<BlockCrypto> old_cipher = std::exchange(cipher_, std::move(cipher));
  std::unique_ptr<BlockChecksummer> old_checksummer =
      std::exchange(block_checksummer_, std::move(checksummer));
  std::unique_ptr<BlockMetadataBuilder> old_builder =
      std::exchange(block_metadata_builder_, std::move(builder));
  std::shared_ptr<ObjectCacheIO> old_cache = std::exchange(object_cache_io_, std::move(cache));
}

// Fills in the request for one send to `target`. The order matters: the immutability check reads
// the capability and UpdateReplicaSet the replica set that SetCredentials put in. Both early
// returns come before the creation flag is taken, so a request refused here leaves it set for a
// later one.
void BaseFile::PrepareRequest(google::protobuf::Message* message, const std::string& target,
                              pbrpc::RPCHeader::ErrorResponse* error) {
  TraceScope trace("BaseFile::PrepareRequest::begin", "BaseFile::PrepareRequest::end");
  // The channel belongs to a storage-service client: every request is a storage request.
  auto* request = static_cast<osd::StorageServiceRequest*>(message);

  // Targets are ours, built from replica sets by UpdateReplicaSet.
  const size_t first_colon = target.find(':');
  KCHECK_AS(first_colon != std::string::npos, "first_colon != std::string::npos")
      << "Malformed target uuid " << target;
  // Our targets carry plain decimal ids; text without digits gives 0.
  int64_t device_id = 0;
  // For "storage_device:12" the colon is at index 14, parsing starts at index 15 and device_id
  // becomes 12.
  std::from_chars(target.data() + first_colon + 1, target.data() + target.size(), device_id);
  request->set_device_id(device_id);

  if (!SetCredentials(request, error)) {
    KCHECK(error->has_error_type());
    return;
  }
  if (RejectModificationOfImmutableFile(*request, error)) return;

  UpdateReplicaSet(request->replica_set());
  *request->mutable_on_disk_format() = on_disk_format_;
  request->set_storage_file_id(storage_file_id_);

  const bool was_created = TakeFileHasJustBeenCreated();
  KCHECK(!file_has_been_created_ || initial_rpc_in_flight_)
      << " File has been created but the initial RPC was not registered, file "
      << storage_file_id_ << " start offset " << segment_start_offset_ << " stripe "
      << stripe_no_;
  // Only the request that took the flag tells the storage service that it is the first after the
  // creation. The other branch clears the field explicitly because a resent message may still
  // carry it from its earlier preparation.
  if (was_created) {
    request->set_initial_rpc_after_creation(true);
  } else {
    request->clear_initial_rpc_after_creation();
    // Any other request of the stripe (a retry of the initial one, too) releases the waiters.
    if (initial_rpc_in_flight_.load()) {
      // The store happens under mutex_ so that a thread in RequestStartOrWait cannot test the
      // flag, miss this notification and then sleep.
      MutexLock lock(&mutex_);
      initial_rpc_in_flight_.store(false);
      initial_rpc_finished_.NotifyAll();
    }
  }

  // Runs last, so the callback sees the completed request and its changes are not overwritten
  // here.
  if (request_callback_) request_callback_(request, stripe_no_);
}

bool BaseFile::SetCredentials(osd::StorageServiceRequest* request,
                              pbrpc::RPCHeader::ErrorResponse* error) {
  google::protobuf::Arena* arena = request->GetArena();
  // Without an arena nothing would tie the lifetime of shared messages to the request, so the
  // holder writes copies into the request's own fields.
  if (arena == nullptr) {
    return credentials_holder_->GetCredentialsForRequest(
        segment_start_offset_, stripe_no_, request->mutable_access_capability(),
        request->mutable_replica_set(), error);
  }
  // A request on an arena points to the holder's capability and replica set instead of
  // copying them: the arena keeps them alive as long as the request, and nothing changes a
  // sent request's credentials (a resend prepares it anew).
  struct SharedCredentials {
    std::shared_ptr<const pbrpc::FileAccessCapability> capability;
    std::shared_ptr<const pbrpc::ReplicaSet> replica_set;
  };
  // The arena runs the destructor of this pair when it is destroyed, which drops both references.
  // Each resend creates another pair, so earlier ones also stay alive until then.
  auto* shared = google::protobuf::Arena::Create<SharedCredentials>(arena);
  if (!credentials_holder_->GetSharedCredentialsForRequest(
          segment_start_offset_, stripe_no_, &shared->capability, &shared->replica_set, error)) {
    return false;
  }
  // The setter stores the bare pointer, without copy or ownership. The cast only satisfies its
  // signature: the messages are shared with the holder, so nobody may modify them through the
  // request.
  request->unsafe_arena_set_allocated_access_capability(
      const_cast<pbrpc::FileAccessCapability*>(shared->capability.get()));
  request->unsafe_arena_set_allocated_replica_set(
      const_cast<pbrpc::ReplicaSet*>(shared->replica_set.get()));
  return true;
}

// Returns true, with `error` filled in, when a write, truncate or EC commit would change a file
// whose capability is read-only. Reads and other request kinds pass. Testing fields of absent
// sub-requests is fine, as protobuf then returns default values, here false.
bool BaseFile::RejectModificationOfImmutableFile(const osd::StorageServiceRequest& request,
                                                 pbrpc::RPCHeader::ErrorResponse* error) const {
  const pbrpc::FileAccessCapability& capability = request.access_capability();
  const pbrpc::FileAccessCapability::Mode mode = capability.access_mode();
  if (mode != pbrpc::FileAccessCapability::READ_ONLY_FROZEN &&
      mode != pbrpc::FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE) {
    return false;
  }
  // Repairs of erasure-coded data and padding fills change nothing the overlay would hold.
  if (request.write_request().overwrite_only_padding_blocks() ||
      request.has_reset_ec_file_request() ||
      request.commit_ec_state_request().repair_overwrite() ||
      request.write_request().write_ec_options().repair_overwrite() ||
      request.truncate_request().truncate_ec_options().repair_overwrite()) {
    return false;
  }
  if (!request.has_write_request() && !request.has_truncate_request() &&
      !request.has_commit_ec_state_request()) {
    return false;
  }
  // The two modes need different error types: a frozen file gives FILE_IS_FROZEN, one to be
  // reopened on write gives FILE_IS_NOT_FROZEN.
  error->set_error_type(mode == pbrpc::FileAccessCapability::READ_ONLY_FROZEN
                            ? pbrpc::FILE_IS_FROZEN
                            : pbrpc::FILE_IS_NOT_FROZEN);
  error->set_error_message("File " + capability.global_file_id() +
                           " is immutable and will be reopend internally to create an overlay.");
  return true;
}

std::string BaseFile::DescribeForLogging(const google::protobuf::Message& message) {
  const auto& request = static_cast<const osd::StorageServiceRequest&>(message);
  pbrpc::ReplicaSet replica_set;
  // Asks the holder instead of reading the request, so the text shows the set known now, which may
  // differ from the one sent. Version 3 with devices 11 and 12 prints as "v: 3; [11, 12]".
  credentials_holder_->GetReplicaSet(segment_start_offset_, stripe_no_, &replica_set);
  std::ostringstream text;
  text << "File " << request.storage_file_id() << " with current replica set "
       << "v: " << replica_set.version() << "; [";
  for (int i = 0; i < replica_set.device_id_size(); ++i) {
    if (i > 0) text << ", ";
    text << replica_set.device_id(i);
  }
  text << "]";
  return text.str();
}

void BaseFile::HandleErrorResponse(const google::protobuf::Message& message,
                                   const pbrpc::RPCHeader::ErrorResponse& error) {
  const pbrpc::ErrorType type = error.error_type();
  if (type != pbrpc::REPLICA_SET_OUTDATED && type != pbrpc::CAPABILITY_INVALID) return;
  const auto& request = static_cast<const osd::StorageServiceRequest&>(message);
  // The version passed is the one the failed request carried, not the latest known here.
  credentials_holder_->TriggerRenewal(type, segment_start_offset_, stripe_no_,
                                      request.replica_set().version());
}

// ---- The gate of the first request after creation ----

bool BaseFile::RequestStartOrWait() {
  TraceScope trace("BaseFile::RequestStartOrWait::begin", "BaseFile::RequestStartOrWait::end");
  // The unlocked test keeps the usual case cheap; the test under the lock decides. Say A and B
  // arrive after a creation: A marks the initial request in flight and gets true, B waits. Once
  // released, B returns false and goes on as an ordinary request.
  if (file_has_been_created_.load()) {
    MutexLock lock(&mutex_);
    if (file_has_been_created_.load()) {
      if (!initial_rpc_in_flight_.load()) {
        initial_rpc_in_flight_.store(true);
        return true;
      }
      WaitForInitialRpc(initial_rpc_in_flight_, &initial_rpc_finished_, &lock);
    }
    return false;
  }
  // PrepareRequest has already taken the creation flag, but the initial request is still
  // unanswered, so latecomers must wait here too.
  if (initial_rpc_in_flight_.load()) {
    MutexLock lock(&mutex_);
    WaitForInitialRpc(initial_rpc_in_flight_, &initial_rpc_finished_, &lock);
  }
  return false;
}

void BaseFile::RequestFinished(bool was_initial) {
  if (!was_initial) return;
  MutexLock lock(&mutex_);
  initial_rpc_in_flight_.store(false);
  initial_rpc_finished_.NotifyAll();
}

void BaseFile::SetFileHasJustBeenCreated() {
  file_has_been_created_.store(true);
  // A new stripe file is empty; before the cache exists there is no size to set.
  if (object_cache_io_ != nullptr) object_cache_io_->AbsorbWriteResponse(pbrpc::OSDWriteResponse());
}

// Read first: most requests find the flag clear and need not write the shared line.
bool BaseFile::TakeFileHasJustBeenCreated() {
  // When several preparations race, the exchange gives true to just one of them, so a creation is
  // announced by a single request.
  return file_has_been_created_.load() && file_has_been_created_.exchange(false);
}

bool BaseFile::HasFileJustBeenCreated() const { return file_has_been_created_.load(); }

// ---- Replica set ----

void BaseFile::UpdateReplicaSet(const pbrpc::ReplicaSet& replica_set) {
  const int64_t version = replica_set.version();
  int64_t current = replica_set_version_.load();
  // A failed exchange reloads `current`, so the loop ends once another thread stored the same or a
  // newer version. After a successful one `current` still holds the old value, which lets the next
  // test tell the two apart. With 5 stored, version 7 goes on and version 5 returns.
  while (current == 0 || current < version) {
    if (replica_set_version_.compare_exchange_weak(current, version)) break;
  }
  if (current != 0 && current >= version) return;

  std::vector<std::string> targets;
  targets.reserve(replica_set.device_id_size());
  for (int64_t device_id : replica_set.device_id()) {
    targets.push_back(kTargetPrefix + std::to_string(device_id));
  }
  // The lock joins the version check and SetTargets into one step. If one thread raised the
  // version to 5 and another to 6 and installed its list, the first finds 6 here and leaves
  // without putting the older targets back.
  MutexLock lock(&targets_mutex_);
  // A newer set raised the version meanwhile: its preparation installs it.
  if (replica_set_version_.load() != version) return;
  client_->channel()->SetTargets(std::move(targets));
}

void BaseFile::RefreshReplicaSet() {
  const std::shared_ptr<const pbrpc::ReplicaSet> replica_set =
      credentials_holder_->GetSharedReplicaSet(segment_start_offset_, stripe_no_);
  // With no replica set known, the default one has version 0 and no devices: it installs an empty
  // target list while the stored version is 0 and changes nothing once a positive one is stored.
  UpdateReplicaSet(replica_set != nullptr ? *replica_set : pbrpc::ReplicaSet::default_instance());
}

// Stores `version` only while none above 0 is known, and tells whether it did: from 0, a call with
// 4 stores it and returns true, and a later call with 9 returns false. The channel's targets are
// not touched.
bool BaseFile::MaybeRaiseReplicaSetVersion(int64_t version) {
  int64_t current = replica_set_version_.load();
  while (current <= 0) {
    if (replica_set_version_.compare_exchange_weak(current, version)) return true;
  }
  return false;
}

// ---- Changed objects ----

void BaseFile::GetChangedObjects(int64_t bit_offset, int64_t stride, int64_t minimal_version,
                                 int64_t* max_version_out, Mutex* bitmap_mutex, uint8_t* bitmap,
                                 int64_t bitmap_size) {
  osd::StorageServiceRequest request;
  request.mutable_get_object_versions_request()->set_minimum_object_version(minimal_version);
  osd::StorageServiceResponse response;
  RpcControl control;
  control.SetPriority(config_->GetIoPriority());
  client_->getObjectVersions(&control, &request, &response);
  control.Wait();

  // Taken only after the answer is in, so other users of the bitmap are not held up by the RPC. On
  // a throw below, bits already set stay set and *max_version_out is not written; an empty answer
  // yields minimal_version.
  MutexLock lock(bitmap_mutex);
  int64_t max_version = minimal_version;
  for (const auto& entry : response.get_object_versions_response().object_version()) {
    const int64_t object_no = entry.object_number();
    if (object_no < 0) {
      RejectObjectVersions(storage_file_id_, "negative object number " + std::to_string(object_no));
    }
    // The request asked for versions above the minimum, so an equal one is also refused as
    // malformed.
    if (entry.object_version() <= minimal_version) {
      RejectObjectVersions(storage_file_id_, "object " + std::to_string(object_no) +
                                                 " has version " +
                                                 std::to_string(entry.object_version()) +
                                                 ", not above " + std::to_string(minimal_version));
    }
    // Object n maps to bit stride · n + bit_offset. With stride 4 and offset 1, object 5 gives bit
    // 21, which is bit 5 of byte 2. Object numbers come from the answer, so both steps are checked
    // for overflow before the result is used as an index.
    int64_t bit = 0;
    if (__builtin_mul_overflow(stride, object_no, &bit) ||
        __builtin_add_overflow(bit, bit_offset, &bit)) {
      RejectObjectVersions(storage_file_id_,
                           "object number " + std::to_string(object_no) + " out of range");
    }
    // bitmap_size counts bytes: a size of 2 admits bits 0 to 15. This is reported as EINVAL, since
    // the bitmap is the caller's, while a malformed answer gives EIO.
    if (bit < 0 || bit / 8 >= bitmap_size) {
      throw PosixErrorException(EINVAL, "Bitmap too small");
    }
    bitmap[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    max_version = std::max(max_version, entry.object_version());
  }
  *max_version_out = max_version;
}

// ---- Accessors ----

bool BaseFile::IsEncrypted() const {
  KCHECK(config_);
  return config_->base_file_mode() == kEncryptedBaseFileMode;
}

// CreateObjectCacheIO must have run before this, GetFileSizeRecordForOffset or CloseObjectCache is
// called, as they use the cache without a null test.
pbrpc::UpdateFileSizeRequest_FileSizeRecord BaseFile::GetCurrentLocalFileSize() {
  return object_cache_io_->GetCurrentLocalFileSize();
}

pbrpc::UpdateFileSizeRequest_FileSizeRecord BaseFile::GetFileSizeRecordForOffset(int64_t offset) {
  return object_cache_io_->GetFileSizeRecordForOffset(offset);
}

int64_t BaseFile::GetFileLayoutVersion() { return credentials_holder_->GetLayoutVersion(); }

void BaseFile::CloseObjectCache() { object_cache_io_->Close(); }

}  // namespace kelvane
