// The reading operations of InodeOperations (lookup, attributes, access, statfs,
// revalidation) and SetAttr. Each tries the metadata cache first where it may and otherwise
// asks the service under the caller's credentials and the volume's retry mode; the
// request counters and latency timers measure only what goes to the service.
#include <google/protobuf/arena.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "base/kelvane_exception.h"
#include "cache/storage_io.h"
#include "file/stat_utils.h"
#include "options/options.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_scope.h"
#include "util/logging.h"
#include "util/open_file_table_status_page.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_metrics.h"

namespace kelvane {

namespace {

// Both service paths, LookupInternal and GetAttrFromService, fill their filter here. They hand the
// same three flags to the metadata cache, so what the cache records about the missing parts of a
// stat agrees with what the service was told to leave out. Changing the flags on one side only
// would break that match.
void SetStatFilter(bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl,
                   pbrpc::StatFilter* filter) {
  filter->set_exclude_posix_attrs(exclude_posix_attrs);
  filter->set_exclude_xattrs(exclude_xattrs);
  filter->set_exclude_acl(exclude_acl);
}

// Narrows the cache's time to live to the int32_t seconds in which entry and attribute timeouts
// are handed out.
int32_t TtlSeconds(const LowlevelMetadataCache& cache) {
  return static_cast<int32_t>(cache.GetTtlSeconds());
}

// Seconds from a service answer in nanoseconds, saturated: any value may arrive.
int64_t SecondsToNanos(int64_t seconds) {
  // Two seconds give 2000000000. The largest value that fits is 9223372036 seconds; 9223372037
  // overflows and yields INT64_MAX, and -9223372037 yields INT64_MIN. On overflow the builtin
  // leaves a wrapped number in nanos, so that variable must not be returned then.
  int64_t nanos = 0;
  if (__builtin_mul_overflow(seconds, int64_t{1000000000}, &nanos)) {
    return seconds < 0 ? INT64_MIN : INT64_MAX;
  }
  return nanos;
}

}  // namespace

// Failures, a missing name included, leave as exceptions; a normal return carries a STAT result.
LookupResult InodeOperations::Lookup(int64_t snapshot_version, file_id_t parent_id,
                                     const std::string& name) {
  return LookupInternal(snapshot_version, parent_id, name, /*bypass_cache=*/false);
}

// First half of a two-step lookup for callers that need only the ids. On false the caller goes on
// with LookupAfterCachedIdsMiss, which does not ask the cache a second time. False also covers a
// closed volume, for which LookupInternal then raises the error through AssertOpenVolume.
bool InodeOperations::LookupCachedIds(int64_t snapshot_version, file_id_t parent_id,
                                      const std::string& name, file_id_t* child_id,
                                      int64_t* child_snapshot_version) {
  // A closed volume is Lookup's to report.
  if (open_volume_ == nullptr) return false;
  // The open file's size and mtime, which Lookup lays over its stat, change no id.
  if (!metadata_cache_->LookupIds(CallerUsername(), CallerIpAddress(), snapshot_version,
                                  parent_id, name, /*exclude_xattrs=*/true,
                                  /*exclude_acl=*/!options_->WantsAcls(), child_id,
                                  child_snapshot_version)) {
    return false;
  }
  // A hit ends the lookup without reaching LookupInternal, so it has to be counted here.
  GetInodeOperationsMetrics().cached_lookups.Increment();
  return true;
}

LookupResult InodeOperations::LookupAfterCachedIdsMiss(int64_t snapshot_version,
                                                       file_id_t parent_id,
                                                       const std::string& name) {
  // LookupCachedIds misses whenever the cached Lookup would: both ask the same entries with
  // the same filters, and the ids need less of the stat than its copy.
  return LookupInternal(snapshot_version, parent_id, name, /*bypass_cache=*/true);
}

// Shared by the public lookups and RevalidateInode. With bypass_cache set, neither positive nor
// negative entries are consulted, but the answer is still written to the cache, so later cached
// lookups profit from it. The requested snapshot version, parent and name go unchanged into both
// the cache query and the request.
LookupResult InodeOperations::LookupInternal(int64_t snapshot_version, file_id_t parent_id,
                                             const std::string& name, bool bypass_cache) {
  TraceScope trace("InodeOperations::Lookup::begin", "InodeOperations::Lookup::end");
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  ScopedRpcRetryMode retry_mode(VolumeRetryMode());
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  const bool exclude_acl = !options_->WantsAcls();
  const std::string username = CallerUsername();
  const std::string caller_ip = CallerIpAddress();

  LookupResult result;
  result.type = LookupResult::STAT;
  // A reference into result: whatever is written to entry below is already part of the returned
  // value.
  LookupResult::StatEntry& entry = result.stat_entry.emplace();
  // Set before the paths part because both the cache hit and the service answer need it. The
  // attribute timeout differs: a hit takes it from the cache, a fresh answer gets the whole TTL.
  entry.entry_timeout_s = TtlSeconds(*metadata_cache_);

  if (!bypass_cache) {
    trace.Checkpoint("InodeOperations::Lookup: attempt lookup in cache");
    // A cached negative entry raises ENOENT here, without a request.
    if (metadata_cache_->Lookup(username, caller_ip, snapshot_version, parent_id, name,
                                &entry.stat, /*exclude_posix_attrs=*/false,
                                /*exclude_xattrs=*/true, exclude_acl,
                                &entry.attribute_timeout_s)) {
      if (ApplyOpenFileOverlay(file_id_t(entry.stat.file_id()), /*skip_refresh=*/true,
                               &entry.stat)) {
        // An open file's size and mtime can move on with its next write, so the caller must not
        // hold these attributes for any time.
        entry.attribute_timeout_s = 0;
      }
      metrics.cached_lookups.Increment();
      return result;
    }
  }

  trace.Checkpoint("InodeOperations::Lookup: Lookup at MRC");
  // The request is built on an arena in a block of the caller: its parts cost no allocations.
  alignas(16) char request_block[512];
  // The arena starts in request_block, which is declared first and therefore destroyed last. The
  // arena owns the request, so nothing deletes it, and the reference must not be used beyond this
  // function.
  google::protobuf::Arena request_arena(
      StorageMessageArenaOptions(request_block, sizeof(request_block)));
  pbrpc::LookupRequest& request =
      *google::protobuf::Arena::CreateMessage<pbrpc::LookupRequest>(&request_arena);
  // Kept off the arena because its stat is moved into the result later; a protobuf move between an
  // arena and the heap falls back to a copy.
  pbrpc::LookupResponse response;
  // Declared outside the timed block because the username is needed again when the answer is
  // cached, and before the RpcControl so that the borrowed pointer stays valid for the control's
  // whole life.
  pbrpc::UserCredentials credentials;
  {
    // The timer stops at the end of this block, also when Wait throws, so the cache update and the
    // overlay are not measured.
    LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency);
    credentials = GenerateUserCredentials();
    request.set_volume_uuid(volume_uuid_);
    request.set_parent_id(parent_id.get());
    request.set_name(name);
    request.set_snapshot_version(snapshot_version);
    SetStatFilter(/*exclude_posix_attrs=*/false, /*exclude_xattrs=*/true, exclude_acl,
                  request.mutable_stat_filter());
    metrics.lookups.Increment();
    RpcControl control;
    // `credentials` outlives the synchronous call.
    control.SetBorrowedDelegationCredentials(credentials);
    posix_file_service_->lookupEntry(&control, &request, &response);
    try {
      control.Wait();
    } catch (const PosixErrorException& e) {
      // Only ENOENT proves that the name is absent. Other errors say nothing about it and must not
      // become a negative entry; they just pass on to the caller, as ENOENT does after it has been
      // recorded.
      if (e.posix_errno() == ENOENT) {
        metadata_cache_->AddNegativeDirEntry(username, snapshot_version, parent_id, name);
      }
      throw;
    }
  }

