// Flush and close of a stripe cache: writing every object back with the close notification,
// dropping the objects at close, and keeping the error of a flush that lost dirty data so
// that the application learns of the loss on every later flush, sync and close.
#include <exception>
#include <string>

#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "base/secret_replace_printer.h"
#include "cache/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "data/STORAGESERVICE.rpc.h"
#include "rpc/rpc_control.h"
#include "threads/reference_count.h"
#include "threads/registered_timer.h"
#include "threads/rpc_retry_mode.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// Refusals that the file layer handles itself: the cached data must survive them.
bool KeepsDataOnFailure(const ErrorResponseException& e) {
  return e.error_type() == pbrpc::FILE_IS_FROZEN || e.error_type() == pbrpc::FILE_IS_NOT_FROZEN;
}

}  // namespace

void ObjectCacheIO::Flush() {
  GetObjectCacheMetrics().cache_flush_operations.Increment();
  OperationsWriterLock operations(this);
  CacheLock lock(this);

  // Drops the whole stripe after a failed write-back and keeps the error for later callers.
  // Runs inside the handler of the failure.
  auto lose_dirty_data = [this](const std::string& text) {
    KLOG_ERROR << "Error while closing file " << file_id_ << ": " << text;
    DiscardAllObjectsUnmutexed();
    if (!lost_data_error_) lost_data_error_ = std::current_exception();
  };

  const bool notify_on_close = config_->notify_dataservice_on_close();
  const bool direct = config_->enable_direct_writebacks();
  try {
    const size_t count = cache_.size();
    size_t visited = 0;
    auto position = cache_.begin();
    while (position != cache_.end()) {
      ++visited;
      const bool notify = notify_on_close && visited == count;
      CachedObject* const object = position->second;
      bool written;
      {
        ObjectLock object_lock(object->mutex());
        written = object->WriteBackUnmutexed(&object_lock, /*sync=*/false, direct, notify);
      }
      // Only a request that carried the notification counts; a clean last object leaves the
      // flag alone, so the explicit notification below still goes out.
      if (written && notify) notify_close_sent_.exchange(true);
      if (written) {
        // A pinned or still used object stays; the position moves on either way.
        DropIfClean(&position, /*ignore_pin=*/false, /*wait=*/false,
                    /*holding_reference=*/false);
      } else {
        ++position;
      }
    }
  } catch (const ErrorResponseException& e) {
    if (KeepsDataOnFailure(e)) throw;
    lose_dirty_data(e.what());
    throw;
  } catch (const KelvaneException& e) {
    lose_dirty_data(e.what());
    throw;
  }

  if (notify_on_close && written_.load() && !notify_close_sent_.load()) {
    osd::StorageServiceRequest request;
    request.mutable_notify_close_request();
    osd::StorageServiceResponse response;
    try {
      RpcControl control;
      control.SetPriority(config_->GetIoPriority());
      control.SetRetryMode(kRetryOnlyRedirect);
      const bool started = prepare_request_cb_();
      ScopedCleanup finish([this, started] { finish_request_cb_(started); });
      GetObjectCacheMetrics().cache_notify_close_sent.Increment();
      service_->notifyClose(&control, &request, &response);
      control.Wait();
      KLOG_DEBUG << "notifyClose of " << file_id_ << " answered "
                 << rpc::MessageToMaskedText(response, /*single_line=*/true);
      if (response.has_file_size_update()) {
        file_size_holder_.UpdateAndReport(response.file_size_update());
      }
    } catch (const KelvaneException& e) {
      // The notification is advisory: the data are written, so the flush succeeds.
      GetObjectCacheMetrics().cache_notify_close_failed.Increment();
      KLOG_DEBUG << "notifyClose of " << file_id_ << " failed: " << e.what();
    }
    // Deliberately not setting notify_close_sent_: a second flush without a write in between
    // tells the storage service again.
  }

  if (lost_data_error_) std::rethrow_exception(lost_data_error_);
}

void ObjectCacheIO::DropAllObjects() {
  OperationsWriterLock operations(this);
  CacheLock lock(this);
  auto position = cache_.begin();
  while (position != cache_.end()) {
    const int64_t object_no = position->first;
    CachedObject* const object = position->second;
    const bool log_errors = Logging::ShouldLogAt(kLogError);
    if (log_errors && object->UpdateDirtyFlag()) {
      KLOG_ERROR << file_id_ << " Object " << object_no << " is still dirty on close.";
    }
    const bool pinned = object->IsPinned();
    const int32_t references = object->refcount()->GetReferences();
    // Waits for the other users; dirty and pinned objects stay.
    if (!DropIfClean(&position, /*ignore_pin=*/false, /*wait=*/true,
                     /*holding_reference=*/false) &&
        log_errors) {
      KLOG_ERROR << "Object " << object_no << " was not dropped. Object pinned: "
                 << (pinned ? 1 : 0) << " has references: " << (references > 0 ? 1 : 0);
    }
  }
}

void ObjectCacheIO::Close() {
  direct_operations_.WaitForNoReferences();
  // A prefetch handler still at work could hold or bring in an object behind the drop.
  StopPrefetching();
  DropAllObjects();

  // Taken out, so that the destructor finds nothing left to cancel and a pass that fires
  // meanwhile does not schedule it again; a first object after the close starts a new one.
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock timer_lock(&annex_->eviction_timer_mutex);
    timer = std::move(annex_->eviction_timer);
  }
  if (timer != nullptr) timer->Cancel();

  std::exception_ptr lost;
  {
    CacheLock lock(this);
    lost = lost_data_error_;
  }
  if (lost) std::rethrow_exception(lost);
}

}  // namespace kelvane
