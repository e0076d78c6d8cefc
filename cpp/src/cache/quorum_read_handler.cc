#include "cache/quorum_read_handler.h"

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <utility>

#include "base/kelvane_exception.h"
#include "base/secret_replace_printer.h"
#include "cache/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "cache/storage_io.h"
#include "data/STORAGESERVICE.rpc.h"
#include "net/buffer_pool.h"
#include "net/scoped_global_buffer_pool.h"
#include "rpc/rpc_channel_interface.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {
namespace {

// Seeded once; handlers shuffle with copies of its initial state, so that within a process
// the replica order is the same every time.
const std::mt19937& ReplicaOrderGenerator() {
  static const std::mt19937* const generator = [] {
    std::random_device device("default");
    return new std::mt19937(device());
  }();
  return *generator;
}

// Every handler shuffles two stubs with a fresh copy of the one generator: the outcome is the
// same each time, so it is drawn once (the generator's first draw runs its whole state).
bool ReplicasSwapped() {
  static const bool swapped = [] {
    std::array<int, 2> order = {0, 1};
    std::mt19937 generator = ReplicaOrderGenerator();
    std::shuffle(order.begin(), order.end(), generator);
    return order[0] == 1;
  }();
  return swapped;
}

// A clone of `channel` that chooses its target anew. `same_order`: the clone takes the
// channel's target order as it stands (the channel was ordered just before on this thread).
std::unique_ptr<RpcChannel> FreshClone(RpcChannel* channel, bool same_order) {
  std::unique_ptr<RpcChannel> clone = same_order ? channel->CloneInSameOrder() : channel->Clone();
  clone->MoveToNextTarget();
  return clone;
}

std::string Masked(const google::protobuf::Message& message) {
  return rpc::MessageToMaskedText(message, /*single_line=*/true);
}

}  // namespace

QuorumReadHandler::QuorumReadHandler(const std::string& file_name,
                                     osd::StorageService* storage_service, int64_t object_size,
                                     int32_t block_size, CacheConfiguration* config,
                                     BlockChecksummer* block_checksummer, ObjectCacheIO* cache)
    : file_name_(file_name),
      object_size_(object_size),
      block_size_(block_size),
      config_(config),
      arena_(StorageMessageArenaOptions(first_block_, sizeof(first_block_))),
      block_checksummer_(block_checksummer),
      cache_(cache),
      padding_blocks_(object_size, block_size) {
  owned_stubs_[0].emplace(FreshClone(storage_service->channel(), /*same_order=*/false).release());
  // The first clone has just ordered the targets: the second keeps that order.
  owned_stubs_[1].emplace(FreshClone(owned_stubs_[0]->channel(), /*same_order=*/true).release());
  const bool swapped = ReplicasSwapped();
  first_channel_ = &*owned_stubs_[swapped ? 1 : 0];
  second_channel_ = &*owned_stubs_[swapped ? 0 : 1];
  first_control_.SetPriority(config_->GetIoPriority());
  second_control_.SetPriority(config_->GetIoPriority());
}

QuorumReadHandler::~QuorumReadHandler() = default;

void QuorumReadHandler::ReadPrimaryAsync(int64_t bytes_to_read, int64_t expected_size) {
  // Arena-owned messages keep their parts on the arena as well.
  auto* request = google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(&arena_);
  osd::InconsistentReadRequest* read = request->mutable_inconsistent_read_request();
  read->set_object_number(0);
  read->set_offset_in_object(0);
  read->set_bytes_to_read(static_cast<int32_t>(bytes_to_read));
  read->set_read_only_object_version(false);
  read->set_trigger_primary_election(bytes_to_read < config_->size_at_open());
  first_response_ = google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(&arena_);
  first_control_.SetRetryMode(kRetryNever);
  first_channel_->inconsistentRead(&first_control_, request, first_response_,
                                   static_cast<uint32_t>(std::max<int64_t>(expected_size, 0)));
}

void QuorumReadHandler::ReadSecondaryAsync() {
  auto* request = google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(&arena_);
  osd::InconsistentReadRequest* read = request->mutable_inconsistent_read_request();
  read->set_object_number(0);
  read->set_offset_in_object(0);
  read->set_bytes_to_read(0);
  read->set_read_only_object_version(true);
  second_response_ =
      google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(&arena_);
  second_control_.SetRetryMode(kRetryNever);
  second_channel_->inconsistentRead(&second_control_, request, second_response_, 0);
}

