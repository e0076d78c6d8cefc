// Operations of a whole stripe against the storage service: making written data durable
// (Sync), freezing the file, and resetting a coded stripe before its rebuild. Each excludes
// every read and write of the stripe for its whole duration.
#include <exception>
#include <string>

#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "base/secret_replace_printer.h"
#include "cache/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "data/STORAGESERVICE.rpc.h"
#include "metrics/latency_histogram_metric.h"
#include "rpc/rpc_control.h"
#include "threads/rpc_retry_mode.h"
#include "util/logging.h"

namespace kelvane {

void ObjectCacheIO::Sync() {
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  metrics.cache_sync_operations.Increment();
  // operations_lock_ first: readers and writers hold it shared while they wait for blocked
  // bypasses, so blocking first and then waiting for it deadlocks. Direct reads and writes
  // hold it shared too, so none runs once it is had. Unblocked after the cache lock is given
  // up, also on errors.
  OperationsWriterLock operations(this);
  bool refresh_size = false;
  std::exception_ptr lost_data_error;
  {
    BlockAllBypassOperations();
    ScopedCleanup unblock([this] { UnblockAllBypassOperations(); });
    CacheLock lock(this);

    if (config_->odirect_requested() && config_->direct_allowed_with_odirect() &&
        !written_.load()) {
      // Nothing went through this stripe although it was opened for direct I/O: another host
      // is presumed to take the file over (live migration), so what we cached may be stale.
      metrics.qemu_migration_sync.Increment();
      if (!cache_.empty()) KLOG_INFO << "Invalidating Cache for file " << file_id_;
      auto i = cache_.begin();
      while (i != cache_.end()) {
        const bool dirty = i->second->UpdateDirtyFlag();
        KCHECK_AS(!dirty, "!i->second->is_dirty()") << file_id_ << " object " << i->first;
        const int64_t object_no = i->first;
        const bool was_dropped =
            DropIfClean(&i, /*ignore_pin=*/false, /*wait=*/true, /*holding_reference=*/false);
        KCHECK(was_dropped) << file_id_ << " object " << object_no;
      }
      // Refreshed once the cache lock and the bypass block are given up: a quorum read of a
      // stripe without a size puts object 0 into the cache as a cached operation.
      refresh_size = true;
    } else {
      KCHECK(!is_ec_file_) << file_id_;
      metrics.storage_sync_operations.Increment();
      const bool direct = config_->enable_direct_writebacks();
      for (auto& [object_no, object] : cache_) {
        ObjectLock object_lock(object->mutex());
        object->WriteBackUnmutexed(&object_lock, /*sync=*/false, direct, /*notify_close=*/false);
      }

      osd::StorageServiceRequest request;
      request.mutable_sync_file_request();
      osd::StorageServiceResponse response;
      {
        LatencyHistogramMetric::ScopeTimer timer(&metrics.storage_sync_latency);
        RpcControl control;
        control.SetPriority(config_->GetIoPriority());
        const bool started = prepare_request_cb_();
        ScopedCleanup finish([this, started] { finish_request_cb_(started); });
        service_->syncFile(&control, &request, &response);
        control.Wait();
      }
      KLOG_DEBUG << "syncFile of " << file_id_ << " answered "
                 << rpc::MessageToMaskedText(response, /*single_line=*/true);
      if (response.has_file_size_update()) {
        file_size_holder_.UpdateAndReport(response.file_size_update());
      }
    }
    lost_data_error = lost_data_error_;
  }
  if (refresh_size) UpdateCurrentFileSizeFromStorage(/*skip_eof_check=*/true);
  if (lost_data_error) std::rethrow_exception(lost_data_error);
}

void ObjectCacheIO::Freeze(int64_t expected_ec_commit_id) {
  OperationsWriterLock operations(this);
  CacheLock lock(this);

  osd::StorageServiceRequest request;
  osd::FreezeFileRequest* freeze = request.mutable_freeze_file_request();
  if (is_ec_file_) freeze->set_expected_ec_commit_id(expected_ec_commit_id);
  osd::StorageServiceResponse response;
  RpcControl control;
  control.SetPriority(config_->GetIoPriority());
  service_->freezeFile(&control, &request, &response);
  control.Wait();

  KLOG_DEBUG << "freezeFile of " << file_id_ << " answered "
             << rpc::MessageToMaskedText(response, /*single_line=*/true);
  if (!response.has_file_size_update()) {
    KLOG_WARNING << file_id_ << " received no file size update on freeze!";
    return;
  }
  file_size_holder_.UpdateAndReport(response.file_size_update());
}

void ObjectCacheIO::ResetStripeForRebuild(const std::string& lock_owner_id,
                                          int64_t truncate_epoch) {
  // The order of Sync, for the same reason.
  OperationsWriterLock operations(this);
  BlockAllBypassOperations();
  ScopedCleanup unblock([this] { UnblockAllBypassOperations(); });
  CacheLock lock(this);

  osd::StorageServiceRequest request;
  request.set_lock_owner_id(lock_owner_id);
  request.mutable_reset_ec_file_request()->set_truncate_epoch(truncate_epoch);
  osd::StorageServiceResponse response;
  RpcControl control;
  control.SetPriority(config_->GetIoPriority());
  control.SetRetryMode(kRetryOnlyRedirect);
  service_->resetFileForEcRebuild(&control, &request, &response);
  control.Wait();

  auto it = cache_.begin();
  while (it != cache_.end()) {
    KCHECK_AS(!it->second->IsPinned(), "!it->second->is_pinned()")
        << file_id_ << ": Do not reset stripes with pinned objects!";
    // The stripe starts again from nothing on storage; whatever we hold is void.
    DropForce(&it);
  }
  KCHECK(cache_.empty()) << file_id_;

  pbrpc::OSDWriteResponse empty;
  empty.set_size_in_bytes(0);
  empty.set_truncate_epoch(truncate_epoch);
  file_size_holder_.SetFromResponse(empty);
}

}  // namespace kelvane
