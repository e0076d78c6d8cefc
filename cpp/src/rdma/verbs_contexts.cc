/*
 * Decides at start-up whether the process can use RDMA, opens the device contexts and later
 * answers which context serves a given remote address. Initialize runs the host checks in
 * InitializeContexts, then SelectContexts either matches interfaces to device GIDs or picks a
 * single configuration; AddContext is the one place where both routes open a device. Matched local
 * addresses go into address_map_, which GetContextIdForAddress consults after asking for the route
 * to the peer. A context's id equals its position in the vector, so entries are only appended, or
 * cleared all together after being shut down.
 */
#include "rdma/verbs_contexts.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "base/string_util.h"
#include "metrics/counter_metric.h"
#include "net/scoped_global_buffer_pool.h"
#include "rdma/global_id.h"
#include "rdma/hardware_metrics.h"
#include "rdma/ib_verbs.h"
#include "util/logging.h"

namespace kelvane::rdma {

GlobalConstant<unsigned long> kMemlockLimitCheckBytes("rdma.memlock_limit_check_bytes",
                                                      8589934592UL,
                                                      "Minimum ulimit memlock amount in bytes");

namespace {

// The metric is allocated once and never deleted, so it stays usable for threads that still look
// up addresses while the process exits. Initialisation of a function-local static is thread-safe.
CounterMetric& NoIpContextMapMetric() {
  static CounterMetric* const metric = new CounterMetric(
      "/rdma/no_ip_context_map",
      "Number of times a local IP address to use for a connection could not be mapped to an "
      "ibverbs context");
  return *metric;
}

CounterMetric& SuccessfulIpContextMapMetric() {
  static CounterMetric* const metric = new CounterMetric(
      "/rdma/successful_ip_context_map",
      "Number of times a local IP address to use for a connection was successfully mapped to "
      "an ibverbs context");
  return *metric;
}

// The comma expression calls both accessors while static objects are initialised, so the two
// metrics exist from load on and not only after the first lookup.
[[maybe_unused]] const bool kVerbsContextsMetricsAtLoad =
    (NoIpContextMapMetric(), SuccessfulIpContextMapMetric(), true);

// Lookups run on many threads; only the first unmapped one warns.
constinit std::atomic<bool> unmapped_address_warned{false};

// Frees the device list on every way out of the start-up.
class DeviceListGuard {
 public:
  explicit DeviceListGuard(ibv_device** list) : list_(list) {}
  // Goes through the installed verbs table, so that table must still be in place when the guard
  // ends.
  ~DeviceListGuard() { IbVerbs::Get()->ibv_free_device_list(list_); }
  DeviceListGuard(const DeviceListGuard&) = delete;
  DeviceListGuard& operator=(const DeviceListGuard&) = delete;