  if (response.has_stat()) entry.stat = std::move(*response.mutable_stat());
  entry.attribute_timeout_s = TtlSeconds(*metadata_cache_);
  // The version in the answer wins over the requested one as cache key. If 0 was asked for and the
  // stat carries 7, the entry is stored under 7; without a version in the stat it is stored under
  // 0.
  const int64_t cache_snapshot_version =
      entry.stat.has_snapshot_version() ? entry.stat.snapshot_version() : snapshot_version;
  // The cache refuses (and logs) a stat without the parts it needs.
  metadata_cache_->AddLookupResult(credentials.username(), caller_ip, cache_snapshot_version,
                                   file_id_t(entry.stat.file_id()), parent_id, name, entry.stat,
                                   /*reset_other_users=*/false, /*changed_attributes=*/0,
                                   /*exclude_posix_attrs=*/false, /*exclude_xattrs=*/true,
                                   exclude_acl, /*prefetch_time_ns=*/0);
  // Must come after the cache update: the cache keeps the values the service gave, and the open
  // file's size and mtime go only into this caller's copy.
  if (ApplyOpenFileOverlay(file_id_t(entry.stat.file_id()), /*skip_refresh=*/true,
                           &entry.stat)) {
    entry.attribute_timeout_s = 0;
  }
  return result;
}

