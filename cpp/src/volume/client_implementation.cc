/*
 * Builds the client object and brings it into service. The constructor settles identity, tenant
 * domain, process limits and user switching, then creates the registry stubs and the volume-list
 * subscription that Start relies on. Start launches the metric pusher, timers, HTTP server and
 * status pages, tells the mount listener, and begins streaming the volume list last. The service
 * type picks the registry target and decides whether metrics are pushed, while an empty volume
 * option makes the client a multi-volume one. Several of the objects touched here, such as the
 * metrics, the default timer and the open-file table, are shared by the whole process.
 */
#include "volume/client_implementation.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>

#include "base/client_uuid.h"
#include "base/crypto_util.h"
#include "base/host_info.h"
#include "base/process_util.h"
#include "base/version.h"
#include "file/pattern_detector_ng_config.h"
#include "metrics/metrics_statuspage.h"
#include "metrics/prometheus_exporter.h"
#include "monitoring/MetricsDataSink.rpc.h"
#include "net/buffer_pool_status_page.h"
#include "net/endpoint_monitor_status_page.h"
#include "net/host_name.h"
#include "net/ssl_options.h"
#include "options/options.h"
#include "rdma/queue_pair_status_page.h"
#include "registry/DIRREGISTRY.rpc.h"
#include "registry/DIRTYPES.pb.h"
#include "registry/DIRVOLUMES.rpc.h"
#include "registry/USERMGMT.rpc.h"
#include "rpc/access_key_repository.h"
#include "rpc/metrics_pusher.h"
#include "rpc/resolver_status_page.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_status_page.h"
#include "threads/registered_timer.h"
#include "threads/thread_pool_status_page.h"
#include "threads/timer_executor.h"
#include "threads/timer_status_page.h"
#include "time/clock.h"
#include "time/time_sync.h"
#include "util/break_pad.h"
#include "util/break_pad_status_page.h"
#include "util/http_landing_page.h"
#include "util/log_buffer.h"
#include "util/logging.h"
#include "util/nested_status_server.h"
#include "util/open_file_table_status_page.h"
#include "util/system_metrics_updater.h"
#include "util/uncaught_exceptions.h"
#include "volume/client_settings.h"
#include "volume/inode_operations_metrics.h"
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

// The reference metrics are bound to objects that accessor functions return, while the plain ones
// are defined here. All have process scope, so a second client constructed in the same process
// overwrites the values that the first one's constructor set.
StringMetric& kMountPointMetric = ClientMountPointMetric();
StringMetric& kMountedVolumeUuidMetric = ClientMountedVolumeUuidMetric();
StringMetric& kHostnameMetric = ClientHostnameMetric();
StringMetric& kVersionMetric = ClientVersionMetric();
GaugeMetric& kGlobalStartTimeMillisMetric = GlobalStartTimeMillisMetric();
StringMetric& kKernelVersionMetric = ClientKernelVersionMetric();
StringMetric kMountUserMetric("/client/mount_user", "User who mounted the client");
StringMetric kRegistryMetric("/client/registry",
                             "Registry configured at mount time. Acts as fallback.");
StringMetric kOsNameMetric("/client/os_name", "Client's operating system descriptive name");
StringMetric kPackageOsNameMetric("/client/package/os_name",
                                  "Operating system name for which the package was built");
StringMetric kServiceTypeMetric("/client/service/type", "Type of service");
StringMetric kServiceUuidMetric("/client/service/uuid", "UUID of service");
StringMetric kClusterUuidMetric("/client/service/cluster_uuid", "Cluster UUID");
CounterMetric kVolumeListNameConflictMetric("/client/volume_list/name_conflict",
                                            "Number of name conflicts in volume list");
CounterMetric& kStatVolumeCallsMetric = GetInodeOperationsMetrics().stat_volume_calls;

