// `ClientImplementation`: the file-system client object. An adapter creates exactly one, with
// its option set, an RPC channel factory that is already started and the process's service
// type, then calls Start; from then on the adapters reach every volume through it. The client
// checks process limits, runs its timers, status pages and metric pusher, registers with the
// registry, resolves tenants and volume names (kept current by a volume-list subscription),
// opens and closes volume handles, numbers the files of all open volumes in one global inode
// space and shows tenants and volumes as a read-only multi-volume root.
//
// Lifecycle: constructed → Start (once) → Shutdown (once; later calls do nothing) → destroyed.
// Construction, Start, Shutdown and destruction run on the adapter's thread; everything else is
// thread-safe. The work is spread over files by topic: client_implementation.cc (object,
// settings, start, process limits), _shutdown.cc (shutdown, destruction), _registration.cc
// (registry, identity, nesting, landing pages), _volumes.cc (tenants, volume resolution, open
// and idle volumes, statfs).
//
// Locks: the volumes lock, the tenant-lookup mutex, the tenants mutex and the user-management
// mutex are never nested, except that Shutdown holds the tenant-lookup mutex throughout and
// takes the volumes lock and the tenants mutex briefly inside. No lock of the client is held
// while a volume is stopped, while its locks are released or while an RPC waits (OpenVolume
// starts a volume under the volumes lock, as the volume table requires).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/strong_type.h"
#include "registry/DIRREGISTRY.pb.h"
#include "registry/DIRVOLUMES.pb.h"
#include "registry/USERMGMT.pb.h"
#include "threads/mutex.h"
#include "util/global_constant_status_page.h"
#include "util/http_landing_page.h"
#include "util/http_server.h"
#include "util/jemalloc_status_page.h"
#include "util/nfs_status_page.h"
#include "util/status_server.h"
#include "rpc/users_status_page.h"
#include "volume/multivolume_address_translator.h"

namespace kelvane {

namespace dir {
class DirectoryServiceRegistry;
class UserManagement;
class VolumeRegistry;
}  // namespace dir

class BreakPad;
class BreakPadStatusPage;
class EffectiveVolumeAccess;
class InodeOperations;
class MetricPusher;
class MultiVolumeOperations;
class NestedStatusServer;
class OpenFileTableStatusPage;
class Options;
class PrefetchExclusionCache;
class RegisteredTimer;
class RpcChannelFactory;
class TenantVolumes;
class VolumeHandle;
class VolumeListSubscription;

// Service types of the registry schema that matter to the client.
inline constexpr int32_t kServiceTypeClient = 20;
inline constexpr int32_t kServiceTypeNfsProxy = 22;
inline constexpr int32_t kServiceTypeS3Proxy = 24;

// The name under which the multi-volume root is numbered and reported.
inline constexpr char kMultiVolumeName[] = "::MULTI-VOLUME::";

// Events of the client's life that the process wants to hear about. The client owns it.
class MountEventListener {
 public:
  virtual ~MountEventListener() = default;
  // Once, at the end of a successful Start.
  virtual void OnMountEstablished() = 0;
  // When Shutdown begins.
  virtual void OnShuttingDown() = 0;
};

// A volume name split from its access context ("ctx@vol"): `access_context` is empty or "@"
// followed by the context.
struct ParsedVolumeName {
  std::string volume_name;
  std::string access_context;
};

// Registers the twelve process-wide status pages (RPC, metrics, Prometheus export, endpoint
// monitor, resolver, thread pools, timers, log buffer, open-file table, buffer pool,
// pattern-detector configuration, RDMA queue pairs; those without an owner are skipped) on
// `server`, in that order. Unregisters them again with UnregisterProcessStatusPages.
void RegisterProcessStatusPages(StatusServer* server);
void UnregisterProcessStatusPages(StatusServer* server);

class ClientImplementation {
 public:
  // `channel_factory` (started) and `options` are not owned and must outlive the client;
  // `crash_handler` may be null, else it outlives the client; `mount_listener` may
  // be null and is owned from here on, also when the constructor throws.
  ClientImplementation(RpcChannelFactory* channel_factory, Options* options,
                       int32_t service_type, BreakPad* crash_handler,
                       MountEventListener* mount_listener);
  virtual ~ClientImplementation();
  ClientImplementation(const ClientImplementation&) = delete;
  ClientImplementation& operator=(const ClientImplementation&) = delete;

  // ---- Object, settings and start (client_implementation.cc) ----
  virtual void Start();