// Reads through GetAttrHelper and then lays the state of an open file over the result. Both
// timeouts are always written on success; on failure an exception leaves and flag is not set.
void InodeOperations::GetAttr(int64_t snapshot_version, file_id_t file_id, pbrpc::Stat* stat,
                              int32_t* attribute_timeout_s, int32_t* entry_timeout_s,
                              bool* flag) {
  TraceScope trace("InodeOperations::GetAttr::begin", "InodeOperations::GetAttr::end");
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  ScopedRpcRetryMode retry_mode(VolumeRetryMode());
  GetAttrHelper(snapshot_version, file_id, stat, /*exclude_posix_attrs=*/false,
                /*exclude_xattrs=*/true, /*exclude_acl=*/!options_->WantsAcls(),
                attribute_timeout_s, entry_timeout_s);
  // Looks up the open file by the id in the stat, not by the argument, since GetAttrHelper may
  // have switched to a newer version of the file.
  if (ApplyOpenFileOverlay(file_id_t(stat->file_id()), /*skip_refresh=*/false, stat)) {
    *attribute_timeout_s = 0;
  }
  // The out parameter is optional; callers without interest pass null.
  if (flag != nullptr) *flag = true;
}

// Variant of GetAttr in which the caller picks the parts of the stat. It returns no timeouts, so
// its result carries no hint how long it may be kept.
void InodeOperations::GetAttrs(int64_t snapshot_version, file_id_t file_id, pbrpc::Stat* stat,
                               bool exclude_posix_attrs, bool exclude_xattrs,
                               bool exclude_acl) {
  TraceScope trace("InodeOperations::GetAttrs::begin", "InodeOperations::GetAttrs::end");
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  ScopedRpcRetryMode retry_mode(VolumeRetryMode());
  // Taken before the stat, so that the open file's record is not older than the stat.
  pbrpc::OSDWriteResponse size_record;
  int64_t mtime_ns = 0;
  const bool open =
      open_volume_->MergeOpenFileSize(file_id, /*skip_refresh=*/false, &size_record, &mtime_ns);
  // GetAttrHelper requires both outputs; the values are dropped here.
  int32_t attribute_timeout_s = 0;
  int32_t entry_timeout_s = 0;
  GetAttrHelper(snapshot_version, file_id, stat, exclude_posix_attrs, exclude_xattrs,
                exclude_acl, &attribute_timeout_s, &entry_timeout_s);
  // Size and times are POSIX attributes: a stat read without them has nothing to overlay.
  if (open && !exclude_posix_attrs) {
    ApplyOSDWriteResponseToStat(size_record, mtime_ns, volume_uuid_, stat);
  }
}

