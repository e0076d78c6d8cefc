// Settings, feature flag and metrics of the client object, registered once at load by
// client_implementation.cc and shared by the files that resolve, list and stat volumes and
// register the client. They live as long as the process; reads and updates are thread-safe.
#pragma once

#include <string>

#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "metrics/string_metric.h"

namespace kelvane {

// ---- Settings (name, default) ----
extern GlobalConstant<std::string> kIgnoreForFilePrefetch;  // "ignore_for_file_prefetch", ""
extern GlobalConstant<int> kVolumeRpcPriority;              // "volume_rpc_priority", -1
extern GlobalConstant<bool> kCloseUnusedVolumes;            // "close_unused_volumes", true
extern GlobalConstant<int> kMountStatfsTtlS;                // "mount_statfs_ttl_s", 30

// "hierarchical_volumes", off: tenants and volumes shown as a multi-volume root.
extern FeatureFlag kHierarchicalVolumes;

// ---- Metrics ----
// The landing page's facts (util/http_landing_page.h) and the inode operations' statVolume
// counter (volume/inode_operations_metrics.h) exist already; the references here name them.
extern StringMetric kMountUserMetric;                // "/client/mount_user"
extern StringMetric kRegistryMetric;                 // "/client/registry"
extern StringMetric& kMountPointMetric;              // "/client/mount_point"
extern StringMetric& kMountedVolumeUuidMetric;       // "/client/mounted_volume_uuid"
extern StringMetric& kHostnameMetric;                // "/client/hostname"
extern StringMetric& kVersionMetric;                 // "/client/version"
extern GaugeMetric& kGlobalStartTimeMillisMetric;    // "/metrics/global_starttime_millis"
extern StringMetric& kKernelVersionMetric;           // "/client/kernel_version"
extern StringMetric kOsNameMetric;                   // "/client/os_name"
extern StringMetric kPackageOsNameMetric;            // "/client/package/os_name"
extern StringMetric kServiceTypeMetric;              // "/client/service/type"
extern StringMetric kServiceUuidMetric;              // "/client/service/uuid"
extern StringMetric kClusterUuidMetric;              // "/client/service/cluster_uuid"
extern CounterMetric kVolumeListNameConflictMetric;  // "/client/volume_list/name_conflict"
extern CounterMetric& kStatVolumeCallsMetric;        // "/client/volume_list/stat_volume_calls"

}  // namespace kelvane
