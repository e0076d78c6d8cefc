// Truncation of a stripe through its cache: the storage service's truncate, the cut of the
// cached objects and the new size and epoch in the FileSizeHolder.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "cache/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "cache/truncate_response.h"
#include "data/STORAGESERVICE.rpc.h"
#include "rpc/rpc_control.h"
#include "util/logging.h"

namespace kelvane {
namespace {

// From here on no asynchronous write-back of the stripe is in flight. Expects the cache
// mutex held (and operations_lock_ exclusively, so that none starts again).
void WaitForAsyncWrites(ObjectCacheIO::CacheTable* table) {
  for (auto& [object_no, object] : *table) {
    ObjectLock object_lock(object->mutex());
    object->WaitForAsyncWrite(&object_lock);
  }
}

}  // namespace

osd::StorageServiceResponse ObjectCacheIO::SendTruncateRequest(
    const osd::StorageServiceRequest& request, int64_t new_size, int64_t truncate_epoch,
    const char* condition) {
  osd::StorageServiceResponse response;
  {
    RpcControl control;
    control.SetPriority(config_->GetIoPriority());
    const bool started = prepare_request_cb_();
    ScopedCleanup finish([this, started] { finish_request_cb_(started); });
    service_->truncate(&control, &request, &response);
    control.Wait();
  }
  if (!IsValidTruncateResponse(response, truncate_epoch, new_size)) {
    ThrowInvalidTruncateResponse(condition, file_id_, request, response);
  }
  return response;
}

void ObjectCacheIO::Truncate(int64_t new_size, int64_t truncate_epoch) {
  KCHECK(!is_ec_file_) << file_id_;
  if (new_size > 0 && has_object_offset_) {
    KCHECK_AS(std::numeric_limits<int64_t>::max() - new_size >= object_size_,
              "std::numeric_limits<sz_t>::max() - new_file_size >= object_size_")
        << new_size;
    new_size += object_size_;
  }

  DeferredNotifier notifier(this);
  std::optional<pbrpc::OSDWriteResponse> report;
  {
    // A queued unaligned direct writer must not stand between this truncation and the
    // end-of-file rewrite that may need the unaligned lock: it is taken first.
    ReaderLock unaligned(&annex_->unaligned_direct_lock);
    OperationsWriterLock operations(this);
    CacheLock lock(this);
    WaitForAsyncWrites(&cache_);

    const FileSizeRecord current = file_size_holder_.GetRealFileSize();
    if (current.truncate_epoch() >= truncate_epoch) {
      ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
      if (new_size == current.logical_size_in_bytes() &&
          truncate_epoch == current.truncate_epoch()) {
        metrics.cache_replayed_truncate_operations.Increment();
      } else {
        metrics.cache_reordered_truncate_operations.Increment();
      }
      KLOG_WARNING << file_id_ << " skip truncate to " << new_size << " with epoch "
                   << truncate_epoch << " as truncate epoch is not updated "
                   << MaskedOneLine(current)
                   << ". Please use locks to synchronize your applications";
      return;
    }

    if (config_->persistent_block_length() && new_size != 0) {
      TruncateWithPersistentBlockLength(new_size, truncate_epoch, /*ec_options=*/nullptr,
                                        /*ec_state=*/nullptr, /*lock_owner_id=*/nullptr);
      return;
    }

    osd::StorageServiceRequest request;
    osd::TruncateRequest* truncate = request.mutable_truncate_request();
    truncate->set_new_file_size(new_size);
    truncate->set_truncate_epoch(truncate_epoch);
    const osd::StorageServiceResponse response = SendTruncateRequest(
        request, new_size, truncate_epoch,
        "IsValidTruncateResponse(response, truncate_epoch, new_file_size)");
    const pbrpc::OSDWriteResponse& update = response.file_size_update();
    TruncateInCache(update.size_in_bytes(), update.truncate_epoch());
    file_size_holder_.Update(update, /*suppress_truncate_warning=*/true, /*quiet=*/false);
    report = update;
  }
  // The sink belongs to the segment layer: it hears of the new size with no lock of ours
  // held. It orders the records it gets itself.
  file_size_holder_.NotifySink(*report);
}

void ObjectCacheIO::Truncate(int64_t new_size, int64_t truncate_epoch, int64_t commit_id,
                             bool repair_overwrite, EcStateHolder* ec_state,
                             const std::string& lock_owner_id) {
  if (has_object_offset_) new_size += object_size_;

  DeferredNotifier notifier(this);
  ReaderLock unaligned(&annex_->unaligned_direct_lock);
  OperationsWriterLock operations(this);
  CacheLock lock(this);
  WaitForAsyncWrites(&cache_);

  osd::TruncateEcOptions options;
  options.set_ec_commit_id(commit_id);
  options.set_repair_overwrite(repair_overwrite || new_size == 0);

  if (config_->persistent_block_length() && new_size != 0) {
    TruncateWithPersistentBlockLength(new_size, truncate_epoch, &options, ec_state,
                                      &lock_owner_id);
    return;
  }

  // The coded segment relies on the cut cache before the storage service answers.
  TruncateInCache(new_size, truncate_epoch);

  osd::StorageServiceRequest request;
  request.set_lock_owner_id(lock_owner_id);
  osd::TruncateRequest* truncate = request.mutable_truncate_request();
  truncate->set_new_file_size(new_size);
  truncate->set_truncate_epoch(truncate_epoch);
  *truncate->mutable_truncate_ec_options() = options;
  const osd::StorageServiceResponse response = SendTruncateRequest(
      request, new_size, truncate_epoch,
      "IsValidTruncateResponse(response, new_truncate_epoch, new_file_size)");
  const pbrpc::OSDWriteResponse& update = response.file_size_update();
  if (repair_overwrite &&
      (update.size_in_bytes() != new_size || update.truncate_epoch() != truncate_epoch)) {
    const std::string text =
        "response.file_size_update().size_in_bytes() == new_file_size && "
        "response.file_size_update().truncate_epoch() == new_truncate_epoch has failed: "
        "Data service rejected truncate " +
        file_id_ + " to " + std::to_string(new_size) +
        " truncate_epoch: " + std::to_string(truncate_epoch) +
        ". File size on storage: " + MaskedOneLine(update);
    KLOG_ERROR << "Throwing as " << text;
    throw KelvaneException(text);
  }
  // The coded segment reports sizes itself.
  file_size_holder_.Update(update, /*suppress_truncate_warning=*/true, /*quiet=*/false);
}

void ObjectCacheIO::TruncateInCache(int64_t new_size, int64_t truncate_epoch) {
  GetObjectCacheMetrics().cache_truncate_operations.Increment();
  const int64_t old_size = file_size_holder_.GetRealFileSize().logical_size_in_bytes();
  if (new_size != old_size) {
    const int64_t old_last_object = old_size == 0 ? 0 : (old_size - 1) / object_size_;
    // The new end-of-file object and its bytes below the new size.
    const int64_t eof_object = new_size == 0 ? 0 : (new_size - 1) / object_size_;
    const int64_t eof_bytes = new_size == 0 ? 0 : new_size - eof_object * object_size_;
    for (auto entry = cache_.begin(); entry != cache_.end();) {
      const int64_t object_no = entry->first;
      CachedObject* const object = entry->second;
      const int64_t current_size_of_object =
          std::clamp<int64_t>(old_size - object_no * object_size_, 0, object_size_);
      if (object_no == eof_object && eof_bytes > 0) {
        object->Truncate(current_size_of_object, eof_bytes, /*keep_last_block=*/true);
        ++entry;
        continue;
      }
      if (object_no < eof_object) {
        // A former end-of-file object becomes whole; its new bytes read as zeros.
        if (current_size_of_object != object_size_) {
          object->Truncate(current_size_of_object, object_size_, /*keep_last_block=*/false);
        }
        ++entry;
        continue;
      }
      object->Truncate(object_size_, 0, /*keep_last_block=*/object_no == eof_object);
      if (current_size_of_object == 0) {
        // Data wholly behind the old end of file cannot have been written.
        const bool dirty = object->UpdateDirtyFlag();
        KCHECK_AS(current_size_of_object != 0 || !dirty,
                  "current_size_of_object != 0 || !i->second->is_dirty()")
            << file_id_ << " old last object " << old_last_object << " object " << object_no;
      }
      const bool object_was_dropped = DropIfClean(&entry, /*ignore_pin=*/true, /*wait=*/true,
                                                  /*holding_reference=*/false);
      KCHECK(object_was_dropped) << file_id_ << " object " << object_no;
    }
  }
  // Also an unchanged size records the epoch.
  file_size_holder_.CommitTruncate(new_size, truncate_epoch);
}

void ObjectCacheIO::TruncateInCacheLocked(int64_t new_size, int64_t truncate_epoch) {
  OperationsWriterLock operations(this);
  CacheLock lock(this);
  TruncateInCache(new_size, truncate_epoch);
}

}  // namespace kelvane