// Asks the cache first and on a miss sends one getAttr, split into a sending and a finishing step
// that share a GetAttrRpc. It applies no open file state: that is left to GetAttr and GetAttrs, so
// what gets cached stays free of it.
void InodeOperations::GetAttrHelper(int64_t snapshot_version, file_id_t file_id,
                                    pbrpc::Stat* stat, bool exclude_posix_attrs,
                                    bool exclude_xattrs, bool exclude_acl,
                                    int32_t* attribute_timeout_s, int32_t* entry_timeout_s) {
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  const std::string username = CallerUsername();
  const std::string caller_ip = CallerIpAddress();
  // Runs before the cache is asked, so stats served from the cache are registered too.
  if (!options_->in_metadata_or_storage_service_) {
    OpenFileTableStatusPage::GetInstance()->RegisterStat(volume_uuid_);
  }
  *entry_timeout_s = TtlSeconds(*metadata_cache_);

  // Stays 0 unless the cache knows a newer version. If 12 was asked for and the cache reports 15,
  // the request goes out for 15, and FinishGetAttrFromService also compares the answer with 15.
  file_id_t latest_id(0);
  if (metadata_cache_->GetStat(username, caller_ip, snapshot_version, file_id, stat,
                               exclude_posix_attrs, exclude_xattrs, exclude_acl,
                               attribute_timeout_s, &latest_id)) {
    GetInodeOperationsMetrics().cached_lookups.Increment();
    return;
  }
  // The file was snapshotted: ask for its newest version.
  if (latest_id.get() > 0) file_id = latest_id;
  *attribute_timeout_s = TtlSeconds(*metadata_cache_);

  // Virtual, so that the multi-volume root can answer without a service.
  GetAttrRpc rpc;
  // rpc holds control, request and response, and must stay alive until FinishGetAttrFromService
  // has waited on it.
  GetAttrFromService(snapshot_version, file_id, &rpc, exclude_posix_attrs, exclude_xattrs,
                     exclude_acl);
  FinishGetAttrFromService(snapshot_version, file_id, &rpc, stat, exclude_posix_attrs,
                           exclude_xattrs, exclude_acl);
}

// Only fills and issues the call. Service errors and the response are handled in
// FinishGetAttrFromService, so response must not be read before that.
void InodeOperations::GetAttrFromService(int64_t snapshot_version, file_id_t file_id,
                                         GetAttrRpc* rpc, bool exclude_posix_attrs,
                                         bool exclude_xattrs, bool exclude_acl) {
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  pbrpc::UserCredentials credentials = GenerateUserCredentials();
  rpc->request.set_volume_uuid(volume_uuid_);
  rpc->request.set_file_or_directory_id(file_id.get());
  rpc->request.set_snapshot_version(snapshot_version);
  SetStatFilter(exclude_posix_attrs, exclude_xattrs, exclude_acl,
                rpc->request.mutable_stat_filter());
  metrics.lookups.Increment();
  // Not the borrowed form used in LookupInternal: credentials dies when this method returns, while
  // FinishGetAttrFromService still reads the credentials from the control.
  rpc->control.SetDelegationCredentials(credentials);
  LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency);
  posix_file_service_->getAttr(&rpc->control, &rpc->request, &rpc->response);
}

void InodeOperations::FinishGetAttrFromService(int64_t snapshot_version,
                                               file_id_t requested_file_id, GetAttrRpc* rpc,
                                               pbrpc::Stat* stat, bool exclude_posix_attrs,
                                               bool exclude_xattrs, bool exclude_acl) {
  // A service error raises here, before stat or the cache is touched.
  rpc->control.Wait();
  if (rpc->response.has_stat()) {
    *stat = rpc->response.stat();
  } else {
    // Clearing keeps old content of the caller's stat from passing for an answer.
    stat->Clear();
  }
  // A request for a particular version stamps that version on the stat; with 0 the stat keeps what
  // the service put there.
  if (snapshot_version > 0) stat->set_snapshot_version(snapshot_version);
  // The entry is stored for the user under whom the request was sent, read back from the control.
  // A control without credentials gives an empty username.
  const pbrpc::UserCredentials* credentials = rpc->control.delegation_credentials();
  const std::string username = credentials != nullptr ? credentials->username() : std::string();
  const file_id_t file_id(stat->file_id());
  // The cache refuses (and logs) a stat without the parts it needs.
  metadata_cache_->AddStat(username, CallerIpAddress(), snapshot_version, file_id, *stat,
                           /*reset_other_users=*/false, /*changed_attributes=*/0,
                           exclude_posix_attrs, exclude_xattrs, exclude_acl);
  // The service may answer with another id than the one asked for. Asked for 12 and answered with
  // 15, the stat is stored under 15 and whatever the cache held for 12 is dropped, so that 12 does
  // not go on serving old attributes.
  if (file_id != requested_file_id) {
    metadata_cache_->Invalidate(snapshot_version, requested_file_id);
  }
}