namespace {

// In milliseconds: 3600000 is one hour, and the flush interval below is 10 seconds.
constexpr int64_t kCloseUnusedVolumesIntervalMs = 3600000;
constexpr int64_t kLogFlushIntervalMs = 10000;
constexpr rlim_t kRecommendedProcessLimit = 16384;

// The process-wide pages in their fixed order.
std::vector<StatusServerPage*> ProcessStatusPages() {
  // Registration and unregistration both take their pages from this list, so a page added here is
  // covered by both.
  return {rpc::RpcStatusPage::GetInstance(),
          MetricsStatusPage::GetInstance(),
          PrometheusMetricsExporterPage::GetInstance(),
          rpc::GetEndpointMonitorStatusPage(),
          rpc::ResolverStatuspage::GetInstance(),
          GetThreadPoolStatusPage(),
          GetTimerStatusPage(),
          util::LogBuffer::Get(),
          OpenFileTableStatusPage::GetInstance(),
          BufferPoolStatusPage::GetInstance(),
          PatternDetectorConfigStatusPage::GetInstance(),
          rdma::QueuePairStatusPage::GetInstance()};
}

// True for 20 and 22, false for 24 (the S3 proxy). The answer selects the registry target in the
// constructor and decides in Start whether metrics may be pushed.
bool IsClientKind(int32_t service_type) {
  return service_type == kServiceTypeClient || service_type == kServiceTypeNfsProxy;
}

// The number is always appended, so a type that the schema does not know still shows up in metrics
// and logs, as an empty name followed by " (<number>)".
std::string ServiceTypeName(int32_t service_type) {
  const std::string name =
      dir::ServiceOrDeviceType_IsValid(service_type)
          ? dir::ServiceOrDeviceType_Name(static_cast<dir::ServiceOrDeviceType>(service_type))
          : std::string();
  return name + " (" + std::to_string(service_type) + ")";
}

std::string Join(const std::vector<std::string>& pieces, const char* separator) {
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += separator;
    joined += pieces[i];
  }
  return joined;
}