  std::string GetClientUuid() const { return client_uuid_; }
  bool HasTenantDomain() const { return has_tenant_domain_; }
  std::string GetTenantDomain() const { return tenant_domain_; }
  bool AreAccessContextsEnabled() const { return access_contexts_enabled_; }
  int32_t GetServiceType() const { return service_type_; }
  bool IsMultiVolume() const { return multi_volume_; }
  // The options the client was built with (not owned).
  Options* GetOptions() const { return options_; }
  MultiVolumeAddressTranslator& GetAddressTranslator() { return address_translator_; }
  // The port the status-page HTTP server listens on; 0 when it does not run.
  int GetStatusServerPort() const;
  StatusServer* GetStatusServer() { return &status_server_; }
  // The multi-volume root's operations; null unless hierarchical volumes are on.
  std::shared_ptr<MultiVolumeOperations> GetMultiVolumeOperations() const {
    return multi_volume_operations_;
  }
  static bool AreHierarchicalVolumesEnabled();

  // ---- Registry, identity, nesting (client_implementation_registration.cc); Shutdown and the
  // destructor live in client_implementation_shutdown.cc ----
  // True when registered and the metadata service is new enough; never throws. False at
  // once, without any RPC, for services other than clients and NFS proxies.
  bool RegisterAndCheckVersion(const char* additional_address, int additional_port);
  // Asks the registry for the set-up, applies its settings (never those choosing TLS
  // material, identity or the status server's address) and registers the endpoints unless
  // the metadata service is too old. Does nothing once registered. Throws what the RPCs throw.
  void RegisterAsService(const char* additional_address, int additional_port);
  // Unregisters, failing fast; nothing unless registered. Throws what the RPC throws and then
  // stays registered.
  void DeleteService();
  // For the calling user of the current operation context; PosixErrorException EINVAL "No
  // access key registered" without an access key.
  dir::WhoAmIResponse WhoAmI();
  // Nests the client's pages under `parent` (not owned; must outlive Shutdown) at `uri`.
  void RegisterStatusServerAsChild(StatusServer* parent, const std::string& uri,
                                   const std::string& title);
  // Makes this client's landing pages "/" and "/internal" on the first call and registers
  // them on its status server (again harmlessly on later calls).
  void RegisterLandingPages();
  virtual void Shutdown();
  bool IsShutdown() const { return shutdown_.load(); }

  // ---- Tenants and volumes (client_implementation_volumes.cc) ----
  // `name` may be "ctx@volume" when access contexts are on; the context is attached to the
  // calling operation context only when the access-key repository holds a key of that
  // context for the caller's uid (PosixErrorException EACCES otherwise). `tenant` is read
  // and, with a tenant domain, overwritten. Null when the volume is not open and may not be
  // opened. Throws PosixErrorException ENOENT for unknown names; a volume named by UUID
  // opens only under the tenant rule of OpenVolumeByUuid, with `tenant` as the caller's.
  VolumeHandle* GetVolume(const std::string& name, bool refresh_list, bool may_open,
                          int64_t snapshot_version, std::string* tenant, bool* opened);
  virtual std::shared_ptr<InodeOperations> GetInodeOperations(const std::string& name,
                                                              bool refresh_list, bool may_open,
                                                              int64_t snapshot_version,
                                                              std::string* tenant,
                                                              bool* opened);
  // Decodes `global_inode` and fills the access's inode operations, snapshot version and file
  // id; returns whether a volume was opened.
  virtual bool GetVolumeAccessForInode(uint64_t global_inode, bool refresh_list, bool may_open,
                                       EffectiveVolumeAccess* access);
  // True when `global_inode` lies in the multi-volume root's partition.
  bool IsMultiVolumeRootInode(uint64_t global_inode);
  virtual std::vector<dir::VolumeNameMapping> ListVolumes(const std::string& tenant);
  // Opens only a volume of the caller's tenant: the client's tenant domain when it has one,
  // else the caller's tenant (none here); an empty one admits every volume. Throws
  // PosixErrorException ENOENT "no such volume" for an unknown UUID or another tenant's.
  virtual VolumeHandle* OpenVolumeByUuid(const std::string& volume_uuid,
                                         int64_t snapshot_version);
  VolumeHandle* OpenVolumeByUuid(const std::string& volume_uuid) {
    return OpenVolumeByUuid(volume_uuid, 0);
  }
  virtual TenantVolumes* GetOrCreateTenantVolumes(const std::string& tenant, bool force_polling);
  virtual VolumeHandle* OpenVolume(const std::string& name,
                                   const dir::VolumeNameMapping& mapping,
                                   int64_t snapshot_version);
  // Closes volumes idle for more than an hour; the task of its timer.
  virtual void CloseUnusedVolumes();
  static ParsedVolumeName ParseVolumeNameWithAccessContext(const std::string& name);
  std::string GetVolumeTenant(const std::string& volume_uuid);
  dir::VolumeNameMapping ResolveVolumeByUuid(const std::string& volume_uuid);
  std::string ResolveVolumeUuid(const std::string& tenant, const std::string& volume_name);
  std::string GetVolumeName(const std::string& tenant, const std::string& name_or_uuid);
  bool IsVolumeListOutdated(const std::string& tenant);
  dir::StatVolumeResponse::StatRecord StatFs(const std::string& tenant);
  void TryReleaseAllLocks();
  // The path of a file of an open volume as its metadata cache knows it; an empty path when
  // the volume is not open (or has no inode operations).
  std::pair<std::vector<std::string>, bool> ResolvePathname(const std::string& volume_uuid,
                                                            file_id_t file_id,
                                                            int64_t snapshot_version);