 private:
  ibv_device** const list_;
};

}  // namespace

// Only the soft limit counts; the hard limit is merely quoted in the text. The bound is inclusive:
// with 8589934592 required, a limit of exactly that passes and 8589934591 is refused. The
// suggested ulimit value is in KiB, so 10000000 means 10240000000 bytes, which is above that
// bound.
std::optional<std::string> MemlockLimitWarning(const rlimit& limit, uint64_t required_bytes) {
  // Unsigned, so RLIM_INFINITY always passes.
  if (static_cast<uint64_t>(limit.rlim_cur) >= required_bytes) return std::nullopt;
  return "Locked memory limit too low for RDMA, disabling functionality. "
         "We assume needing at least " +
         FormatByteSize(required_bytes, 2) +
         " for lockable memory (memlock). Current settings are " +
         std::to_string(static_cast<uint64_t>(limit.rlim_cur)) + ", maximum " +
         std::to_string(static_cast<uint64_t>(limit.rlim_max)) +
         ". Use ulimit -l 10000000 to increase it.";
}

// The version seeds the hash, and multiplying before each addition makes byte order matter: from a
// seed of 0, the bytes 1, 2 give 133 and 2, 1 give 264. Overflow wraps, which is well defined for
// size_t.
size_t VerbsContexts::IpAddressHash::operator()(const rpc::IpAddress& address) const {
  size_t hash = address.version();
  for (const uint8_t byte : address.bytes()) hash = hash * 131 + byte;
  return hash;
}

VerbsContexts::VerbsContexts() = default;

// Defined here because the header only forward-declares HardwareMetrics, and deleting it needs the
// complete type. The collector is stopped before the contexts are freed.
VerbsContexts::~VerbsContexts() { hardware_metrics_.reset(); }

VerbsContexts* VerbsContexts::Get() { return ScopedGlobalBufferPool::GetVerbsContexts(); }

// Disabled RDMA returns before the verbs library is loaded or anything is logged. The set must be
// empty on entry, since ids are handed out from the current size.
bool VerbsContexts::Initialize(const RdmaConfig& config, const HostAccess& host) {
  KCHECK(verbs_contexts_.empty());
  if (!config.enabled()) return false;
  if (InitializeContexts(config, host)) return true;
  // The owner discards a failed set without Shutdown: nothing opened may stay open.
  ShutdownContexts();
  return false;
}

bool VerbsContexts::InitializeContexts(const RdmaConfig& config, const HostAccess& host) {
  std::unique_ptr<IbVerbs> verbs = host.load_verbs();
  if (verbs == nullptr) {
    KLOG_WARNING << "Could not load libibverbs.so. Disabling RDMA support.";
    return false;
  }
  // Everything below reaches the library through IbVerbs::Get, so the table is installed first. It
  // stays installed even if a later check refuses RDMA.
  IbVerbs::Set(std::move(verbs));

  rlimit limit{};
  if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
    KLOG_WARNING << "Could not get memlock limit: " << ErrnoToString(errno)
                 << ". Disabling RDMA support.";
    return false;
  }
  if (std::optional<std::string> warning =
          MemlockLimitWarning(limit, kMemlockLimitCheckBytes.Get())) {
    KLOG_WARNING << *warning;
    return false;
  }

  // The queue pairs draw packet sequence numbers and random flow labels from it.
  srand48(static_cast<long>(time(nullptr)) * getpid());

  // Port 0 and negative ports other than the unspecified marker are refused. Whether the device
  // really has the port shows only later, in the selection or the port query.
  if (config.port() <= 0 && config.port() != RdmaConfig::PORT_UNSPECIFIED) {
    KLOG_WARNING << "Invalid InfiniBand port " << config.port()
                 << ". Must be 1 or greater, or -1 for default. "
                 << "Disabling RDMA support.";
    return false;
  }
  if (config.gid_index() < -1) {
    KLOG_WARNING << "Invalid InfiniBand GID index " << config.gid_index()
                 << ". Must be 0 or greater, or -1 for default."
                 << " "
                 << "Disabling RDMA support.";
    return false;
  }
  // Copied before any context exists, because AddContext hands each one a pointer to this member.
  flow_label_ = config.flow_label();

  // The count is not requested because the list ends with a null entry.
  ibv_device** device_list = IbVerbs::Get()->ibv_get_device_list(nullptr);
  if (device_list == nullptr) {
    KLOG_WARNING << "Did not find a RoCE/Infiniband/Omnipath device. "
                 << "Disabling RDMA support.";
    return false;
  }
  // Must live until SelectContexts returns, since the selection works on the raw list. Devices
  // opened by then remain valid after the list is freed.
  DeviceListGuard free_list(device_list);
  return SelectContexts(config, device_list, host);
}

