/*
 * Holds the parts of a volume's metadata operations that the topic files share: construction,
 * teardown, caller identity and thin access to the metadata cache. Identity comes from the calling
 * thread's operation context, with the user mapping turning it into a user name or RPC
 * credentials. Sizes that open files know better than the service are merged into a stat through
 * the open volume, which may be null. The remaining methods forward to the metadata cache or the
 * user mapping, so configuration changes and invalidations reach the same objects the operations
 * use.
 */
#include "volume/inode_operations.h"

#include <memory>
#include <utility>

#include "acls/credentials_cache.h"
#include "acls/system_user_mapping_unix.h"
#include "base/kelvane_exception.h"
#include "file/stat_utils.h"
#include "options/options.h"
#include "threads/operation_context.h"
#include "util/logging.h"
#include "volume/inode_operations_metrics.h"

namespace kelvane {

void ReadDirChunkResult::Clear() {
  entries.clear();
  cursor.clear();
  // Reset together with the cursor, because a zero expiry is how a chunk says it has none.
  cursor_expiry_ms = 0;
}

// Members initialize in declaration order, so metadata_cache_ must stay declared before
// open_history_, whose capacity is read from it. That capacity is at least 1: a maximum of 0 or -1
// becomes 1, where casting -1 directly to unsigned would give a huge capacity. The TTL is widened
// before the multiplication by 1000 so that the product is computed in 64 bits.
InodeOperations::InodeOperations(VolumeInterface* open_volume,
                                 pbrpc::PosixFileService* posix_file_service,
                                 dir::VolumeRegistry* volume_registry,
                                 RpcChannelFactory* /*channel_factory*/,
                                 const std::string& volume_name,
                                 const std::string& volume_uuid, Options* options,
                                 std::string principal_domain,
                                 PrefetchExclusionInterface* file_prefetch_ignore_list)
    : open_volume_(open_volume),
      posix_file_service_(posix_file_service),
      volume_registry_(volume_registry),
      volume_uuid_(volume_uuid),
      volume_name_(volume_name),
      principal_domain_(std::move(principal_domain)),
      options_(options),
      metadata_cache_(std::make_unique<LowlevelMetadataCache>(
          volume_uuid, options->metadata_cache_size_,
          static_cast<int64_t>(options->metadata_cache_ttl_s_) * 1000)),
      open_history_(static_cast<uint64_t>(std::max<int64_t>(metadata_cache_->GetMaxEntries(), 1))),
      user_mapping_(CreateCredentialsCacheUnix(options->cache_mappings_ &&
                                               !options->enable_access_contexts_)),
      file_prefetch_ignore_list_(file_prefetch_ignore_list) {
  GetInodeOperationsMetrics();
}

// The wait runs before any member is destroyed, so background work still finds the cache, the user
// mapping and the readdir registry alive.
InodeOperations::~InodeOperations() { references_.WaitForNoReferences(); }

void InodeOperations::AssertOpenVolume(const char* file, const char* function,
                                       int line) const {
  if (open_volume_ != nullptr) return;
  LogMessage(file, function, line, kLogEmergency).stream()
      << "Assertion has failed open_volume_: Volume " << volume_uuid_ << " is closed";
}

RpcRetryMode InodeOperations::VolumeRetryMode() const {
  return open_volume_ == nullptr ? kRetryUndefined : open_volume_->GetRpcRetryMode();
}

// A thread without an operation context yields an empty name here, whereas GenerateUserCredentials
// insists on a context.
std::string InodeOperations::CallerUsername() const {
  OperationContext* context = GetCurrentOperationContext();
  return context == nullptr ? std::string() : context->GetUsername(user_mapping_.get());
}

std::string InodeOperations::CallerIpAddress() const {
  OperationContext* context = GetCurrentOperationContext();
  return context == nullptr ? std::string() : context->GetClientAddress();
}

// An argument of 18 (octal 022) is returned as it is and needs no operation context; -1 takes the
// context's umask, so the context is required only then.
std::optional<uint32_t> InodeOperations::RequestUmask(int32_t umask) {
  if (umask < 0) {
    OperationContext* context = GetCurrentOperationContext();
    KCHECK(context != nullptr) << "ctx != nullptr";
    umask = context->GetUmask();
  }
  // Tests the context's value as well; without this, -1 would be cast to 4294967295, a umask with
  // every bit set.
  if (umask < 0) return std::nullopt;
  return static_cast<uint32_t>(umask);
}

pbrpc::UserCredentials InodeOperations::GenerateUserCredentials() {
  OperationContext* context = GetCurrentOperationContext();
  KCHECK(context != nullptr) << "no operation context on the calling thread";
  std::unique_ptr<pbrpc::UserCredentials> credentials(
      context->GenerateUserCredentials(user_mapping_.get()));
  // A null result becomes an empty message, so callers always get a value.
  return credentials ? std::move(*credentials) : pbrpc::UserCredentials();
}

// On false, *stat is untouched and the caller keeps the stat it had; on true, the size record and
// mtime gathered from the open file have been applied to it.
bool InodeOperations::ApplyOpenFileOverlay(file_id_t file_id, bool skip_refresh,
                                           pbrpc::Stat* stat) {
  if (open_volume_ == nullptr) return false;
  pbrpc::OSDWriteResponse size_record;
  int64_t mtime_ns = 0;
  if (!open_volume_->MergeOpenFileSize(file_id, skip_refresh, &size_record, &mtime_ns)) {
    return false;
  }
  ApplyOSDWriteResponseToStat(size_record, mtime_ns, volume_uuid_, stat);
  return true;
}

// CallerUsername and GenerateUserCredentials both go through this mapping, so the new
// configuration bears on names and credentials alike.
void InodeOperations::UpdateSecurityConfiguration(
    const pbrpc::VolumeSecurityConfiguration& configuration) {
  user_mapping_->SetVolumeSecurityConfiguration(configuration);
}

void InodeOperations::UpdateMetadataCacheConfiguration(
    const pbrpc::FileMetadataCacheConfiguration& configuration) {
  metadata_cache_->UpdateVolumeConfiguration(configuration);
}

std::pair<std::vector<std::string>, bool> InodeOperations::ResolvePathname(
    int64_t snapshot_version, file_id_t file_id) {
  return metadata_cache_->ResolvePathname(snapshot_version, file_id);
}

// Names snapshot version 0 only; the caller has no way to pick another version here.
void InodeOperations::InvalidateCache(file_id_t file_id) {
  metadata_cache_->Invalidate(0, file_id);
}

void InodeOperations::MarkFileClosed(file_id_t file_id) {
  metadata_cache_->ClearNextVersion(file_id);
}

void InodeOperations::UpdateStatFromOSDWriteResponse(file_id_t file_id,
                                                     const std::string& /*unused*/,
                                                     const pbrpc::OSDWriteResponse& response,
                                                     int64_t write_time_ns) {
  metadata_cache_->UpdateStatFromOSDWriteResponse(0, file_id, response, write_time_ns);
}

std::string InodeOperations::GetVolumeName() { return volume_uuid_; }

void InodeOperations::ReadDirFullDirectory(file_id_t /*directory_id*/,
                                           std::vector<pbrpc::DirectoryEntry>* /*entries*/,
                                           int64_t* /*validity_ms*/,
                                           std::map<std::string, std::string>* /*uuids*/) {
  KLOG_FATAL << "Not implemented. Use ReadDirIncremental.";
}

}  // namespace kelvane