 private:
  friend class ClientImplementationTestPeer;

  // Construction steps (client_implementation.cc).
  void CheckProcessLimits();
  void ReadTenantDomainFromCertificate();
  void SetUpImpersonation();

  // client_implementation_volumes.cc.
  // The open volume of that UUID, its last use touched; null when none is open.
  VolumeHandle* FindOpenVolume(const std::string& volume_uuid);
  VolumeHandle* GetOrOpenVolume(const dir::VolumeNameMapping& mapping, bool may_open,
                                int64_t snapshot_version, bool* opened);
  // Caller holds volumes_mutex_ as writer. Records the volume as open (or no longer open) in
  // this client and in the process's "/client/mounted_volume_uuid", which lists the volumes
  // open in any client of the process.
  void MarkVolumeOpen(const std::string& volume_uuid);
  void MarkVolumeClosed(const std::string& volume_uuid);
  // The tenant rule of OpenVolumeByUuid for a caller of `caller_tenant`: PosixErrorException
  // ENOENT "no such volume" unless the volume exists and may be served to that caller.
  void RequireVolumeOfTenant(const std::string& volume_uuid, const std::string& caller_tenant);
  // Sets "@context" as the access key of the calling operation context; EACCES without a
  // key of that context for the caller's uid (or without an operation context).
  static void AttachAccessContext(const std::string& access_context);

  // First, so that a constructor that throws still deletes it; the destructor deletes it
  // before the other members go.
  std::unique_ptr<MountEventListener> mount_listener_;
  std::atomic<bool> shutdown_{false};
  Options* const options_;
  const bool multi_volume_;
  const std::string registry_target_;
  MultiVolumeAddressTranslator address_translator_;
  std::shared_ptr<MultiVolumeOperations> multi_volume_operations_;
  bool has_tenant_domain_ = false;
  std::string tenant_domain_;
  bool access_contexts_enabled_ = false;
  std::string impersonated_user_;
  std::string impersonated_group_;

  ReaderWriterMutex volumes_mutex_;
  std::unordered_map<std::string, std::shared_ptr<VolumeHandle>> open_volumes_;
  std::unordered_set<std::string> open_volume_uuids_;

  Mutex tenant_lookup_mutex_;
  std::unordered_map<std::string, std::string> volume_tenants_;  // guarded by tenant_lookup_
  std::shared_ptr<RegisteredTimer> close_unused_volumes_timer_;

  Mutex tenants_mutex_;
  std::unordered_map<std::string, std::unique_ptr<TenantVolumes>> tenants_;

  RpcChannelFactory* const channel_factory_;
  std::unique_ptr<dir::VolumeRegistry> volume_registry_;
  std::shared_ptr<VolumeListSubscription> volume_list_subscription_;

  Mutex user_management_mutex_;
  std::unique_ptr<dir::UserManagement> user_management_;  // guarded by user_management_mutex_

  std::unique_ptr<MetricPusher> metric_pusher_;
  HttpServer http_server_;
  GlobalConstantStatusPage constants_page_;
  NfsStatusPage nfs_page_;
  std::string client_uuid_;
  const int32_t service_type_;
  std::unique_ptr<dir::DirectoryServiceRegistry> service_client_;
  bool registered_ = false;
  std::shared_ptr<RegisteredTimer> log_flush_timer_;
  std::unique_ptr<PrefetchExclusionCache> prefetch_exclusion_;
  // The process's open-file table while the client runs it (Start to Shutdown).
  OpenFileTableStatusPage* open_file_table_ = nullptr;
  StatusServer* parent_status_server_ = nullptr;
  std::unique_ptr<NestedStatusServer> nested_status_server_page_;
  StatusServer status_server_;
  // "/" and "/internal" on status_server_, made by the first RegisterLandingPages; they stay
  // registered after Shutdown and go before status_server_.
  std::unique_ptr<HttpLandingPage> landing_page_;
  std::unique_ptr<HttpLandingPage> internal_landing_page_;
  BreakPad* const crash_handler_;
  // The process-wide dump page while registered on status_server_ (Start to Shutdown).
  BreakPadStatusPage* minidump_page_ = nullptr;
  JemallocStatusPage jemalloc_page_;
  rpc::UsersStatusPage users_page_;
  int64_t minimal_metadata_revision_ = 0;  // guarded by tenant_lookup_mutex_
};

}  // namespace kelvane
