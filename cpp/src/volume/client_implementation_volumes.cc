/*
 * Finds, opens and closes volumes that callers give by name, UUID or global inode number.
 * GetVolume leads: it settles the caller's tenant and rights, lets the tenant's TenantVolumes turn
 * the name into a UUID, looks in open_volumes_ and, if allowed, goes on to OpenVolume. A UUID
 * missing from the list goes through RequireVolumeOfTenant instead. Handles live in open_volumes_
 * under volumes_mutex_, list caches in tenants_ under tenants_mutex_, and known volume tenants in
 * volume_tenants_ under tenant_lookup_mutex_. CloseUnusedVolumes removes idle volumes.
 */
#include "volume/client_implementation.h"

#include <cerrno>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/is_uuid.h"
#include "base/kelvane_exception.h"
#include "options/options.h"
#include "pbrpc/RPC.pb.h"
#include "registry/DIRREGISTRY.rpc.h"
#include "registry/DIRVOLUMES.rpc.h"
#include "registry/USERMGMT.rpc.h"
#include "rpc/access_key_repository.h"
#include "rpc/rpc_control.h"
#include "threads/mutex.h"
#include "threads/operation_context.h"
#include "threads/registered_timer.h"
#include "threads/trace_scope.h"
#include "time/clock.h"
#include "util/logging.h"
#include "volume/client_settings.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/inode_operations.h"
#include "volume/multi_volume_operations.h"
#include "volume/prefetch_exclusion_cache.h"
#include "volume/tenant_volumes.h"
#include "volume/volume_handle.h"
#include "volume/volume_list_subscription.h"

namespace kelvane {

namespace {

// A volume unused for longer than this is closed when it agrees.
constexpr int64_t kVolumeIdleMs = 3600000;

[[noreturn]] void ThrowAs(const std::string& condition, const std::string& message) {
  const std::string text = condition + " has failed: " + message;
  KLOG_ERROR << "Throwing as " << text;
  throw KelvaneException(text);
}

// How many clients of the process have each volume open, published as the space-separated
// list of "/client/mounted_volume_uuid". Lock order: a client's volumes_mutex_, then this
// mutex, then the metric's. Never destroyed: clients may close volumes while the process exits.
class OpenVolumeCounts {
 public:
  // Adds delta and publishes the whole list anew. Two clients with the same volume open give a
  // count of 2 but one entry in the text, which goes when the second closes it. The map keeps the
  // UUIDs sorted, so the text does not depend on the order of opening.
  void Change(const std::string& volume_uuid, int delta) {
    MutexLock lock(&mutex_);
    int& count = counts_[volume_uuid];
    count += delta;
    if (count <= 0) counts_.erase(volume_uuid);
    std::string text;
    for (const auto& [uuid, clients] : counts_) {
      if (!text.empty()) text += " ";
      text += uuid;
    }
    // Set while mutex_ is held, so that two changes cannot publish their lists in the wrong order.
    kMountedVolumeUuidMetric.Set(text);
  }

