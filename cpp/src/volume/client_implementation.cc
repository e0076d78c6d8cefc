#include "volume/client_implementation.h"
#include "volume/client_settings.h"

#include "registry/DIRREGISTRY.rpc.h"
#include "registry/DIRVOLUMES.rpc.h"
#include "registry/USERMGMT.rpc.h"

#include <cstdlib>

#include "rpc/access_key_repository.h"
#include "util/metrics_pusher.h"
#include "util/nested_status_server.h"
#include "volume/multi_volume_operations.h"
#include "volume/prefetch_exclusion_cache.h"
#include "volume/tenant_volumes.h"
#include "volume/volume_handle.h"
#include "volume/volume_list_subscription.h"

namespace kelvane {

GlobalConstant<std::string> kIgnoreForFilePrefetch(
    "ignore_for_file_prefetch", "",
    "Comma separated list of applications that do not trigger file prefetch");
FeatureFlag kHierarchicalVolumes("hierarchical_volumes", false);
GlobalConstant<int> kVolumeRpcPriority("volume_rpc_priority", -1,
                                       "RPC priority to list volumes and retrieve statvfs data");
GlobalConstant<bool> kCloseUnusedVolumes("close_unused_volumes", true, "Close unused volumes");
GlobalConstant<int> kMountStatfsTtlS(
    "mount_statfs_ttl_s", 30, "TTL of the list of volumes presented in the multi-volume root");

StringMetric kMountUserMetric("/client/mount_user", "User who mounted the client");
StringMetric kRegistryMetric("/client/registry",
                             "Registry configured at mount time. Acts as fallback.");
StringMetric kMountPointMetric("/client/mount_point", "Client mountpoint");
StringMetric kMountedVolumeUuidMetric("/client/mounted_volume_uuid", "Client mounted volume");
StringMetric kHostnameMetric("/client/hostname", "Host on which the client is running on");
StringMetric kVersionMetric("/client/version", "Version of the client");
GaugeMetric kGlobalStartTimeMillisMetric("/metrics/global_starttime_millis",
                                         "The global start time timestamp in milliseconds");
StringMetric kKernelVersionMetric("/client/kernel_version", "Kernel version");
StringMetric kOsNameMetric("/client/os_name", "Client's operating system descriptive name");
StringMetric kPackageOsNameMetric("/client/package/os_name",
                                  "Operating system name for which the package was built");
StringMetric kServiceTypeMetric("/client/service/type", "Type of service");
StringMetric kServiceUuidMetric("/client/service/uuid", "UUID of service");
StringMetric kClusterUuidMetric("/client/service/cluster_uuid", "Cluster UUID");
CounterMetric kVolumeListNameConflictMetric("/client/volume_list/name_conflict",
                                            "Number of name conflicts in volume list");
CounterMetric kStatVolumeCallsMetric("/client/volume_list/stat_volume_calls",
                                     "Number of stat volume calls");

void RegisterProcessStatusPages(StatusServer* /*server*/) { std::abort(); }
void UnregisterProcessStatusPages(StatusServer* /*server*/) { std::abort(); }

ClientImplementation::ClientImplementation(RpcChannelFactory* channel_factory, Options* options,
                                           int32_t service_type, BreakPad* crash_handler,
                                           MountEventListener* mount_listener)
    : options_(options),
      multi_volume_(false),
      address_translator_(~uint64_t{0}, MultiVolumeAddressTranslator::kPartitionCount, 0),
      channel_factory_(channel_factory),
      service_type_(service_type),
      crash_handler_(crash_handler),
      users_page_(nullptr),
      mount_listener_(mount_listener) {
  std::abort();
}

void ClientImplementation::Start() { std::abort(); }
int ClientImplementation::GetStatusServerPort() const { std::abort(); }
bool ClientImplementation::AreHierarchicalVolumesEnabled() { std::abort(); }
void ClientImplementation::CheckProcessLimits() { std::abort(); }
void ClientImplementation::ReadTenantDomainFromCertificate() { std::abort(); }
void ClientImplementation::SetUpImpersonation() { std::abort(); }

}  // namespace kelvane
