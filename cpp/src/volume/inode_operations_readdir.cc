// Incremental directory reading of InodeOperations and the background fetch of the chunk
// after the one a reader has just been served.
//
// A prefetch is registered under (directory id, name the chunk starts at) from the moment it
// is decided until its answer is in the cache; a reader of that chunk waits for it and is
// then served from the cache. The registry mutex is held only for membership tests, inserts
// and erases, never across a cache call or an RPC.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "base/kelvane_exception.h"
#include "options/options.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"
#include "util/logging.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_metrics.h"
#include "volume/iteration_cursor.h"

namespace kelvane {

// Everything one prefetch needs until its completion has run; owned by the completion once
// sent. The control is declared last so that it goes first: it refers to the response.
struct InodeOperations::ReaddirPrefetch {
  pbrpc::UserCredentials credentials;
  int64_t snapshot_version = 0;
  file_id_t directory_id{0};
  std::string cursor_name;  // where the prefetched chunk starts
  bool exclude_posix_attrs = false;
  bool exclude_xattrs = false;
  bool exclude_acl = false;
  int64_t send_time_ns = 0;  // steady coarse; older cache updates do not win over newer ones
  pbrpc::ReaddirRequest request;
  pbrpc::ReaddirResponse response;
  RpcControl control;
};

namespace {

// The request limit: 2 or less means the configured chunk size.
int32_t RequestLimit(int32_t limit, const Options& options) {
  return limit > 2 ? limit : options.readdir_chunk_size_;
}

void FillReaddirRequest(const std::string& volume_uuid, int64_t snapshot_version,
                        file_id_t directory_id, const std::string& cursor_name, int32_t limit,
                        bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl,
                        pbrpc::ReaddirRequest* request) {
  request->set_volume_uuid(volume_uuid);
  request->set_directory_id(directory_id.get());
  request->set_iteration_cursor(ToNetworkIterationCursor(directory_id.get(), cursor_name));
  request->set_limit_directory_entries_count(limit);
  // Older services still read the retired count; it is always sent as 0.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  request->set_obsolete_seen_directory_entries_count(0);
#pragma GCC diagnostic pop
  request->set_snapshot_version(snapshot_version);
  pbrpc::StatFilter* filter = request->mutable_stat_filter();
  filter->set_exclude_posix_attrs(exclude_posix_attrs);
  filter->set_exclude_xattrs(exclude_xattrs);
  filter->set_exclude_acl(exclude_acl);
}

// The text of an exception caught with catch (...).
std::string ExceptionText(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void InodeOperations::ReadDirIncremental(int64_t snapshot_version, file_id_t directory_id,
                                         bool exclude_posix_attrs, bool exclude_xattrs,
                                         bool exclude_acl, bool bypass_cache,
                                         const std::string& cursor, int32_t limit,
                                         const ReadDirCallback& callback) {
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();

  // Files open here know a newer size and modification time than the service.
  ReadDirCallback deliver = callback;
  if (!exclude_posix_attrs && callback) {
    deliver = [this, &callback](const pbrpc::DirectoryEntry& entry, int64_t entry_timeout_ms,
                                int64_t attr_timeout_ms, bool is_last,
                                const std::string& next_name) {
      pbrpc::DirectoryEntry copy(entry);
      pbrpc::Stat* stat = copy.mutable_stbuf();
      ApplyOpenFileOverlay(file_id_t(stat->file_id()), /*skip_refresh=*/false, stat);
      return callback(copy, entry_timeout_ms, attr_timeout_ms, is_last, next_name);
    };
  }

  if (!bypass_cache) {
    {
      MutexLock lock(&readdir_prefetches_mutex_);
      while (true) {
        const auto it = readdir_prefetches_.find(directory_id.get());
        if (it == readdir_prefetches_.end() || !it->second.contains(cursor)) break;
        readdir_prefetches_cv_.Wait(&lock);
      }
    }
    // Chunks of snapshots are never served from the cache.
    if (snapshot_version == 0 &&
        metadata_cache_->GetDirEntries(CallerUsername(), 0, directory_id, exclude_posix_attrs,
                                       exclude_xattrs, exclude_acl, cursor,
                                       /*next_name=*/nullptr, deliver)) {
      metrics.cached_lookups.Increment();
      metrics.readdir_cache_hit.Increment();
      return;
    }
    metrics.readdir_cache_miss.Increment();
  }

  ScopedRpcRetryMode retry_mode(VolumeRetryMode());
  const pbrpc::UserCredentials credentials = GenerateUserCredentials();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency);
  metrics.lookups.Increment();

  pbrpc::ReaddirRequest request;
  FillReaddirRequest(volume_uuid_, snapshot_version, directory_id, cursor,
                     RequestLimit(limit, *options_), exclude_posix_attrs, exclude_xattrs,
                     exclude_acl, &request);
  pbrpc::ReaddirResponse response;
  RpcControl control;
  control.SetDelegationCredentials(credentials);
  if (kDeprioritizeReaddir.IsEnabled()) control.SetPriority(control.priority() - 1);
  posix_file_service_->readdir(&control, &request, &response);
  control.Wait();

  metrics.readdir_chunk_size.Add(response.entries_size(), 1);
  metadata_cache_->UpdateDirEntriesAndFillResult(
      credentials.username(), snapshot_version, directory_id, cursor, response, deliver,
      exclude_posix_attrs, exclude_xattrs, exclude_acl, /*prefetch_time_ns=*/0);
}

std::unique_ptr<ReadDirChunkResult> InodeOperations::ReadDirIncrementalChunk(
    int64_t snapshot_version, file_id_t directory_id, bool exclude_posix_attrs, bool exclude_xattrs,
    bool exclude_acl, bool bypass_cache, const std::string& cursor, int32_t limit) {
  auto result = std::make_unique<ReadDirChunkResult>();
  const int64_t now_ms = Clock::Get()->GetRealtimeCoarseMillis();
  ReadDirIncremental(snapshot_version, directory_id, exclude_posix_attrs, exclude_xattrs,
                     exclude_acl, bypass_cache, cursor, limit,
                     [&result, now_ms, limit](const pbrpc::DirectoryEntry& entry,
                                              int64_t entry_timeout_ms, int64_t attr_timeout_ms,
                                              bool is_last, const std::string& next_name) {
                       if (limit > 0 && result->entries.size() >= static_cast<size_t>(limit)) {
                         // The next chunk starts at the first entry refused here; an empty cursor
                         // would restart the directory.
                         result->cursor = entry.name();
                         result->cursor_expiry_ms = now_ms + entry_timeout_ms;
                         return false;
                       }
                       result->entries.emplace_back(entry, now_ms + attr_timeout_ms);
                       if (is_last) {
                         result->cursor = next_name;
                         result->cursor_expiry_ms = now_ms + entry_timeout_ms;
                       }
                       return true;
                     });
  return result;
}

void InodeOperations::PrefetchReadDirChunk(int64_t snapshot_version, file_id_t directory_id,
                                           bool exclude_posix_attrs, bool exclude_xattrs,
                                           bool exclude_acl, const std::string& cursor) {
  if (kDisableReaddirPrefetch.Get()) return;
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();

  pbrpc::UserCredentials credentials = GenerateUserCredentials();
  const std::string& user = credentials.username();
  std::string next_name;
  if (!metadata_cache_->GetDirEntries(user, snapshot_version, directory_id, exclude_posix_attrs,
                                      exclude_xattrs, exclude_acl, cursor, &next_name,
                                      /*fill=*/nullptr)) {
    metrics.readdir_prefetch_skipped.IncrementBy(1);
    return;
  }
  if (next_name.empty()) return;  // the directory ends with the chunk just served
  if (snapshot_version == 0 &&
      metadata_cache_->GetDirEntries(user, 0, directory_id, exclude_posix_attrs, exclude_xattrs,
                                     exclude_acl, next_name, /*next_name=*/nullptr,
                                     /*fill=*/nullptr)) {
    metrics.readdir_prefetch_cached.Increment();
    metrics.cached_lookups.Increment();
    return;
  }
  // Built before the name is registered, so that nothing can fail between registering it and
  // sending.
  auto prefetch = std::make_unique<ReaddirPrefetch>();
  prefetch->snapshot_version = snapshot_version;
  prefetch->directory_id = directory_id;
  prefetch->cursor_name = next_name;
  prefetch->exclude_posix_attrs = exclude_posix_attrs;
  prefetch->exclude_xattrs = exclude_xattrs;
  prefetch->exclude_acl = exclude_acl;
  FillReaddirRequest(volume_uuid_, snapshot_version, directory_id, next_name,
                     options_->readdir_chunk_size_, exclude_posix_attrs, exclude_xattrs,
                     exclude_acl, &prefetch->request);
  prefetch->request.set_names_only(false);
  prefetch->control.SetRetryMode(kRetryOnlyRedirect);
  prefetch->control.SetDelegationCredentials(credentials);
  prefetch->credentials = std::move(credentials);
  prefetch->control.SetCallback([this, state = prefetch.get()] { PrefetchFinished(state); },
                                "InodeOperations::PrefetchFinished");
  {
    MutexLock lock(&readdir_prefetches_mutex_);
    // Already in flight: its readers wait for that one.
    if (!readdir_prefetches_[directory_id.get()].insert(next_name).second) return;
  }

  metrics.readdir_prefetch.Increment();
  metrics.readdir_prefetch_in_flight.IncrementBy(1);
  LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency);
  metrics.lookups.Increment();
  prefetch->send_time_ns = Clock::Get()->SteadyCoarseNow();
  references_.Increase();

