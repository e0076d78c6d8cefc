/*
 * Takes a client apart in a fixed order. Shutdown cancels the timers and deregisters, then stops
 * the volumes, and only then drops the tenant caches, the subscription, the file table, the web
 * server and the pages, with the metrics pusher last. shutdown_ lets one caller through, and
 * CloseUnusedVolumes reads it too before rearming its timer. The destructor does not call
 * Shutdown; it logs an error if volumes are still open and cuts the remaining ties to the crash
 * handler.
 */
#include <exception>
#include <vector>

#include "base/kelvane_exception.h"
#include "options/options.h"
#include "registry/DIRREGISTRY.rpc.h"
#include "registry/DIRVOLUMES.rpc.h"
#include "registry/USERMGMT.rpc.h"
#include "rpc/metrics_pusher.h"
#include "threads/registered_timer.h"
#include "time/time_sync.h"
#include "util/logging.h"
#include "util/break_pad.h"
#include "util/break_pad_status_page.h"
#include "util/nested_status_server.h"
#include "util/open_file_table_status_page.h"
#include "volume/client_implementation.h"
#include "volume/multi_volume_operations.h"
#include "volume/prefetch_exclusion_cache.h"
#include "volume/tenant_volumes.h"
#include "volume/volume_handle.h"
#include "volume/volume_list_subscription.h"

namespace kelvane {

ClientImplementation::~ClientImplementation() {
  {
    ReaderLock lock(&volumes_mutex_);
    if (!open_volumes_.empty()) KLOG_ERROR << "Not all volumes were closed.";
  }
  mount_listener_.reset();
  if (minidump_page_ != nullptr) minidump_page_->Unbind(crash_handler_);
  if (crash_handler_ != nullptr) crash_handler_->SetStatusServer(nullptr);
}

void ClientImplementation::Shutdown() {
  // The exchange lets exactly one caller do the work. Another returns at once, possibly while the
  // first is still busy.
  if (shutdown_.exchange(true)) return;
  KLOG_INFO << "Shutdown procedure initiated";
  if (mount_listener_ != nullptr) mount_listener_->OnShuttingDown();

  if (close_unused_volumes_timer_ != nullptr) close_unused_volumes_timer_->Cancel();
  if (log_flush_timer_ != nullptr) log_flush_timer_->Cancel();
  TimeSync::GetInstance()->Stop();

  // Held to the end: volume-tenant lookups wait until the client is taken apart.
  MutexLock tenant_lookup_lock(&tenant_lookup_mutex_);
  try {
    DeleteService();
  } catch (const KelvaneException& e) {
    // A failed deregistration must not keep the volumes open, so it is logged and the teardown
    // goes on.
    KLOG_ERROR << "Failed to deregister service: " << e.what();
  }

  if (!options_->in_metadata_or_storage_service_ && open_file_table_ != nullptr) {
    open_file_table_->StopTimer();
    // The resolver calls into this client: no call may run once the volumes go.
    open_file_table_->RemovePathResolver(this);
  }

  // Volumes opened while others stop are caught by the next round.
  for (;;) {
    std::vector<std::pair<std::string, std::shared_ptr<VolumeHandle>>> volumes;
    {
      WriterLock lock(&volumes_mutex_);
      volumes.assign(open_volumes_.begin(), open_volumes_.end());
    }
    if (volumes.empty()) break;
    // Stopped on shared copies without volumes_mutex_, so that other users of the table are not
    // blocked meanwhile.
    for (const auto& [uuid, volume] : volumes) volume->Stop();
    WriterLock lock(&volumes_mutex_);
    // Erases just the handles stopped above. With A and B copied and C opened meanwhile, C stays
    // for the next round; clearing the table would drop it without a Stop.
    for (const auto& [uuid, volume] : volumes) {
      open_volumes_.erase(uuid);
      MarkVolumeClosed(uuid);
    }
  }

  {
    MutexLock lock(&tenants_mutex_);
    tenants_.clear();
  }
  multi_volume_operations_.reset();
  // Tenant caches may share this subscription, so tenants_ has to be cleared first for the count
  // to be one.
  KCHECK(volume_list_subscription_.use_count() == 1);
  volume_list_subscription_.reset();

  if (!options_->in_metadata_or_storage_service_ && open_file_table_ != nullptr) {
    open_file_table_->Stop();
    open_file_table_ = nullptr;
  }

  http_server_.Stop();

  if (nested_status_server_page_ != nullptr) {
    KCHECK(parent_status_server_ != nullptr);
    parent_status_server_->Unregister(nested_status_server_page_.get());
    nested_status_server_page_.reset();
  }

  UnregisterProcessStatusPages(&status_server_);
  status_server_.Unregister(&constants_page_);
  status_server_.Unregister(&jemalloc_page_);
  status_server_.Unregister(&users_page_);
  if (service_type_ == kServiceTypeNfsProxy) status_server_.Unregister(&nfs_page_);
  if (minidump_page_ != nullptr) {
    // Unregister waits for a request in flight; the page then forgets our crash handler.
    status_server_.Unregister(minidump_page_);
    minidump_page_->Unbind(crash_handler_);
    minidump_page_ = nullptr;
  }

  if (metric_pusher_ != nullptr) {
    metric_pusher_->Stop();
    metric_pusher_.reset();
  }
}

}  // namespace kelvane