bool QuorumReadHandler::DoRead(int64_t bytes_to_read, int64_t expected_size) {
  TraceScope trace("QuorumReadHandler::DoRead::begin", "QuorumReadHandler::DoRead::end");
  // A call still in flight when we leave early is cancelled and waited for: the controls and
  // channels die with the handler.
  bool first_pending = false;
  bool second_pending = false;
  auto settle = [&] {
    if (first_pending) first_control_.CancelAndWait();
    if (second_pending) second_control_.CancelAndWait();
    first_pending = second_pending = false;
  };
  auto fall_back = [&](const std::string& reason) {
    settle();
    bytes_read_ = 0;
    data_.Reset();
    KLOG_WARNING << "Quorum read on " << file_name_
                 << " failed, falling back to normal read: " << reason;
    return false;
  };

  try {
    ReadPrimaryAsync(bytes_to_read, expected_size);
    first_pending = true;
    trace.Checkpoint("QuorumReadHandler::ReadPrimaryAsync");
    ReadSecondaryAsync();
    second_pending = true;
    trace.Checkpoint("QuorumReadHandler::ReadSecondaryAsync");

    first_pending = false;
    first_control_.Wait();
    trace.Checkpoint("QuorumReadHandler::PrimaryResponseReceived");
    std::string error;
    // The block list is checked before the data are placed by it.
    if (!SetPaddingBlocks(&error)) return fall_back(error);
    if (!VerifyResponseCrc(&error)) return fall_back(error);
    trace.Checkpoint("QuorumReadHandler::CrcVerified");

    second_pending = false;
    second_control_.Wait();
    trace.Checkpoint("QuorumReadHandler::SecondaryResponseReceived");
  } catch (const KelvaneException& e) {
    return fall_back(e.what());
  }

  const osd::InconsistentReadResponse& first = first_response_->inconsistent_read_response();
  const osd::InconsistentReadResponse& second = second_response_->inconsistent_read_response();
  const pbrpc::OSDWriteResponse& first_size = first_response_->file_size_update();
  const pbrpc::OSDWriteResponse& second_size = second_response_->file_size_update();
  if (first.object_version() == second.object_version() &&
      first.device_id() != second.device_id() &&
      first_size.truncate_epoch() == second_size.truncate_epoch() &&
      first_size.size_in_bytes() == second_size.size_in_bytes()) {
    first_response_->mutable_file_size_update()->clear_allocated_size_in_bytes();
    return true;
  }
  // The block list is not needed for the log line.
  first_response_->mutable_inconsistent_read_response()->clear_block_metadata();
  KLOG_INFO << "Attempted fast read " << file_name_
            << ", but falling back to normal read: " << Masked(*first_response_) << " vs. "
            << Masked(*second_response_);
  bytes_read_ = 0;
  data_.Reset();
  return false;
}

bool QuorumReadHandler::VerifyResponseCrc(std::string* error) {
  const BufferView response_data = first_control_.data();
  const int64_t n = response_data.size();
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  metrics.storage_bytes_read.IncrementBy(n);
  metrics.cache_quorum_read_bytes.IncrementBy(n);
  if (n == 0) {
    bytes_read_ = 0;
    return true;
  }

  const bool encrypted = config_->is_file_encrypted();
  bool data_in_place = false;
  if (encrypted) {
    // Cipher units are whole blocks; anything else cannot be decrypted.
    if (n < block_size_ || n % block_size_ != 0) {
      *error = "encrypted answer of " + std::to_string(n) + " bytes is not whole blocks of " +
               std::to_string(block_size_);
      return false;
    }
    data_ = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(n);
    data_.buffer()->SetOperations(cache_->CreateDecryptRpcBufferOperations(0, 0, 0));
  } else if (n >= block_size_) {
    data_ = response_data;
    data_in_place = true;
  } else {
    data_ = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(
        std::max<int64_t>(block_size_, n));
  }

  DirectReadTarget target(block_size_, 0, &data_);
  std::string error_text;
  const int64_t result =
      block_checksummer_->Process(response_data, first_response_->inconsistent_read_response().block_metadata(),
                                  /*requested_blocks=*/nullptr, &target, data_in_place,
                                  /*already_present=*/nullptr, &error_text);
  // The bytes are plaintext now; the view is read as plain memory from here on.
  if (encrypted) data_.buffer()->ResetOperations();
  if (result < 0) {
    *error = "Checksum mismatch: " + error_text;
    return false;
  }
  bytes_read_ = std::min(result, data_.size());
  return true;
}

bool QuorumReadHandler::SetPaddingBlocks(std::string* error) {
  const auto& blocks = first_response_->inconsistent_read_response().block_metadata();
  if (!blocks.empty() && blocks.Get(0).block_number() != 0) {
    *error = "the block list does not start at block 0: " + Masked(*first_response_);
    return false;
  }
  for (const osd::BlockMetadata& block : blocks) {
    if (!block.padding_block()) continue;
    if (block.block_number() < 0 ||
        (static_cast<int64_t>(block.block_number()) + 1) * block_size_ > object_size_) {
      *error = "padding block " + std::to_string(block.block_number()) +
               " lies outside the object: " + Masked(*first_response_);
      return false;
    }
    padding_blocks_.SetMarkerForRange(
        Range(static_cast<int64_t>(block.block_number()) * block_size_, block_size_));
  }
  return true;
}

pbrpc::OSDWriteResponse QuorumReadHandler::GetFileSizeUpdate() const {
  if (first_response_ == nullptr || !first_response_->has_file_size_update()) {
    return pbrpc::OSDWriteResponse();
  }
  return first_response_->file_size_update();
}

const char* QuorumReadHandler::GetData() const {
  return reinterpret_cast<const char*>(data_.data());
}

}  // namespace kelvane