  // From the send on, the completion owns the state and may free it before the send returns.
  ReaddirPrefetch* const sent = prefetch.release();
  try {
    posix_file_service_->readdir(&sent->control, &sent->request, &sent->response);
  } catch (...) {
    // A send that throws started nothing: no completion will take the name out again. Like
    // any failed prefetch it is dropped; the caller's chunk was served already.
    std::unique_ptr<ReaddirPrefetch> unsent(sent);
    KLOG_WARNING << "Readdir prefetch of directory " << directory_id.get() << " in volume "
                 << volume_uuid_
                 << " could not be sent: " << ExceptionText(std::current_exception());
    metrics.readdir_prefetch_in_flight.IncrementBy(-1);
    EndReaddirPrefetch(std::move(unsent));
  }
}

void InodeOperations::PrefetchFinished(ReaddirPrefetch* raw_prefetch) {
  std::unique_ptr<ReaddirPrefetch> prefetch(raw_prefetch);
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  metrics.readdir_prefetch_in_flight.IncrementBy(-1);
  // This runs on the callback pool: nothing may escape, and the name must leave the registry
  // whatever happened, or readers of the chunk would wait forever.
  try {
    if (prefetch->control.ParseResponse(&prefetch->response)) {
      metrics.readdir_chunk_size.Add(prefetch->response.entries_size(), 1);
      metadata_cache_->UpdateDirEntriesAndFillResult(
          prefetch->credentials.username(), prefetch->snapshot_version, prefetch->directory_id,
          prefetch->cursor_name, prefetch->response, /*fill=*/nullptr,
          prefetch->exclude_posix_attrs, prefetch->exclude_xattrs, prefetch->exclude_acl,
          prefetch->send_time_ns);
    }
  } catch (...) {
    KLOG_WARNING << "Readdir prefetch of directory " << prefetch->directory_id.get()
                 << " in volume " << volume_uuid_
                 << " dropped: " << ExceptionText(std::current_exception());
  }
  EndReaddirPrefetch(std::move(prefetch));
}

void InodeOperations::EndReaddirPrefetch(std::unique_ptr<ReaddirPrefetch> prefetch) {
  {
    MutexLock lock(&readdir_prefetches_mutex_);
    const size_t erased_prefetches =
        readdir_prefetches_[prefetch->directory_id.get()].erase(prefetch->cursor_name);
    KCHECK(erased_prefetches == 1);
    readdir_prefetches_cv_.NotifyAll();
  }
  prefetch.reset();
  // Last: the destructor may finish as soon as the count drops.
  references_.Decrease();
}

}  // namespace kelvane