// Splits at every ':' and keeps empty pieces, so "a::b" has three.
std::vector<std::string> SplitKeepingEmpty(const std::string& text, char separator) {
  // Starting with one empty piece means that empty text gives one piece, not none, and that the
  // number of pieces is the number of separators plus one.
  std::vector<std::string> pieces(1);
  for (char c : text) {
    if (c == separator) {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  return pieces;
}

}  // namespace

void RegisterProcessStatusPages(StatusServer* server) { server->RegisterAll(ProcessStatusPages()); }

void UnregisterProcessStatusPages(StatusServer* server) {
  server->UnregisterAll(ProcessStatusPages());
}

// Members are initialised in the order the header declares them, not in the order written here.
// `registry_target_` comes before `service_type_` and therefore reads the parameter;
// `address_translator_` may read `multi_volume_` because that is declared earlier. Keep this in
// mind when moving a member.
ClientImplementation::ClientImplementation(RpcChannelFactory* channel_factory, Options* options,
                                           int32_t service_type, BreakPad* crash_handler,
                                           MountEventListener* mount_listener)
    : mount_listener_(mount_listener),
      options_(options),
      multi_volume_(options->volume_.empty()),
      registry_target_(IsClientKind(service_type) ? "registry-client:" : "registry:"),
      address_translator_(~uint64_t{0}, MultiVolumeAddressTranslator::kPartitionCount,
                          multi_volume_ && !kHierarchicalVolumes.IsEnabled() ? 1 : 0),
      channel_factory_(channel_factory),
      service_type_(service_type),
      crash_handler_(crash_handler),
      users_page_(&rpc::AccessKeyRepository::GetInstance()) {
  // A configured UUID wins; otherwise the UUID is derived from the mount path. Start aborts on an
  // empty one.
  client_uuid_ = !options_->uuid_.empty() ? options_->uuid_
                                          : GenerateDeterministicClientUuid(options_->mount_path_);
  kServiceUuidMetric.Set(client_uuid_);
  kServiceTypeMetric.Set(ServiceTypeName(service_type_));

  // Must precede the creation of the volume-list subscription below, which is given
  // `tenant_domain_`.
  ReadTenantDomainFromCertificate();

  kHostnameMetric.Set(GetLocalHostname());
  kVersionMetric.Set(options_->version_text_);
  kMountPointMetric.Set(options_->mount_path_);
  kMountUserMetric.Set(GetCurrentUserName());
  kRegistryMetric.Set(Join(options_->registry_addresses_, ","));
  kKernelVersionMetric.Set(GetOsDescription());
  kOsNameMetric.Set(GetLinuxDistribution());
  kPackageOsNameMetric.Set(GetPackageOsName());

  if (crash_handler_ != nullptr) {
    crash_handler_->SetStatusServer(&status_server_);
    crash_handler_->SetHostname(GetLocalHostname());
    crash_handler_->SetClientUuid(client_uuid_);
    crash_handler_->SetMountPoint(options_->mount_path_);
  }
  // An exception that leaves a thread of the client is reported before the process ends.
  std::set_terminate([] { HandleUncaughtExceptionsAndMaybeExit(kLogEmergency); });

  CheckProcessLimits();

  // Without effective user id 0 the option is dropped with a warning and construction goes on, so
  // callers must ask AreAccessContextsEnabled rather than read the option.
  if (options_->enable_access_contexts_) {
    if (geteuid() == 0) {
      KLOG_INFO << "Enabling access contexts";
      access_contexts_enabled_ = true;
    } else {
      KLOG_WARNING << "mount.kelvane must be started as root to enable access contexts in "
                      "volume name";
    }
  }
  SetUpImpersonation();

  RegisterOpenSslAlgorithms();

  volume_registry_ =
      std::make_unique<dir::VolumeRegistry>(channel_factory_->CreateRpcChannel({registry_target_}));
  service_client_ = std::make_unique<dir::DirectoryServiceRegistry>(
      channel_factory_->CreateRpcChannel({registry_target_}));
  // The subscription receives a plain pointer to the volume registry, so the registry has to be
  // created first and must stay alive while the subscription uses it.
  volume_list_subscription_ = std::make_shared<VolumeListSubscription>(
      client_uuid_, tenant_domain_, volume_registry_.get(), /*force_polling=*/false);

  if (kHierarchicalVolumes.IsEnabled()) {
    // The exclusion cache does not exist yet: the root's own entries never trigger prefetch.
    multi_volume_operations_ = std::make_shared<MultiVolumeOperations>(
        options_, volume_registry_.get(), this, volume_list_subscription_, kMultiVolumeName,
        prefetch_exclusion_.get());
    address_translator_.UpdateVolumeMapping(kMultiVolumeName, "", 0);
  }

  // An empty option leaves `prefetch_exclusion_` null, which stands for "no application is
  // excluded".
  const std::string ignored = kIgnoreForFilePrefetch.Get();
  if (!ignored.empty()) {
    prefetch_exclusion_ = std::make_unique<PrefetchExclusionCache>(
        PrefetchExclusionCache::ParseExcludedNames(ignored));
  }
}

// Leaves `has_tenant_domain_` false on every early return. The flag is kept apart from the string,
// so a certificate's domain is recognised by the flag and not by a non-empty text.
void ClientImplementation::ReadTenantDomainFromCertificate() {
  // Only a client certificate can name a tenant domain; a CA alone cannot.
  if (!options_->HasCertificateSource() || options_->HasCaOnlyFromFile() ||
      options_->HasCaOnlyFromConfiguration()) {
    return;
  }
  try {
    options_->CheckCertificateSources();
  } catch (const std::exception&) {
    return;  // incomplete configuration: option validation reports it
  }
  // Runs outside the try block above: an exception from creating the SSL options or reading the
  // certificate leaves the constructor, unlike an incomplete configuration, which is passed over.
  const auto [found, domain] = options_->CreateSSLOptions()->GetCertificateTenantDomain();
  if (!found) return;
  has_tenant_domain_ = true;
  tenant_domain_ = domain;
  KLOG_INFO << "Using tenant domain: '" << tenant_domain_ << "'";
}

// A malformed value or a missing privilege is logged and leaves both names empty, so the client
// carries on without impersonation. "alice:users" gives two pieces and is accepted; "alice" gives
// one and "a:b:c" three, and both are refused.
void ClientImplementation::SetUpImpersonation() {
  if (options_->as_user_.empty()) return;
  const std::vector<std::string> pieces = SplitKeepingEmpty(options_->as_user_, ':');
  if (pieces.size() != 2) {
    KLOG_ERROR << "Invalid --as-user value, must be username:groupname.";
    return;
  }
  if (geteuid() != 0) {
    KLOG_WARNING << "mount.kelvane must be started as priviledged user to "
                 << "impersonate a user with --as-user";
    return;
  }
  impersonated_user_ = pieces[0];
  impersonated_group_ = pieces[1];
  KLOG_INFO << "Impersonating user " << impersonated_user_ << ", group " << impersonated_group_;
}

// Works on a best-effort basis: failures and low limits are logged, and construction continues. If
// getrlimit fails, the check of that limit is skipped.
void ClientImplementation::CheckProcessLimits() {
  struct rlimit files {};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    rlim_t soft = files.rlim_cur;
    const uint64_t wanted = options_->limit_nofile_;
    // Zero means that no limit was requested, and a request at or below the current soft limit
    // changes nothing, so the option can raise the limit but not lower it.
    if (wanted != 0 && soft < wanted) {
      // setrlimit refuses a soft limit above the hard one, so the hard limit is lifted along with
      // it, which needs privilege. With soft 1024, hard 4096 and a request of 65536, both become
      // 65536.
      if (files.rlim_max < wanted) files.rlim_max = wanted;
      files.rlim_cur = wanted;
      if (setrlimit(RLIMIT_NOFILE, &files) == 0) {
        // `soft` follows the limit really in force. A successful request for 8192 is thus still
        // reported below, being under 16384.
        soft = wanted;
      } else {
        // The limit stays as it was, so the warning below still speaks of it.
        KLOG_ERROR << "Failed to set limit specified via option limit-nofile=" << wanted << ": "
                   << std::strerror(errno);
      }
    }
    if (soft < kRecommendedProcessLimit) {
      KLOG_ERROR << "The limit for number of open files (\"ulimit -n\"), which includes things "
                    "like the number of TCP connections the client can maintain, is set to "
                 << soft << ". "
                 << "If this limit is hit, opening TCP connections will fail. "
                 << "Set to at least " << kRecommendedProcessLimit
                 << "using systemd overrides, change the global system settings or use the "
                    "limit-nofile= option when trying to mount using /etc/fstab.";
    }
  }
  struct rlimit processes {};
  // An unlimited value passes this test, since RLIM_INFINITY is the largest rlim_t on Linux.
  if (getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur < kRecommendedProcessLimit) {
    KLOG_WARNING << "Your limit for number of processes per user is low (\"ulimit -u\") is set "
                    "to "
                 << processes.rlim_cur
                 << ". Depending on the number of processes you are running as the same user, "
                    "this may be too low for Kelvane to function and should be set to at least "
                 << kRecommendedProcessLimit
                 << ". This is usually done by the service files. If you use the client in other "
                    "ways you have to ensure this yourself. The client continues to run now but "
                    "may shutdown when running into resource limits.";
  }
}