bool VerbsContexts::SelectContexts(const RdmaConfig& config, ibv_device** device_list,
                                   const HostAccess& host) {
  // Setting any one of the three options is enough to skip the interface matching and use a single
  // context.
  const bool manual = config.port() != RdmaConfig::PORT_UNSPECIFIED || config.gid_index() != -1 ||
                      !config.device().empty();
  const std::vector<NetworkInterface> interfaces = host.read_interfaces();
  GlobalIdSelection selection(device_list, config);

  if (!manual) {
    for (const NetworkInterface& interface : interfaces) {
      AddContextsForInterface(selection, interface);
    }
    // The address map decides here, not the number of contexts: an InfiniBand interface without IP
    // addresses can open a context and still map nothing. Conversely, an address is entered only
    // after its context was added, hence the check that follows.
    if (!address_map_.empty()) {
      KCHECK(!verbs_contexts_.empty());
      KLOG_INFO << "Using the following contexts for RDMA communication:";
      for (const auto& context : verbs_contexts_) {
        KLOG_INFO << context->id().Get() << ": " << context->ToString();
      }
      fallback_id_ = VerbsContextId(0);
      StartHardwareMetrics();
      return true;
    }
    KLOG_WARNING << "Unable to automatically map IP addresses to RDMA devices. "
                 << "falling back to IP-independent selection. This should only "
                 << "happen if IPoIB is disabled. In this case a separate "
                 << "interface is required for IP and RDMA communication.";
  } else {
    KLOG_INFO << "rdma.device, rdma.port or rdma.gid_index configured "
              << "manually. Choosing a single RDMA context based on these "
              << "values.";
  }

  selection.AutoSelectConfiguration();
  if (!selection.success()) {
    KLOG_WARNING << "Did not find a usable GID. Disabling RDMA support";
    KLOG_WARNING << selection.ToString();
    return false;
  }
  KLOG_INFO << selection.ToString();
  // The name reaches only logs and status text, where it tells a manual choice from a fallback.
  const VerbsContextId id = AddContext(selection.chosen_confiuration(),
                                       manual ? "Configured from config file or command line"
                                              : "Fallback Context not mapped to Netlink interface");
  if (id.Get() < 0) {
    KLOG_WARNING << "Unable to create context. Disabling RDMA support. If the "
                 << "chosen device, port or GID was wrong, you can override them "
                 << "using the rdma.device, rdma.port and rdma.gid_index "
                 << "configuration parameters.";
    return false;
  }
  StartHardwareMetrics();
  return true;
}

// Takes the current count as the id before appending, which keeps id and position equal. With two
// contexts present the new one gets 2; if it fails to initialise it is dropped, having closed its
// own device, and the next attempt gets 2 again.
VerbsContextId VerbsContexts::AddContext(const GlobalIdSelection::ChosenConfiguration& chosen,
                                         const std::string& name) {
  const VerbsContextId id(count());
  auto context = std::make_unique<VerbsContext>(id, name, &flow_label_);
  if (!context->Initialize(chosen)) return VerbsContextId(-1);
  verbs_contexts_.push_back(std::move(context));
  return id;
}

void VerbsContexts::AddContextsForInterface(GlobalIdSelection& selection,
                                            const NetworkInterface& interface) {
  const rpc::LinkLayerAddress& hardware = interface.link_layer_address;
  switch (hardware.type()) {
    case rpc::LinkLayerAddress::TYPE_INFINIBAND: {
      // An InfiniBand interface carries its GID in its link-layer address, so one lookup and one
      // context serve all of its IP addresses.
      selection.SelectConfigurationForGid(GlobalId(hardware.GetInfiniBandGid()),
                                          GlobalIdSelection::kLinkLayerInfiniBand);
      if (!selection.success()) return;
      const VerbsContextId id = AddContext(selection.chosen_confiuration(),
                                           "InfiniBand/OmniPath interface " + interface.name);
      if (id.Get() < 0) return;
      for (const rpc::IpAddress& address : interface.ip_addresses) address_map_[address] = id;
      return;
    }
    case rpc::LinkLayerAddress::TYPE_ETHERNET:
      // On Ethernet the GID is derived from the IP address, so each address is looked up
      // separately and gets its own context: an interface with two matching addresses opens two
      // contexts, possibly on the same device.
      for (const rpc::IpAddress& address : interface.ip_addresses) {
        if (!address.IsValid()) continue;  // never from the kernel, never fatal
        const rpc::IpAddress as_ipv6 = address.ToIpv6Address();
        selection.SelectConfigurationForGid(GlobalId(as_ipv6.bytes()),
                                            GlobalIdSelection::kLinkLayerEthernet);
        // An address without a matching GID is merely skipped, whereas a context that fails to
        // open ends the work on this interface. Addresses mapped before that stay usable.
        if (!selection.success()) continue;
        const VerbsContextId id =
            AddContext(selection.chosen_confiuration(),
                       "RoCE interface " + interface.name + ", IP Address " + address.ToString());
        if (id.Get() < 0) return;
        // Keyed by the address as the interface reports it, not by the IPv6 form used for the GID,
        // because lookups search with the unconverted local address.
        address_map_[address] = id;
      }
      return;
    case rpc::LinkLayerAddress::TYPE_LOOPBACK:
      return;
    default:
      KLOG_WARNING << "Unable to detect link layer type of network interface " << interface.name;
      return;
  }
}