// stat is input and output: it carries the new values in and the service's resulting stat out.
// to_set is a bit mask that names the fields of stat to apply. The cache is updated only after the
// service has accepted the change, since Wait raises otherwise.
void InodeOperations::SetAttr(int64_t snapshot_version, file_id_t file_id, pbrpc::Stat* stat,
                              int32_t to_set, bool clear_special_capabilities,
                              int32_t* attribute_timeout_s) {
  // From here on the request, the open file table and the cache all use this resolved id, never
  // the argument.
  const file_id_t id = metadata_cache_->ResolveLatestKnownVersion(snapshot_version, file_id);
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.write_latency);
  ScopedRpcRetryMode retry_mode(VolumeRetryMode());
  const pbrpc::UserCredentials credentials = GenerateUserCredentials();

  pbrpc::OSDWriteResponse size_record;
  int64_t mtime_ns = 0;
  // The open file's pending size and mtime are collected before the request and laid over the
  // returned stat at the very end.
  const bool open =
      open_volume_->MergeOpenFileSize(id, /*skip_refresh=*/true, &size_record, &mtime_ns);

  pbrpc::SetAttrRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(id.get());
  *request.mutable_stbuf() = *stat;
  request.set_to_set(static_cast<uint32_t>(to_set));
  request.set_clear_special_capabilities(clear_special_capabilities);
  request.set_snapshot_version(snapshot_version);
  pbrpc::SetAttrResponse response;
  metrics.updates.Increment();
  {
    RpcControl control;
    control.SetDelegationCredentials(credentials);
    posix_file_service_->setAttr(&control, &request, &response);
    control.Wait();
  }
  if (response.has_stbuf()) {
    *stat = std::move(*response.mutable_stbuf());
  } else {
    stat->Clear();
  }

  // Remembered for two steps: passing the new mtime to the open file, and keeping the older
  // recorded one out of the final overlay.
  const bool mtime_set = (to_set & pbrpc::SETATTR_MTIME) != 0;
  if (mtime_set) {
    open_volume_->ApplySetAttrToOpenFile(id, SecondsToNanos(stat->posix_attrs().mtime_s()));
  }
  // An open file must not go on serving users on access modes granted under the old rights.
  if ((to_set & (pbrpc::SETATTR_MODE | pbrpc::SETATTR_UID | pbrpc::SETATTR_GID)) != 0) {
    open_volume_->ForgetAccessModes(id);
  }
  // The entry is kept only on an explicit statement that rights have not narrowed. An absent field
  // counts as narrowed and leads to the invalidation below.
  if (response.has_permissions_have_narrowed_for_user() &&
      !response.permissions_have_narrowed_for_user()) {
    metadata_cache_->AddStat(credentials.username(), std::string(), snapshot_version, id, *stat,
                             /*reset_other_users=*/true,
                             /*changed_attributes=*/static_cast<uint32_t>(to_set),
                             /*exclude_posix_attrs=*/false, /*exclude_xattrs=*/true,
                             /*exclude_acl=*/true);
  } else {
    // Other users' cached rights may no longer hold: drop the entry.
    metadata_cache_->Invalidate(snapshot_version, id);
  }
  *attribute_timeout_s = TtlSeconds(*metadata_cache_);
  // Done after the cache update, so the cached stat holds the service's values. If the caller has
  // just set the mtime, 0 is passed in place of the recorded mtime_ns, which predates this change.
  if (open) {
    ApplyOSDWriteResponseToStat(size_record, mtime_set ? 0 : mtime_ns, volume_uuid_, stat);
  }
}

// Returning normally means that access is granted; a denial is an exception. The cache is asked
// with the same mask, file and version that a later grant is stored under.
void InodeOperations::Access(int64_t snapshot_version, file_id_t file_id, int32_t flags) {
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  const uint32_t mask = static_cast<uint32_t>(flags);
  if (metadata_cache_->GetAccessResult(snapshot_version, file_id, CallerUsername(), mask)) {
    return;
  }
  const pbrpc::UserCredentials credentials = GenerateUserCredentials();
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  {
    LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency);
    ScopedRpcRetryMode retry_mode(VolumeRetryMode());
    pbrpc::AccessRequest request;
    request.set_volume_uuid(volume_uuid_);
    request.set_file_or_directory_id(file_id.get());
    request.set_flags(mask);
    request.set_snapshot_version(snapshot_version);
    pbrpc::AccessResponse response;
    metrics.lookups.Increment();
    RpcControl control;
    control.SetDelegationCredentials(credentials);
    posix_file_service_->access(&control, &request, &response);
    // A denial raises here and caches nothing.
    control.Wait();
  }
  // Reached only if Wait did not throw, so what is stored is a grant for this user and mask.
  metadata_cache_->UpdateAccessResult(snapshot_version, file_id, credentials.username(), mask);
}

