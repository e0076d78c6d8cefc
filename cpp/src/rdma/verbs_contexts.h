// `rdma::VerbsContexts`: the process-wide, ordered set of opened device ports (`VerbsContext`,
// indexed by `VerbsContextId`). `Initialize` decides whether this process uses RDMA at all
// — RDMA wanted, verbs library loadable, locked-memory limit high enough, valid port and GID
// settings, a device list — and then opens one context per interface whose addresses map to a
// device port, or one configured or fallback context. It maps local IP addresses to contexts,
// keeps the flow-label setting all contexts share and owns the hardware-counter collector.
// The process-wide buffer pool owns the set.
//
// Initialize, InitializeForTest and Shutdown run on the thread that creates or destroys the
// buffer pool while no RDMA traffic exists; afterwards the set, its contexts and the address
// map are only read, from any thread, without locks.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/global_constant.h"
#include "net/ip_address.h"
#include "rdma/global_id_selection.h"
#include "rdma/ib_verbs.h"
#include "rdma/netlink_interfaces.h"
#include "rdma/rdma_config.h"
#include "rdma/verbs_context.h"

namespace kelvane::rdma {

class HardwareMetrics;

// "rdma.memlock_limit_check_bytes", 8 GiB: the least soft locked-memory limit RDMA starts with.
extern GlobalConstant<unsigned long> kMemlockLimitCheckBytes;

// The Warning that refuses RDMA for the locked-memory `limit`, or none when its soft limit
// reaches `required_bytes` (an unlimited soft limit always does).
std::optional<std::string> MemlockLimitWarning(const rlimit& limit, uint64_t required_bytes);

// What the start-up of the device contexts reads from the host: the verbs library and the
// network interfaces. Tests of the selection and mapping replace them.
struct VerbsHostAccess {
  std::function<std::unique_ptr<IbVerbs>()> load_verbs = &IbVerbs::Load;
  std::function<std::vector<NetworkInterface>()> read_interfaces = &GetNetworkInterfaces;
};

class VerbsContexts {
 public:
  // Every address lookup of a test set answers this id; the test set has ids 0 to it.
  static constexpr int32_t TEST_CONTEXT_ID = 5;

  using HostAccess = VerbsHostAccess;

  VerbsContexts();
  // Stops the hardware metrics and frees the contexts; closes no device (Shutdown does).
  ~VerbsContexts();
  VerbsContexts(const VerbsContexts&) = delete;
  VerbsContexts& operator=(const VerbsContexts&) = delete;

  // The set of the active buffer pool, or null when there is none or it runs without RDMA.
  static VerbsContexts* Get();

  // True when at least one context is ready. Every reason not to use RDMA is one Warning
  // (none when RDMA is disabled) and false; contexts opened before a later step failed are
  // shut down again, so a false answer leaves no device open and the set empty.
  bool Initialize(const RdmaConfig& config, const HostAccess& host = HostAccess());
  // Installs a fresh test verbs table and builds the contexts 0 to TEST_CONTEXT_ID on fake
  // devices, named "Test context0" and so on.
  void InitializeForTest();
  // Shuts every context down in id order, then stops the hardware metrics. Fatal while the
  // buffer pool is active.
  void Shutdown();

  int32_t count() const { return static_cast<int32_t>(verbs_contexts_.size()); }
  // Fatal for an id outside 0 .. count() - 1.
  VerbsContext* GetContext(VerbsContextId id) const;
  // The context for a connection with `remote`: the one mapped to the local source address
  // of the kernel's route to it, else the fallback (counted, and warned about once per
  // process). Any thread.
  VerbsContextId GetContextIdForAddress(const rpc::IpAddress& remote) const;
  // The protection domains of all contexts, in id order.
  std::vector<ibv_pd*> GetProtectionDomains() const;
  const FlowLabelConfig& flow_label() const { return flow_label_; }
  bool test_mode() const { return test_mode_; }

 private:
  struct IpAddressHash {
    size_t operator()(const rpc::IpAddress& address) const;
  };

  bool InitializeContexts(const RdmaConfig& config, const HostAccess& host);
  bool SelectContexts(const RdmaConfig& config, ibv_device** device_list, const HostAccess& host);
  // The new id, or -1 when the context could not be initialised.
  VerbsContextId AddContext(const GlobalIdSelection::ChosenConfiguration& chosen,
                            const std::string& name);
  void AddContextsForInterface(GlobalIdSelection& selection, const NetworkInterface& interface);
  void StartHardwareMetrics();
  void ShutdownContexts();

  bool test_mode_ = false;
  FlowLabelConfig flow_label_;                                 // the contexts point here
  std::vector<std::unique_ptr<VerbsContext>> verbs_contexts_;  // position = id
  std::unordered_map<rpc::IpAddress, VerbsContextId, IpAddressHash> address_map_;
  VerbsContextId fallback_id_{0};
  std::unique_ptr<HardwareMetrics> hardware_metrics_;
};

}  // namespace kelvane::rdma