void VerbsContexts::StartHardwareMetrics() {
  // The new collector is in place before the old one goes.
  std::unique_ptr<HardwareMetrics> previous =
      std::exchange(hardware_metrics_, std::make_unique<HardwareMetrics>());
  previous.reset();
}

// Cleans up after a failed start, for example when matching opened a context without mapping an
// address and the later single selection found no GID. Clearing the vector ensures that no context
// is shut down twice.
void VerbsContexts::ShutdownContexts() {
  for (const auto& context : verbs_contexts_) context->Shutdown();
  verbs_contexts_.clear();
  address_map_.clear();
}

// Builds six contexts, ids 0 to 5. Address lookups then answer 5 without consulting routes, while
// the fallback id is 0. No hardware metrics are started.
void VerbsContexts::InitializeForTest() {
  KCHECK(verbs_contexts_.empty());
  IbVerbs::Set(std::make_unique<IbVerbs>());
  test_mode_ = true;
  for (int32_t id = 0; id <= TEST_CONTEXT_ID; ++id) {
    auto context = std::make_unique<VerbsContext>(
        VerbsContextId(id), "Test context" + std::to_string(id), &flow_label_);
    context->InitializeForTest();
    verbs_contexts_.push_back(std::move(context));
  }
  fallback_id_ = VerbsContextId(0);
}

// The contexts stay in the vector after their devices are closed, so ids still resolve, but the
// protection domains must no longer be used and the set cannot be initialised again.
void VerbsContexts::Shutdown() {
  KCHECK(!ScopedGlobalBufferPool::IsActive())
      << "Buffer pool should not be active on VerbsContexts shutdown";
  for (const auto& context : verbs_contexts_) context->Shutdown();
  hardware_metrics_.reset();
}

// The -1 that AddContext returns on failure is fatal here too, so callers must test an id before
// using it. The set keeps ownership of the returned context.
VerbsContext* VerbsContexts::GetContext(VerbsContextId id) const {
  KCHECK(id.Get() >= 0 && id.Get() < count()) << id.Get();
  return verbs_contexts_[static_cast<size_t>(id.Get())].get();
}

VerbsContextId VerbsContexts::GetContextIdForAddress(const rpc::IpAddress& remote) const {
  if (test_mode_) return VerbsContextId(TEST_CONTEXT_ID);
  rpc::IpAddress local;
  GetRouteToHost(remote, &local);
  const auto found = address_map_.find(local);
  if (found != address_map_.end()) {
    SuccessfulIpContextMapMetric().Increment();
    return found->second;
  }
  // The exchange lets exactly one thread see false, so one warning appears however many lookups
  // miss at once. Relaxed order is enough because the flag guards no other data; the metric still
  // counts every miss.
  if (!unmapped_address_warned.exchange(true, std::memory_order_relaxed)) {
    KLOG_WARNING << "Address " << local.ToString() << " could not be mapped to an ibverbs context";
  }
  NoIpContextMapMetric().Increment();
  return fallback_id_;
}

// Element i belongs to the context with id i, so callers can index the result by context id.
std::vector<ibv_pd*> VerbsContexts::GetProtectionDomains() const {
  std::vector<ibv_pd*> domains;
  domains.reserve(verbs_contexts_.size());
  for (const auto& context : verbs_contexts_) domains.push_back(context->pd());
  return domains;
}

}  // namespace kelvane::rdma