// Returns the volume's record from the cache or from the registry, and a default record if the
// registry does not answer with exactly one.
dir::StatVolumeResponse::StatRecord InodeOperations::StatFS() {
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  dir::StatVolumeResponse::StatRecord record;
  if (metadata_cache_->GetVolumeStat(&record)) {
    metrics.cached_lookups.Increment();
    return record;
  }
  // Checked only after a cache miss: a cached record can be returned without a registry client.
  KCHECK(volume_registry_ != nullptr) << "Volume " << volume_uuid_ << " has no registry client";

  dir::StatVolumeResponse response;
  {
    LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency);
    ScopedRpcRetryMode retry_mode(VolumeRetryMode());
    const pbrpc::UserCredentials credentials = GenerateUserCredentials();
    dir::StatVolumeRequest request;
    request.add_volume_uuid(volume_uuid_);
    metrics.lookups.Increment();
    metrics.stat_volume_calls.Increment();
    RpcControl control;
    control.SetDelegationCredentials(credentials);
    volume_registry_->statVolume(&control, &request, &response);
    control.Wait();
  }
  // One uuid was asked for, so one record is expected. With 0 or 2 records nothing is cached, and
  // the next call asks the registry again.
  if (response.stat_record_size() == 1) {
    metadata_cache_->UpdateVolumeStat(response.stat_record(0));
    return response.stat_record(0);
  }
  KLOG_WARNING << "Received " << response.stat_record_size() << " stat records for volume "
               << volume_uuid_ << ".";
  return dir::StatVolumeResponse::StatRecord();
}

// Looks up, at the service, each name under which the cache knows the stale id. It returns true
// only if exactly one of them now leads to another id; stat and link then describe that name. On
// false their content must not be used, as it may have been overwritten.
bool InodeOperations::RevalidateInode(int64_t snapshot_version, file_id_t stale_file_id,
                                      pbrpc::Stat* stat,
                                      std::pair<file_id_t, std::string>* link) {
  // Held in a local for the whole loop, because the loop body itself changes the cache through
  // LookupInternal and UpdateAfterRevalidate.
  const CacheLinkSet links = metadata_cache_->GetLinks(snapshot_version, stale_file_id);
  int changed = 0;
  for (const auto& [parent_id, name] : links) {
    // The cache has to be bypassed, as it could answer with the very id under suspicion. A service
    // error, such as ENOENT for a vanished name, leaves the loop and this method as an exception.
    LookupResult result = LookupInternal(snapshot_version, parent_id, name,
                                         /*bypass_cache=*/true);
    KCHECK(result.type == LookupResult::STAT) << "lookup of " << name << " gave no stat";
    KCHECK(result.stat_entry.has_value()) << "lookup of " << name << " gave no stat";
    // Read before the stat is moved out further down.
    const file_id_t current_id(result.stat_entry->stat.file_id());
    // This name still leads to the old id, so it neither counts as changed nor alters the outputs.
    if (current_id == stale_file_id) continue;
    metadata_cache_->UpdateAfterRevalidate(snapshot_version, parent_id, name, current_id);
    *stat = std::move(result.stat_entry->stat);
    *link = {parent_id, name};
    ++changed;
  }
  // Counts names, not distinct ids. With stale id 12, a name now leading to 15 and another to 18
  // give 2 and false, and so do two names that both lead to 15. The cache updates for them stay in
  // place.
  if (changed > 1) {
    KLOG_INFO << "Cannot update stat for " << stale_file_id.get() << " due to ambiguous links";
    return false;
  }
  // With no changed name, or no known link at all, this is false and the outputs are untouched.
  return changed == 1;
}

}  // namespace kelvane
