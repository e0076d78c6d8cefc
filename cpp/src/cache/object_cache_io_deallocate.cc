// Deallocation of a stripe's range through its cache, and the storage side's file size.
#include <optional>
#include <string>

#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "cache/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "data/STORAGESERVICE.rpc.h"
#include "rpc/rpc_control.h"
#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {
namespace {

// The storage service refuses a deallocation this way when its size is behind ours.
constexpr char kDeallocateBehindEof[] = "Deallocate behind EoF";

// Only a size-related refusal earns a second attempt. INVALID_ARGUMENTS alone does not say that
// the size was the cause, so its message must also contain the marker text.
bool IsRetriedAfterSizeRefresh(const ErrorResponseException& e) {
  if (e.error_type() == pbrpc::CONCURRENT_MODIFICATION) return true;
  return e.error_type() == pbrpc::INVALID_ARGUMENTS &&
         std::string(e.what()).find(kDeallocateBehindEof) != std::string::npos;
}

}  // namespace

// Makes one attempt and, after a size-related refusal, fetches the storage side's size and makes a
// second and last one. Other errors go straight to the caller. The callback runs inside the
// attempt, after the cached object has taken the deallocation, so a failure before that point
// shows up as an exception only.
void ObjectCacheIO::Deallocate(int64_t object_no, const Range& range, IoCallback callback) {
  KCHECK(!is_ec_file_);
  const bool quiet = file_size_holder_.quiet();
  auto attempt = [&] {
    DeallocateThroughCache(object_no, range.Begin(), range.size(), callback);
    DropObjectIfClean(object_no);
  };

  try {
    attempt();
    return;
  } catch (const ErrorResponseException& e) {
    if (!IsRetriedAfterSizeRefresh(e)) throw;
    // Covers the size request as well as the second attempt: if either fails, the error is logged
    // and thrown on, with no third attempt.
    try {
      const pbrpc::OSDWriteResponse current = GetCurrentFileSizeFromStorage();
      if (!quiet) {
        KLOG_INFO << "Deallocate failed for file " << file_id_ << " with " << e.what()
                  << ". Retrying with latest file size " << current.ShortDebugString()
                  << "; current local file size "
                  << file_size_holder_.GetRealFileSize().ShortDebugString();
      }
      // An answer without a size would make the stripe look empty; the retry then runs with
      // the size we have.
      if (current.has_size_in_bytes()) file_size_holder_.SetFromResponse(current);
      attempt();
    } catch (const KelvaneException& retry_error) {
      KLOG_ERROR << "Failed to deallocate " << file_id_ << " with " << retry_error.what();
      throw;
    }
  }
  if (!quiet) KLOG_INFO << "Successfully retried deallocate for " << file_id_;
}

void ObjectCacheIO::DeallocateThroughCache(int64_t object_no, int64_t offset, int64_t length,
                                           IoCallback callback) {
  {
    // Locks are taken in the order operations, cache, object. The inner block ends before the
    // callback, which releases the object reference first and the two locks after it.
    OperationsWriterLock operations(this);
    CacheLock lock(this);
    // Write-back is requested for each cached object, not just the one being deallocated. The
    // cache mutex stays held, so the table cannot change under the iteration.
    for (auto& [cached_no, cached] : cache_) {
      ObjectLock object_lock(cached->mutex());
      cached->WriteBackUnmutexed(&object_lock, /*sync=*/false, /*direct=*/false,
                                 /*notify_close=*/false);
    }
    CachedObjectReference object(
        GetOrCreateUnmutexed(object_no, false, false, std::nullopt, AccessPattern::kRandom));
    // The charge covers the whole object, however short the deallocated range is.
    current_cache_size_allocated_bytes_.fetch_add(object->ChargeMemoryForRange(0, object_size_));
    object->Deallocate(Range(offset, length));
  }
  // No lock of ours is held across the caller's code.
  if (callback) callback(length);
}

pbrpc::OSDWriteResponse ObjectCacheIO::GetCurrentFileSizeFromStorage() {
  KCHECK(!is_ec_file_);
  TraceScope trace("ObjectCacheIO::GetActualFileSize::begin",
                   "ObjectCacheIO::GetActualFileSize::end");
  osd::StorageServiceRequest request;
  request.mutable_get_file_size_request();
  osd::StorageServiceResponse response;
  {
    RpcControl control;
    control.SetPriority(config_->GetIoPriority());
    const bool started = prepare_request_cb_();
    // The guard hands the value from prepare_request_cb_ back even if the call or the wait throws.
    ScopedCleanup finish([this, started] { finish_request_cb_(started); });
    service_->getFileSize(&control, &request, &response);
    control.Wait();
  }
  // An empty message stands for "no size given"; Deallocate tests has_size_in_bytes() before it
  // adopts the answer.
  if (!response.has_file_size_update()) return pbrpc::OSDWriteResponse();
  return response.file_size_update();
}

}  // namespace kelvane