// Expects a fully constructed client and is meant to run once: it replaces the timers and the
// metric pusher without looking for earlier ones.
void ClientImplementation::Start() {
  for (const GlobalConstantInterface* constant : *GetGlobalConstants()) {
    if (constant->IsDefault()) continue;
    KLOG_INFO << "GlobalConstant " << constant->GetName() << " is set to "
              << constant->GetValueAsString() << " (default=" << constant->GetDefaultValueAsString()
              << ")";
  }
  KCHECK(!client_uuid_.empty());
  // A process that loads the library only through the client bridge gets the host's
  // metrics, "/service/cmdline" and the memory-limit stop as well; the service bridge's
  // status-server setup starts the same updater, and only the first start counts.
  StartSystemMetricsUpdater();

  const bool client_kind = IsClientKind(service_type_);
  // The pusher is created even when pushing is disabled; the branches below decide whether it
  // starts. Its channel uses the client target whatever `registry_target_` says.
  metric_pusher_ =
      std::make_unique<MetricPusher>(client_kind ? client_uuid_ : std::string(),
                                     std::make_unique<metrics::MetricsDataSinkService>(
                                         channel_factory_->CreateRpcChannel({"registry-client:"})));
  if (!client_kind) {
    KLOG_INFO << "Metric pushes disabled for "
              << "service type " << ServiceTypeName(service_type_);
  } else if (options_->no_metric_pushes_) {
    KLOG_INFO << "Metric pushes disabled by options";
  } else {
    metric_pusher_->Start();
  }

  open_file_table_ = OpenFileTableStatusPage::GetInstance();
  if (!options_->in_metadata_or_storage_service_) {
    // The callback captures `this`, so the table must stop using it before the client is
    // destroyed.
    open_file_table_->SetPathResolver(
        this, [this](const std::string& volume_uuid, int64_t file_id, int64_t snapshot_version) {
          return ResolvePathname(volume_uuid, file_id_t(file_id), snapshot_version);
        });
    open_file_table_->Start();
  }

  // A client mounted for a single volume gets no such timer, so its volume is not closed for being
  // idle.
  if (multi_volume_ && kCloseUnusedVolumes.Get()) {
    close_unused_volumes_timer_ = std::make_shared<RegisteredTimer>(
        "ClientImplementation::CloseUnusedVolumes", [this] { CloseUnusedVolumes(); });
    GetDefaultTimer()->ScheduleWithDefaultJitter(close_unused_volumes_timer_,
                                                 kCloseUnusedVolumesIntervalMs);
  }

  if (multi_volume_operations_ != nullptr) multi_volume_operations_->Start();

  // The callback re-arms the timer through the member, which is why the member is assigned before
  // the timer is scheduled. Re-arming after the flush counts the interval from the flush's end.
  log_flush_timer_ = std::make_shared<RegisteredTimer>("PeriodicLogFlush", [this] {
    Logging::Get()->Flush();
    log_flush_timer_->RescheduleWithDefaultJitter(kLogFlushIntervalMs);
  });
  GetDefaultTimer()->ScheduleWithDefaultJitter(log_flush_timer_, kLogFlushIntervalMs);

  // The option turns off the listener alone. The pages below are registered either way and stay
  // reachable through GetStatusServer.
  if (!options_->no_statuspage_server_) {
    http_server_.Start(options_->http_bind_address_, options_->http_port_,
                       [this](const std::string& method, const std::string& path,
                              std::string* content_type, int* status) {
                         return status_server_.HandleHttpRequest(method, path, content_type,
                                                                 status);
                       });
  } else {
    KLOG_INFO << "HTTP Statuspage server disabled";
  }

  rpc::RpcStatusPage::GetInstance();
  RegisterProcessStatusPages(&status_server_);
  status_server_.Register(&constants_page_);
  status_server_.Register(&jemalloc_page_);
  status_server_.Register(&users_page_);
  if (service_type_ == kServiceTypeNfsProxy) status_server_.Register(&nfs_page_);
  // `minidump_page_` stays null without a crash handler, so code that unregisters the page must
  // check it.
  if (crash_handler_ != nullptr) {
    minidump_page_ = GetBreakPadStatusPage(client_uuid_, crash_handler_);
    status_server_.Register(minidump_page_);
  }

  RegisterLandingPages();

  // By now the timers are scheduled and the status pages registered, while time synchronisation
  // and volume-list streaming begin after the listener returns.
  if (mount_listener_ != nullptr) {
    mount_listener_->OnMountEstablished();
    KLOG_INFO << "Mount point " << options_->mount_path_ << " established";
  }

  if (options_->no_timesync_) {
    TimeSync::GetInstance()->Disable();
  } else {
    TimeSync::GetInstance()->Initialize(channel_factory_);
  }

  kGlobalStartTimeMillisMetric.Set(Clock::Get()->GetRealtimeCoarseMillis());

  if (!options_->no_volume_list_) volume_list_subscription_->StartStreaming();
}

// Zero covers both a server disabled by option and one that is not running at the moment.
int ClientImplementation::GetStatusServerPort() const {
  return http_server_.IsRunning() ? http_server_.GetPort() : 0;
}

bool ClientImplementation::AreHierarchicalVolumesEnabled() {
  return kHierarchicalVolumes.IsEnabled();
}

}  // namespace kelvane