 private:
  Mutex mutex_;
  std::map<std::string, int> counts_;  // guarded by mutex_
};

OpenVolumeCounts& OpenVolumesOfTheProcess() {
  static OpenVolumeCounts* const counts = new OpenVolumeCounts();
  return *counts;
}

}  // namespace

// Splits a name at its '@'. "ctx@vol" gives the volume "vol" and the context "@ctx", with the '@'
// moved to the front; a name without '@' comes back unchanged with an empty context. A '#' is
// refused only together with an '@', and a second '@' also throws.
ParsedVolumeName ClientImplementation::ParseVolumeNameWithAccessContext(
    const std::string& name) {
  if (name.find('@') == std::string::npos) return ParsedVolumeName{name, ""};
  if (name.find('#') != std::string::npos) {
    ThrowAs("volume_name_with_access_context.find('#') == std::string::npos",
            "2.x user mappings no longer supported. Use CSI and access keys.");
  }
  const size_t at = name.find('@');
  if (name.find('@', at + 1) != std::string::npos) {
    ThrowAs("components.size() == 2",
            "Illegal argument: Found more than one '@' symbol in volume name " + name);
  }
  // The leading '@' keeps the context from being empty on this path, even for "@vol"; GetVolume
  // tells it from a plain name by that.
  return ParsedVolumeName{name.substr(at + 1), "@" + name.substr(0, at)};
}

void ClientImplementation::AttachAccessContext(const std::string& access_context) {
  // The context's key answers only to the uid that registered it; without one the caller
  // would reach the volume with another user's rights.
  OperationContext* context = GetCurrentOperationContext();
  // A missing operation context counts as uid -1, which fails the test below before the repository
  // is asked. That also makes context non-null by the time the key id is set.
  const int32_t uid = context == nullptr ? -1 : context->GetUid();
  if (uid < 0 || rpc::AccessKeyRepository::GetInstance()
                     .GetAccessKeyForContext(access_context, static_cast<uid_t>(uid))
                     .signing_key.empty()) {
    throw PosixErrorException(EACCES, "No access key of access context " + access_context +
                                          " for uid " + std::to_string(uid));
  }
  context->SetAccessKeyId(access_context);
}

// Returns the handle for name, opening the volume if may_open allows; nullptr means it was
// resolved but is not open. tenant is read as the caller's tenant and overwritten when the
// configured tenant domain applies. *opened is set to true but not to false here, so the caller
// must start it at false. The handle stays owned by open_volumes_.
VolumeHandle* ClientImplementation::GetVolume(const std::string& name, bool refresh_list,
                                              bool may_open, int64_t snapshot_version,
                                              std::string* tenant, bool* opened) {
  TraceScope trace("ClientImplementation::GetVolume 666::begin",
                   "ClientImplementation::GetVolume 666::end");
  std::string local_tenant;
  if (tenant == nullptr) tenant = &local_tenant;
  bool local_opened = false;
  if (opened == nullptr) opened = &local_opened;

  // The caller's name unless an access context is cut off it: most calls copy no name.
  std::string parsed_name;
  const std::string* name_to_resolve = &name;
  // At most one of the three branches applies. With access contexts on, neither the impersonated
  // names nor the tenant domain are looked at, even if the name carries no context.
  if (access_contexts_enabled_) {
    ParsedVolumeName parsed = ParseVolumeNameWithAccessContext(name);
    if (!parsed.access_context.empty()) {
      parsed_name = std::move(parsed.volume_name);
      name_to_resolve = &parsed_name;
      AttachAccessContext(parsed.access_context);
    }
  } else if (!impersonated_user_.empty() || !impersonated_group_.empty()) {
    if (OperationContext* context = GetCurrentOperationContext()) {
      context->SetNames(impersonated_user_, impersonated_group_);
    }
  } else if (has_tenant_domain_) {
    *tenant = tenant_domain_;
  }
  const std::string& volume_name = *name_to_resolve;

  if (!multi_volume_) {
    // A single-volume client serves its one volume under any name.
    ReaderLock lock(&volumes_mutex_);
    if (!open_volumes_.empty()) return open_volumes_.begin()->second.get();
  }

  TenantVolumes* tenant_volumes = GetOrCreateTenantVolumes(*tenant, /*force_polling=*/false);
  if (refresh_list) tenant_volumes->MarkOutdated();
  // Made only for an open: an open volume needs its UUID alone.
  std::optional<dir::VolumeNameMapping> mapping;
  try {
    if (VolumeHandle* open = FindOpenVolume(tenant_volumes->ResolveVolumeUuid(volume_name))) {
      return open;
    }
    if (!may_open) return nullptr;
    mapping.emplace(tenant_volumes->ResolveVolume(volume_name));
  } catch (const PosixErrorException& error) {
    // Only an ENOENT for something shaped like a UUID is tried again as a UUID; another error, or
    // an ordinary unknown name, goes to the caller as it is.
    if (error.posix_errno() != ENOENT || !IsUuid(volume_name)) throw;
    // Checked before the table too: another tenant's caller may have opened it.
    RequireVolumeOfTenant(volume_name, *tenant);
    if (VolumeHandle* open = FindOpenVolume(volume_name)) return open;
    if (!may_open) return nullptr;
    *opened = true;
    return OpenVolume(volume_name, ResolveVolumeByUuid(volume_name), snapshot_version);
  }
  return GetOrOpenVolume(*mapping, may_open, snapshot_version, opened);
}

// Counts as a use: the touch restarts the idle time that CloseUnusedVolumes measures. The reader
// lock lets lookups run side by side, and the returned pointer is still owned by the table.
VolumeHandle* ClientImplementation::FindOpenVolume(const std::string& volume_uuid) {
  ReaderLock lock(&volumes_mutex_);
  auto it = open_volumes_.find(volume_uuid);
  if (it == open_volumes_.end()) return nullptr;
  it->second->TouchLastUse();
  return it->second.get();
}

VolumeHandle* ClientImplementation::GetOrOpenVolume(const dir::VolumeNameMapping& mapping,
                                                    bool may_open, int64_t snapshot_version,
                                                    bool* opened) {
  if (VolumeHandle* open = FindOpenVolume(mapping.uuid())) return open;
  if (!may_open) return nullptr;
  *opened = true;
  return OpenVolume(mapping.name(), mapping, snapshot_version);
}

std::shared_ptr<InodeOperations> ClientImplementation::GetInodeOperations(
    const std::string& name, bool refresh_list, bool may_open, int64_t snapshot_version,
    std::string* tenant, bool* opened) {
  VolumeHandle* volume = GetVolume(name, refresh_list, may_open, snapshot_version, tenant, opened);
  if (volume == nullptr) return nullptr;
  return volume->GetInodeOperations();
}

// Splits the number into a volume name, a snapshot version and a file id, the last two written to
// access, and returns whether this call opened a volume. inode_operations is null if the volume is
// not open and may_open is false. The multi-volume root is served by multi_volume_operations_ and
// opens nothing.
bool ClientImplementation::GetVolumeAccessForInode(uint64_t global_inode, bool refresh_list,
                                                   bool may_open,
                                                   EffectiveVolumeAccess* access) {
  std::string volume_name;
  address_translator_.GetPartitionedAddress(global_ino_t{global_inode}, &volume_name,
                                            &access->snapshot_version,
                                            &access->file_or_directory_id);
  if (volume_name == kMultiVolumeName) {
    access->inode_operations = multi_volume_operations_;
    return false;
  }
  bool opened = false;
  VolumeHandle* volume = GetVolume(volume_name, refresh_list, may_open,
                                   access->snapshot_version, &access->tenant, &opened);
  access->inode_operations = volume == nullptr ? nullptr : volume->GetInodeOperations();
  return opened;
}

bool ClientImplementation::IsMultiVolumeRootInode(uint64_t global_inode) {
  std::string volume_name;
  int64_t snapshot_version = 0;
  file_id_t file_id{0};
  try {
    address_translator_.GetPartitionedAddress(global_ino_t{global_inode}, &volume_name, &snapshot_version,
                                              &file_id);
  } catch (const KelvaneException&) {
    return false;  // a number of no partition belongs to no root either
  }
  return volume_name == kMultiVolumeName;
}

std::vector<dir::VolumeNameMapping> ClientImplementation::ListVolumes(const std::string& tenant) {
  return GetOrCreateTenantVolumes(tenant, /*force_polling=*/false)->GetVolumeList();
}

VolumeHandle* ClientImplementation::OpenVolumeByUuid(const std::string& volume_uuid,
                                                     int64_t snapshot_version) {
  RequireVolumeOfTenant(volume_uuid, "");
  return OpenVolume(volume_uuid, ResolveVolumeByUuid(volume_uuid), snapshot_version);
}

// Expects the configured tenant domain if there is one, else caller_tenant. With domain "a" and
// caller "b", a volume of "b" is refused. If the expected tenant is empty nothing is compared, and
// the UUID need only exist.
void ClientImplementation::RequireVolumeOfTenant(const std::string& volume_uuid,
                                                 const std::string& caller_tenant) {
  // Unknown UUIDs fail here with ENOENT; the answer stays cached for what follows.
  ResolveVolumeByUuid(volume_uuid);
  const std::string expected_tenant = has_tenant_domain_ ? tenant_domain_ : caller_tenant;
  if (!expected_tenant.empty() && GetVolumeTenant(volume_uuid) != expected_tenant) {
    KLOG_INFO << "Refusing volume " << volume_uuid << " of another tenant";
    // The same error as for an unknown UUID, so the caller does not learn from it that the volume
    // exists under another tenant.
    throw PosixErrorException(ENOENT, "no such volume");
  }
}

// Returns the tenant's list cache, made on first use. force_polling matters only when the cache is
// made and only for a multi-volume client, as a single-volume one polls anyway; a cache already
// filed is returned as it is. tenants_mutex_ is held throughout, so two first callers cannot build
// two caches.
TenantVolumes* ClientImplementation::GetOrCreateTenantVolumes(const std::string& tenant,
                                                              bool force_polling) {
  TraceScope trace("ClientImplementation::GetOrCreateTenantVolumes::begin",
                   "ClientImplementation::GetOrCreateTenantVolumes::end");
  const bool polling = multi_volume_ ? force_polling : true;
  MutexLock lock(&tenants_mutex_);
  auto it = tenants_.find(tenant);
  if (it != tenants_.end()) return it->second.get();

  TenantVolumes::ListCallback callback;
  if (tenant.empty() || (has_tenant_domain_ && tenant == tenant_domain_)) {
    callback = [this](const std::vector<dir::VolumeNameMapping>& volumes) {
      address_translator_.ApplyVolumeList(volumes);
    };
  }
  std::shared_ptr<VolumeListSubscription> subscription;
  // The client's shared subscription fits only its own tenant domain and only without polling;
  // other cases get one of their own.
  if (!polling && tenant == tenant_domain_ && volume_list_subscription_ != nullptr) {
    subscription = volume_list_subscription_;
  } else {
    subscription = std::make_shared<VolumeListSubscription>(client_uuid_, tenant,
                                                            volume_registry_.get(), polling);
  }
  auto tenant_volumes = std::make_unique<TenantVolumes>(
      volume_registry_.get(), client_uuid_, tenant, options_->no_volume_list_,
      options_->volume_, std::move(callback), std::move(subscription));
  // Subscribed before it is filed: a list it refuses (a duplicate of the mounted name) leaves
  // no half-filled cache behind.
  tenant_volumes->Subscribe();
  TenantVolumes* result = tenant_volumes.get();
  tenants_.emplace(tenant, std::move(tenant_volumes));
  return result;
}

// Holds the exclusive lock from the table check to the end of Start, so concurrent openers of one
// volume wait and then find it here, which keeps one handle per UUID in the table. If Start
// throws, the entry is removed, the volume is stopped after the lock is released, and the same
// exception is passed on.
VolumeHandle* ClientImplementation::OpenVolume(const std::string& name,
                                               const dir::VolumeNameMapping& mapping,
                                               int64_t snapshot_version) {
  std::shared_ptr<VolumeHandle> failed;
  std::exception_ptr failure;
  {
    WriterLock lock(&volumes_mutex_);
    auto it = open_volumes_.find(mapping.uuid());
    if (it != open_volumes_.end()) return it->second.get();
    KLOG_INFO << "Opening volume " << mapping.name() << " (" << mapping.uuid() << ")";
    auto volume = std::make_shared<VolumeHandle>(this, client_uuid_, channel_factory_,
                                                 mapping.uuid(), options_, registry_target_,
                                                 mapping.tenant_id(), prefetch_exclusion_.get());
    open_volumes_[mapping.uuid()] = volume;
    try {
      volume->Start(name);
    } catch (...) {
      // A volume that did not start is not open: the next use tries afresh.
      open_volumes_.erase(mapping.uuid());
      failed = std::move(volume);
      failure = std::current_exception();
    }
    if (failed == nullptr) {
      MarkVolumeOpen(mapping.uuid());
      volume->TouchLastUse();
      address_translator_.UpdateVolumeMapping(mapping.name(), mapping.uuid(), snapshot_version);
      return volume.get();
    }
  }
  KLOG_WARNING << "Cannot open volume " << mapping.name() << " (" << mapping.uuid() << ")";
  failed->Stop();
  std::rethrow_exception(failure);
}

// Closes volumes idle for more than an hour: at exactly 3600000 ms a volume stays, one millisecond
// later it is asked. QuiesceIfUnused may still decline, and is not called for younger volumes. The
// timer is armed again here for the next round unless Shutdown has begun.
void ClientImplementation::CloseUnusedVolumes() {
  // Destroyed after the lock is released.
  std::vector<std::shared_ptr<VolumeHandle>> closed;
  WriterLock lock(&volumes_mutex_);
  const int64_t now_ms = Clock::Get()->GetSteadyCoarseMillis();
  for (auto it = open_volumes_.begin(); it != open_volumes_.end();) {
    if (now_ms - it->second->GetLastUse() > kVolumeIdleMs && it->second->QuiesceIfUnused()) {
      KLOG_INFO << "Closing unused volume " << it->first;
      MarkVolumeClosed(it->first);
      closed.push_back(std::move(it->second));
      it = open_volumes_.erase(it);
    } else {
      ++it;
    }
  }
  if (close_unused_volumes_timer_ != nullptr && !shutdown_.load()) {
    close_unused_volumes_timer_->RescheduleWithDefaultJitter(kVolumeIdleMs);
  }
}

// Answers from the cache, else from the registry. The mutex is released during the request, so two
// threads may ask at once; emplace then keeps the answer stored first. An exception stores
// nothing, and the next call asks again.
std::string ClientImplementation::GetVolumeTenant(const std::string& volume_uuid) {
  {
    MutexLock lock(&tenant_lookup_mutex_);
    auto it = volume_tenants_.find(volume_uuid);
    if (it != volume_tenants_.end()) return it->second;
  }
  dir::GetVolumeTenantRequest request;
  request.set_volume_uuid(volume_uuid);
  dir::GetVolumeTenantResponse response;
  RpcControl control;
  volume_registry_->getVolumeTenant(&control, &request, &response);
  control.Wait();
  MutexLock lock(&tenant_lookup_mutex_);
  volume_tenants_.emplace(volume_uuid, response.tenant_domain());
  return response.tenant_domain();
}

// Uses GetVolumeTenant as the test of existence and turns ENTITY_NOT_FOUND into ENOENT, the error
// GetVolume and GetVolumeName check for. That request brings back no volume name, so the UUID
// fills both fields of the mapping.
dir::VolumeNameMapping ClientImplementation::ResolveVolumeByUuid(const std::string& volume_uuid) {
  try {
    GetVolumeTenant(volume_uuid);
  } catch (const ErrorResponseException& error) {
    if (error.error_type() != pbrpc::ENTITY_NOT_FOUND) throw;
    throw PosixErrorException(ENOENT, "no such volume");
  }
  dir::VolumeNameMapping mapping;
  mapping.set_uuid(volume_uuid);
  mapping.set_name(volume_uuid);
  return mapping;
}

std::string ClientImplementation::ResolveVolumeUuid(const std::string& tenant,
                                                    const std::string& volume_name) {
  return GetOrCreateTenantVolumes(tenant, /*force_polling=*/true)->ResolveVolumeUuid(volume_name);
}

std::string ClientImplementation::GetVolumeName(const std::string& tenant,
                                                const std::string& name_or_uuid) {
  TenantVolumes* tenant_volumes = GetOrCreateTenantVolumes(tenant, /*force_polling=*/true);
  try {
    return tenant_volumes->ResolveVolume(name_or_uuid).name();
  } catch (const PosixErrorException& error) {
    // A UUID the tenant's list does not know gets a second try at the registry, and the name
    // returned is then the UUID itself.
    if (error.posix_errno() != ENOENT || !IsUuid(name_or_uuid)) throw;
  }
  return ResolveVolumeByUuid(name_or_uuid).name();
}

bool ClientImplementation::IsVolumeListOutdated(const std::string& tenant) {
  return GetOrCreateTenantVolumes(tenant, /*force_polling=*/false)->IsVolumeListOutdated();
}

dir::StatVolumeResponse::StatRecord ClientImplementation::StatFs(const std::string& tenant) {
  return GetOrCreateTenantVolumes(tenant, /*force_polling=*/false)->StatFs();
}

void ClientImplementation::TryReleaseAllLocks() {
  std::vector<std::shared_ptr<VolumeHandle>> volumes;
  {
    WriterLock lock(&volumes_mutex_);
    volumes.reserve(open_volumes_.size());
    for (const auto& [uuid, volume] : open_volumes_) volumes.push_back(volume);
  }
  for (const std::shared_ptr<VolumeHandle>& volume : volumes) volume->TryReleaseAllLocks();
}

// Answers an empty list and false if the volume is not open or has no inode operations. The lookup
// does not touch the last use, so it does not by itself keep an idle volume open.
std::pair<std::vector<std::string>, bool> ClientImplementation::ResolvePathname(
    const std::string& volume_uuid, file_id_t file_id, int64_t snapshot_version) {
  std::shared_ptr<VolumeHandle> volume;
  {
    ReaderLock lock(&volumes_mutex_);
    auto it = open_volumes_.find(volume_uuid);
    // The open-file table may ask after the volume was closed.
    if (it == open_volumes_.end()) return {};
    volume = it->second;
  }
  std::shared_ptr<InodeOperations> inode_operations = volume->GetInodeOperations();
  if (inode_operations == nullptr) return {};
  return inode_operations->ResolvePathname(snapshot_version, file_id);
}

// Counts a volume at most once per client: the process-wide count changes only if the UUID was new
// in open_volume_uuids_. The caller must hold volumes_mutex_ exclusively, which protects the set
// and fits the lock order given for OpenVolumeCounts.
void ClientImplementation::MarkVolumeOpen(const std::string& volume_uuid) {
  if (open_volume_uuids_.insert(volume_uuid).second) {
    OpenVolumesOfTheProcess().Change(volume_uuid, +1);
  }
}

// A second close of the same UUID finds nothing to erase and leaves the process-wide count alone.
// The same lock is required.
void ClientImplementation::MarkVolumeClosed(const std::string& volume_uuid) {
  if (open_volume_uuids_.erase(volume_uuid) != 0) {
    OpenVolumesOfTheProcess().Change(volume_uuid, -1);
  }
}

}  // namespace kelvane
