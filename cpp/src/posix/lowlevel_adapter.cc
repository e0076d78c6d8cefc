// The inode adapter's object: construction, start and stop, the mount's root, and the
// resolution of (volume string, inode) to a volume's inode operations.
#include "posix/lowlevel_adapter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "acls/system_user_mapping_unix.h"
#include "base/cpu_set.h"
#include "base/crc32.h"
#include "base/is_uuid.h"
#include "base/kelvane_exception.h"
#include "file/stat_utils.h"
#include "metrics/string_metric.h"
#include "posix/adapter_helper.h"
#include "posix/fuse_options.h"
#include "posix/operation_frame.h"
#include "posix/posix_helper.h"
#include "registry/DIRTYPES.pb.h"
#include "rpc/rpc_channel_factory.h"
#include "threads/mutex.h"
#include "threads/operation_context.h"
#include "threads/trace_scope.h"
#include "time/time_sync.h"
#include "util/logging.h"
#include "volume/client_implementation.h"
#include "volume/inode_operations.h"
#include "volume/lowlevel_metadata_cache_entry.h"
#include "volume/multivolume_address_translator.h"

namespace kelvane {
namespace {

// Upper bound for the stripe count, and also the size handed to both lookup tables, so a table has
// at most as many stripes as this.
constexpr uint64_t kLookupTableSize = 1024;
// Doubles as the start inode of a path walk in a single-volume mount, where it stands for that
// volume's root.
constexpr uint64_t kMultiVolumeRootInode = 1;

// min(20 x the CPUs this process may use, 1024): enough stripes that lookups of different
// inodes rarely meet on one lock.
uint64_t LookupTableStripes() {
  // The floor of 1 keeps the stripe count above zero even if no usable CPU is reported. With 8
  // CPUs the result is 160; with 52 it is 1040, capped to 1024.
  const uint64_t cpus = static_cast<uint64_t>(std::max(1, GetNumberOfUsableCpus()));
  return std::min<uint64_t>(20 * cpus, kLookupTableSize);
}

StringMetric& PlatformBugsMetric() {
  // Allocated on first use and kept until the process ends, so it can be reached during static
  // initialization and exit without depending on destruction order.
  static StringMetric* const metric =
      new StringMetric("/client/platform_bugs", "Detected platform bugs");
  return *metric;
}

// Registered at load, as the status pages expect.
[[maybe_unused]] const bool kLowlevelAdapterAtLoad = (PlatformBugsMetric(), true);

// Supplies st_rdev in lookup_path, so a stat carries a 32-bit tag of the volume it came from.
// Different names can share a tag, so it is no unique key.
uint32_t NameCrc(const std::string& text) {
  return Crc32(text.data(), static_cast<int32_t>(text.size()));
}

// An empty volume string counts as the root's name because operations may address an inode without
// naming a volume.
bool IsMultiVolumeRootName(const std::string& volume) {
  return volume.empty() || volume == kMultiVolumeRootName;
}

}  // namespace

// Builds everything but starts nothing. An empty volume option is what makes this a multi-volume
// adapter, and that choice stays fixed for the object's life.
LowlevelAdapter::LowlevelAdapter(FuseOptions* options, int service_type, bool multi_tenant,
                                 BreakPad* crash_reporter, MountEventListener* mount_notifier)
    : options_(options),
      multi_volume_(options->volume_.empty()),
      multi_tenant_(multi_tenant),
      volume_lookup_counts_(LookupTableStripes(), kLookupTableSize),
      lookup_counts_(LookupTableStripes(), kLookupTableSize),
      service_type_(service_type),
      credentials_cache_(CreateCredentialsCacheUnix(options->cache_mappings_ &&
                                                    !options->enable_access_contexts_)),
      crash_reporter_(crash_reporter),
      mount_notifier_(mount_notifier),
      watchdog_(service_type) {
  const RpcConnectionTimeouts timeouts{options_->connect_timeout_, options_->linger_timeout_};
  rpc_channel_factory_.reset(CreateRpcChannelFactory(
      "lowlevel_adapter", options_->registry_addresses_, timeouts, options_->GetRPCOptions(),
      options_->CreateSSLOptions(), /*resolve_for_client=*/service_type_ == dir::CLIENT));
  // The client gets a raw pointer to the factory, so the factory has to be built first. Members
  // are destroyed in reverse order of declaration, so the adapter drops its client reference
  // before the factory goes away.
  client_ = std::make_shared<ClientImplementation>(rpc_channel_factory_.get(), options_,
                                                   service_type_, crash_reporter_, mount_notifier_);
  if (multi_volume_) KLOG_INFO << "Started multi-volume client";
}

LowlevelAdapter::~LowlevelAdapter() {
  // stop clears the flag, so an adapter that was stopped explicitly is not stopped a second time
  // here.
  if (started_) {
    try {
      stop();
    } catch (...) {
      // A destructor must not throw; the embedding learns nothing more from it here.
      KLOG_ERROR << "Stopping the inode adapter failed: " << CurrentExceptionText();
    }
  }
}

void LowlevelAdapter::start() {
  ScopedWatchedOperation operation(&watchdog_, kOpStart);
  // Checked before anything runs, so that a refused start leaves nothing to stop.
  if (options_->multi_tenant_ && !ClientImplementation::AreHierarchicalVolumesEnabled()) {
    const std::string message =
        "The multi-tenant option needs hierarchical volumes, which are not enabled";
    KLOG_ERROR << "Throwing as " << message;
    throw KelvaneException(message);
  }
  if (client_ == nullptr) {
    const std::string message = "client_ has failed: start needs a client";
    KLOG_ERROR << "Throwing as " << message;
    throw KelvaneException(message);
  }
  // Set before the first component starts: if a later step throws, the destructor still calls stop
  // and shuts down what is already running.
  started_ = true;
  rpc_channel_factory_->Start();
  // Set only once Start has returned, so stop never stops a factory whose start failed.
  rpc_channel_factory_started_ = true;
  client_->Start();
  // These two ids become the owner of the made-up root directory of a multi-volume mount, which
  // has no stored owner of its own.
  fixed_uid_ = UsernameToUID("kelvane");
  fixed_gid_ = GroupnameToGID("nobody");
  // Must precede MountVolume, because volume resolution goes through RequireStarted, which refuses
  // to work while the translator is null.
  translator_ = &client_->GetAddressTranslator();
  start_time_ms_ = TimeSync::GetInstance()->GetGlobalTimeMs();
  // Skipped only for a multi-volume mount without a mount path: there is no single volume to open,
  // and root_ keeps its value 1.
  if (!multi_volume_ || !MountPath().empty()) MountVolume();
}

void LowlevelAdapter::stop() {
  ScopedWatchedOperation operation(&watchdog_, kOpStop);
  // Cleared first, so that even a stop that throws is not repeated by the destructor.
  started_ = false;
  // Everything is stopped whatever fails; the first failure is passed on at the end.
  std::exception_ptr failure;
  // The client goes before the channel factory, since it was built on that factory and may still
  // need its channels while shutting down. A client that is already shut down is left alone.
  if (client_ != nullptr && !client_->IsShutdown()) {
    try {
      client_->Shutdown();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (rpc_channel_factory_ != nullptr && rpc_channel_factory_started_) {
    // Cleared before the call, so a failing Stop is not tried again by a later stop.
    rpc_channel_factory_started_ = false;
    try {
      rpc_channel_factory_->Stop();
    } catch (...) {
      // A failure of the client's shutdown takes precedence; this one is kept only if nothing
      // failed earlier.
      if (failure == nullptr) failure = std::current_exception();
    }
  }
  if (failure != nullptr) std::rethrow_exception(failure);
}

// Normalizes the option to a leading slash: "dir" becomes "/dir", "/a/b" stays as it is, and "///"
// becomes "". Callers test for the empty result to tell whether a subdirectory is mounted.
std::string LowlevelAdapter::MountPath() const {
  const std::string& path = options_->volume_subpath_;
  // "/" or "" name the volume (or the multi-volume root) itself.
  if (path.find_first_not_of('/') == std::string::npos) return "";
  // The index is valid because an empty path has already returned above.
  return path[0] == '/' ? path : "/" + path;
}

// The translator is null before start and after SetClient installs a null client, so this one test
// covers both. It throws instead of asserting, which lets an operation's catch chain turn misuse
// into an error code.
void LowlevelAdapter::RequireStarted(const char* function) const {
  if (client_ != nullptr && translator_ != nullptr) return;
  const std::string message =
      std::string("translator_ has failed: ") + function + " before the adapter was started";
  KLOG_ERROR << "Throwing as " << message;
  throw KelvaneException(message);
}

void LowlevelAdapter::MountVolume() {
  if (!MountPath().empty()) {
    struct stat stbuf {};
    // lookup_path reports failure as a negative errno, which is replaced here by one exception for
    // start's caller. root_ is not touched in that case.
    if (lookup_path(MountPath(), &stbuf, nullptr) != 0) {
      throw KelvaneException("Count not mount volume");
    }
    // From here on ToInternalInode maps kernel inode 1 to this directory and ToKernelInode maps it
    // back, so root_ must be settled before operations run.
    root_ = static_cast<uint64_t>(stbuf.st_ino);
    return;
  }
  if (options_->no_default_permissions_) return;
  EffectiveVolumeAccess access;
  GetVolumeByNameOrUuid(options_->volume_, /*refresh=*/false, /*open_if_required=*/true, &access);
  // Every volume's inode operations list in chunks; only the multi-volume root does not, and
  // a single-volume mount never resolves to it.
  KCHECK_AS(access.inode_operations->uses_incremental_readdir(),
            "effective_volume_access.inode_operations->uses_incremental_readdir()");
  // Fills the metadata cache of the root; the answers themselves are not needed.
  access.inode_operations->ReadDirIncremental(
      access.snapshot_version, file_id_t(kRootDirectoryId), /*exclude_posix_attrs=*/false,
      /*exclude_xattrs=*/true, /*exclude_acl=*/!options_->IncludeAclsInReaddir(),
      /*bypass_cache=*/false, /*cursor=*/"", /*limit=*/0, /*callback=*/{});
  pbrpc::Stat stat;
  int32_t attribute_timeout_s = 0;
  int32_t entry_timeout_s = 0;
  access.inode_operations->GetAttr(access.snapshot_version, file_id_t(kRootDirectoryId), &stat,
                                   &attribute_timeout_s, &entry_timeout_s);
}

// Walks the path one component at a time, holding the current position as a pair: `current` is the
// global inode and `access` the volume with the file id inside it. Both must move together at each
// step. Exceptions thrown inside the lambda leave through the catch chain as a negative errno.
int LowlevelAdapter::lookup_path(const std::string& path, struct stat* stbuf, std::string* volume) {
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    if (stbuf == nullptr) ThrowInvalidArgument(function, "stbuf != nullptr");
    if (path.empty() || path[0] != '/') {
      ThrowInvalidArgument(function, "not an absolute path: \"" + path + "\"");
    }
    // A path of slashes alone names the multi-volume root, which exists in no volume, so its stat
    // is made up here. MountVolume does not come this way, because MountPath turns such a path
    // into "".
    if (multi_volume_ && path.find_first_not_of('/') == std::string::npos) {
      pbrpc::Stat stat;
      MakeSyntheticRootStat(&stat);
      ConvertKelvaneStatToUnix(nullptr, stat, stbuf);
      // Set after the conversion, so that the fixed ids replace whatever owner it produced.
      stbuf->st_uid = fixed_uid_;
      stbuf->st_gid = fixed_gid_;
      if (volume != nullptr) *volume = kMultiVolumeRootName;
      stbuf->st_rdev = NameCrc(kMultiVolumeRootName);
      return 0;
    }

    EffectiveVolumeAccess access;
    uint64_t start_inode = kMultiVolumeRootInode;
    std::string rest = path;
    // With this option the walk begins at the multi-volume root itself, and volumes are met as
    // lookup results on the way. The whole path is therefore kept in `rest`.
    if (multi_volume_ && options_->multi_tenant_) {
      GetVolumeByInode("", kMultiVolumeRootInode, /*allow_multi_volume_root=*/true,
                       /*open_if_required=*/true, &access);
      if (access.inode_operations == nullptr) {
        throw KelvaneException(
            "effective_volume_access.inode_operations has failed: no multi-volume root");
      }
    } else if (multi_volume_) {
      // Here the first component names the volume, and only the remainder is walked inside it. A
      // leading slash in the remainder does no harm, as the loop skips empty components.
      std::string volume_name;
      SplitVolumeNamePath(path, &volume_name, &rest);
      if (multi_tenant_ && !IsUuid(volume_name)) {
        throw PosixErrorException(
            ENOENT, "Volumes in multi-tenant multi-volume client must be mounted by UUID");
      }
      GetVolumeByNameOrUuid(volume_name, /*refresh=*/false, /*open_if_required=*/true, &access);
      // Opening by name fills in the inode operations but no file id, so the volume's root has to
      // be set explicitly before the first Lookup.
      access.file_or_directory_id = file_id_t(kRootDirectoryId);
      start_inode =
          translator_->GetGlobalAddressForVolume(volume_name, 0, file_id_t(kRootDirectoryId)).get();
    } else {
      GetVolumeByInode("", kMultiVolumeRootInode, /*allow_multi_volume_root=*/false,
                       /*open_if_required=*/true, &access);
    }
    // A proxy's context may arrive without a tenant, so it takes the tenant of the volume where
    // the walk starts. A tenant that is already set is kept, and the multi-volume root, having no
    // inode operations, is passed over.
    if (service_type_ == dir::NFS_PROXY && access.inode_operations != nullptr) {
      OperationContext* const context = GetCurrentOperationContext();
      if (context != nullptr && context->GetTenantDomain().empty()) {
        context->SetTenantDomain(
            client_->GetVolumeTenant(access.inode_operations->GetVolumeName()));
      }
    }

    // A copy of the starting position, needed because `access` is overwritten as the walk descends
    // and may even change volume.
    const EffectiveVolumeAccess start_access = access;
    uint64_t current = start_inode;
    bool looked_up = false;
    pbrpc::Stat stat;
    size_t begin = 0;
    // Splits on slashes and drops empty parts: "/a//b/" gives "", "a", "" and "b", so only "a" and
    // "b" are looked up. Repeated and trailing slashes have no effect.
    while (begin < rest.size()) {
      size_t end = rest.find('/', begin);
      if (end == std::string::npos) end = rest.size();
      const std::string component = rest.substr(begin, end - begin);
      begin = end + 1;
      if (component.empty()) continue;
      if (access.inode_operations == nullptr) {
        throw PosixErrorException(ENOENT, "No volume below the mount path: " + path);
      }
      LookupResult result = access.inode_operations->Lookup(access.snapshot_version,
                                                            access.file_or_directory_id, component);
      uint64_t parent_inode = current;
      // The component leads into another volume. The lookup then gives only a volume and a file
      // id, so the volume has to be opened and the attributes fetched separately.
      if (result.type == LookupResult::VOLUME) {
        if (!result.volume_entry) {
          ThrowUnusableAnswer("Lookup of " + component + " answered no volume");
        }
        const std::string target_volume = result.volume_entry->first;
        // The version of the volume left behind says nothing about the new one.
        access.snapshot_version = 0;
        GetVolumeByNameOrUuid(target_volume, /*refresh=*/false, /*open_if_required=*/true, &access);
        int32_t attribute_timeout_s = 0;
        int32_t entry_timeout_s = 0;
        access.inode_operations->GetAttr(0, file_id_t(result.volume_entry->second), &stat,
                                         &attribute_timeout_s, &entry_timeout_s);
        if (service_type_ != dir::NFS_PROXY) {
          // The entry belongs to the target volume's partition.
          parent_inode =
              translator_->GetGlobalAddressForVolume(target_volume, 0, file_id_t(kRootDirectoryId))
                  .get();
        }
        if (volume != nullptr) *volume = target_volume;
      } else {
        if (!result.stat_entry || !result.stat_entry->stat.has_file_id()) {
          ThrowUnusableAnswer("Lookup of " + component + " answered no file");
        }
        stat = std::move(result.stat_entry->stat);
      }
      // ConvertAfterLookup derives the inode of the step from the parent's inode and the access,
      // which is why both must already describe the target volume when a volume was crossed.
      EffectiveVolumeAccess parent_access = access;
      int timeout = 0;
      struct stat step {};
      ConvertAfterLookup("", parent_inode, component.c_str(), parent_access, volume, stat, &step,
                         &timeout);
      looked_up = true;
      // The result type matters: entering another volume also lands on a root directory id, and
      // without the STAT test that step would throw the walk back to its start.
      if (stat.file_id() == static_cast<uint64_t>(kRootDirectoryId) &&
          result.type == LookupResult::STAT) {
        // ".." of the root: back where the walk began.
        current = start_inode;
        access = start_access;
      } else {
        current = static_cast<uint64_t>(step.st_ino);
        access.file_or_directory_id = file_id_t(stat.file_id());
      }
    }
    // No component was walked, as with a path that names just a volume. The root directory's
    // attributes are read directly, and `current` still holds the start inode.
    if (!looked_up) {
      if (access.inode_operations == nullptr) {
        throw PosixErrorException(ENOENT, "No volume at the mount path: " + path);
      }
      int32_t attribute_timeout_s = 0;
      int32_t entry_timeout_s = 0;
      access.inode_operations->GetAttr(access.snapshot_version, file_id_t(kRootDirectoryId), &stat,
                                       &attribute_timeout_s, &entry_timeout_s);
    }
    // Replaces the name used in the path by the one the inode operations report, so the tag in
    // st_rdev below is computed from that form.
    if (volume != nullptr && access.inode_operations != nullptr) {
      *volume = access.inode_operations->GetVolumeName();
    }
    // With the multi-tenant option the stat is not converted, so apart from the inode and possibly
    // st_rdev the caller's fields stay as passed in. MountVolume reads only the inode.
    if (!options_->multi_tenant_) {
      CredentialsCache* const mapping = GetCredentialsCache(access);
      ConvertKelvaneStatToUnix(mapping, stat, stbuf);
    }
    // Written after the conversion so that the global inode wins; MountVolume takes exactly this
    // value as root_.
    stbuf->st_ino = static_cast<ino_t>(current);
    if (volume != nullptr) stbuf->st_rdev = NameCrc(*volume);
    return 0;
  });
}

// Reads the snapshot version already in `out`, so callers set it beforehand, and leaves the file
// id for them to fill in. Without open_if_required the inode operations may come back null, and
// the caller has to check.
void LowlevelAdapter::GetVolumeByNameOrUuid(const std::string& name_or_uuid, bool refresh,
                                            bool open_if_required, EffectiveVolumeAccess* out) {
  TraceScope trace("LowlevelAdapter::GetVolumeByNameOrUuid::begin",
                   "LowlevelAdapter::GetVolumeByNameOrUuid::end");
  RequireStarted(__func__);
  bool opened = false;
  out->inode_operations = client_->GetInodeOperations(name_or_uuid, refresh, open_if_required,
                                                      out->snapshot_version, &out->tenant, &opened);
  if (open_if_required && out->inode_operations == nullptr) {
    // The client answers no volume to services that may not open one this way.
    throw PosixErrorException(ENOENT, "Volume " + name_or_uuid + " could not be opened");
  }
  // A volume that was just opened can make what the kernel holds about its root outdated, so that
  // inode is dropped. ToKernelInode is needed because the root may be the mount's own root, which
  // the kernel knows as 1.
  if (opened && invalidate_inode_) {
    invalidate_inode_(
        ToKernelInode(translator_
                          ->GetGlobalAddressForVolume(name_or_uuid, out->snapshot_version,
                                                      file_id_t(kRootDirectoryId))
                          .get()));
  }
}

void LowlevelAdapter::GetVolumeByInode(const std::string& volume, uint64_t internal_inode,
                                       bool allow_multi_volume_root, bool open_if_required,
                                       EffectiveVolumeAccess* out) {
  TraceScope trace("LowlevelAdapter::GetVolumeByInode::begin",
                   "LowlevelAdapter::GetVolumeByInode::end");
  RequireStarted(__func__);
  // Applies the client's own tenant to the calling thread's context before any volume is resolved,
  // since the resolution below may depend on it.
  if (client_->HasTenantDomain()) {
    OperationContext* const context = GetCurrentOperationContext();
    if (context != nullptr) context->SetTenantDomain(client_->GetTenantDomain());
  }
  // The volume string is ignored here, as there is just one volume. The translator is used for the
  // file id, and the name it returns is not needed.
  if (!multi_volume_) {
    GetVolumeByNameOrUuid(options_->volume_, /*refresh=*/false, open_if_required, out);
    std::string volume_name;
    translator_->GetPartitionedAddress(global_ino_t{internal_inode}, &volume_name,
                                       &out->snapshot_version, &out->file_or_directory_id);
    return;
  }
  // The client resolves the inode in one call and reports whether the access changed, in which
  // case the kernel is told to forget the inode.
  if (ClientImplementation::AreHierarchicalVolumesEnabled()) {
    const bool changed = client_->GetVolumeAccessForInode(internal_inode, /*refresh_list=*/false,
                                                          open_if_required, out);
    // Zero is treated as an unusable answer and not passed on, so later calls do not act on an
    // object that was never identified.
    if (out->file_or_directory_id == file_id_t(0)) {
      ThrowUnusableAnswer("Inode " + std::to_string(internal_inode) + " resolved to file id 0");
    }
    if (changed && invalidate_inode_) invalidate_inode_(ToKernelInode(internal_inode));
    return;
  }
  // Both conditions are needed to recognize the root. Inode 1 with an empty volume string is the
  // multi-volume root, while inode 1 with volume "v" is file id 1 inside "v".
  if (internal_inode != kMultiVolumeRootInode || !IsMultiVolumeRootName(volume)) {
    if (!volume.empty()) {
      GetVolumeByNameOrUuid(volume, /*refresh=*/false, open_if_required, out);
      out->file_or_directory_id = file_id_t(internal_inode);
      return;
    }
    std::string volume_name;
    // The order matters: this call yields the volume name and snapshot version that the next one
    // takes as input.
    translator_->GetPartitionedAddress(global_ino_t{internal_inode}, &volume_name,
                                       &out->snapshot_version, &out->file_or_directory_id);
    GetVolumeByNameOrUuid(volume_name, /*refresh=*/false, open_if_required, out);
    return;
  }
  if (!allow_multi_volume_root) {
    throw PosixErrorException(EPERM, "Operation on multi-volume root not allowed");
  }
  // Null inode operations are the mark of the multi-volume root. Code that receives this access
  // must test for them before using it, as GetCredentialsCache does.
  out->inode_operations = nullptr;
  out->file_or_directory_id = file_id_t(kMultiVolumeRootInode);
}

std::string LowlevelAdapter::GetEffectiveTenant() { return GetEffectiveTenantOf(client_.get()); }

// Swaps client and translator together, because the translator belongs to the client and would
// dangle after the old one is released. Installing null makes later operations fail in
// RequireStarted. A running adapter's stop will shut down the new client.
void LowlevelAdapter::SetClient(std::shared_ptr<ClientImplementation> client) {
  // A client this adapter started would keep its timers running on a released object.
  if (started_ && client_ != nullptr && client_ != client && !client_->IsShutdown()) {
    client_->Shutdown();
  }
  client_ = std::move(client);
  translator_ = client_ == nullptr ? nullptr : &client_->GetAddressTranslator();
}

// An empty callback is allowed: the volume resolution above tests it before each call and then
// skips the invalidation.
void LowlevelAdapter::SetInvalidateInodeCallback(InvalidateInodeCallback callback) {
  invalidate_inode_ = std::move(callback);
}

void LowlevelAdapter::SetLockGrantedCallback(LockGrantedCallback callback) {
  lock_granted_ = std::move(callback);
}

void LowlevelAdapter::SetInvalidateEntryCallback(InvalidateEntryCallback callback) {
  invalidate_entry_ = std::move(callback);
}

bool LowlevelAdapter::RegisterAsService(const std::string& address, int port) {
  if (client_ == nullptr) return false;
  // An empty address is passed as null, which keeps "not given" distinct from an address string.
  return client_->RegisterAndCheckVersion(address.empty() ? nullptr : address.c_str(), port);
}

std::string LowlevelAdapter::GetVolumeTenant(const std::string& volume) {
  // Tested before RequireStarted, so the root's name gets its answer even when no client is
  // running.
  if (volume == kMultiVolumeRootName) return "";
  RequireStarted(__func__);
  return client_->GetVolumeTenant(volume);
}

// The adapter's own cache serves the multi-volume root, whose access has no volume to ask. That
// pointer stays owned by the adapter and must not be deleted.
CredentialsCache* LowlevelAdapter::GetCredentialsCache(const EffectiveVolumeAccess& access) {
  if (access.inode_operations != nullptr) {
    return access.inode_operations->GetSecurityConfiguration();
  }
  return credentials_cache_.get();
}

// Reports accumulate, separated by one space: "a" followed by "b" publishes "a b". The mutex and
// the text are never freed, so a report made during process exit still finds them.
void LowlevelAdapter::ReportPlatformBug(const std::string& text) {
  static Mutex* const mutex = new Mutex();
  static std::string* const bugs = new std::string();
  MutexLock lock(mutex);
  if (!bugs->empty()) *bugs += " ";
  *bugs += text;
  // Published while the lock is held, so a thread with a shorter text cannot overwrite a longer
  // one that was set after it.
  PlatformBugsMetric().Set(*bugs);
}

}  // namespace kelvane
