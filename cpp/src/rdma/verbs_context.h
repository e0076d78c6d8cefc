// `rdma::VerbsContext`: one opened RDMA device port — the verbs device context, one protection
// domain, and the port, GID index, link layer and active MTU chosen for it — with a name for
// logs and status pages, and the transport retry count its queue pairs connect with. `VerbsContextId` is its index in the process-wide set
// (`VerbsContexts`), which owns every context.
//
// Initialize and Shutdown run on the thread that starts or stops RDMA, before and after all
// RDMA traffic; in between the context is only read, from any thread, without locks.
#pragma once

#include <infiniband/verbs.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "rdma/global_id_selection.h"
#include "rdma/rdma_config.h"

namespace kelvane::rdma {

// The position of a context in its set: 0, 1, 2, ...; -1 answers "no context".
class VerbsContextId {
 public:
  constexpr VerbsContextId() = default;
  constexpr explicit VerbsContextId(int32_t value) : value_(value) {}
  constexpr int32_t Get() const { return value_; }
  bool operator==(const VerbsContextId&) const = default;

 private:
  int32_t value_ = 0;
};

class VerbsContext {
 public:
  // What a context started on the test verbs uses.
  static constexpr int32_t TEST_PORT = 1;
  static constexpr int32_t TEST_GID_INDEX = 3;
  static constexpr int32_t kTestActiveMtu = 5;  // 4096 bytes

  // `flow_label` is the set's, which outlives the context.
  VerbsContext(VerbsContextId id, std::string name, const FlowLabelConfig* flow_label);
  // Closes nothing: that is Shutdown's job.
  ~VerbsContext();
  VerbsContext(const VerbsContext&) = delete;
  VerbsContext& operator=(const VerbsContext&) = delete;

  // Opens the chosen device and allocates the protection domain; false (logged at Error)
  // when the device cannot be opened, the port queried or the domain allocated, and then
  // nothing stays open. A failing device query is fatal.
  bool Initialize(const GlobalIdSelection::ChosenConfiguration& chosen);
  // Prepares the context on a fake device of the test verbs (installing the test table when
  // none is installed): port TEST_PORT, GID index TEST_GID_INDEX, active MTU 5.
  void InitializeForTest();
  // Releases the protection domain, then closes the device; a verbs failure is fatal. Once.
  void Shutdown();

  // "<name> / device <device name>, port <port> GID index <index>"; the device name is
  // "(no device)" for a context without a device record (a test context).
  std::string ToString() const;

  VerbsContextId id() const { return id_; }
  ibv_context* context() const { return context_; }
  ibv_pd* pd() const { return pd_; }
  // Fatal while the port is still unspecified.
  int32_t ib_port() const;
  int32_t gid_index() const { return gid_index_; }
  uint8_t link_layer() const { return link_layer_; }
  int32_t active_mtu() const { return active_mtu_; }
  const std::string& name() const { return name_; }
  const FlowLabelConfig* flow_label() const { return flow_label_; }

  // The transport retry count (`RdmaNoAnswerRetries`, low 8 bits) a queue pair of this device
  // connects with. A device whose driver takes 7 as "retry for ever" (soft-RoCE, known by its
  // vendor id) would never report a vanished peer, so there 7 becomes 6, with one Info line per
  // context saying why; every other count and device keeps the option's value.
  uint8_t NoAnswerRetries() const;
  // Soft-RoCE's vendor id (ibv_device_attr::vendor_id).
  static constexpr uint32_t kSoftRoceVendorId = 0xffffff;

 private:
  const VerbsContextId id_;
  ibv_context* context_ = nullptr;  // owned; closed by Shutdown
  ibv_pd* pd_ = nullptr;            // owned; released by Shutdown
  int32_t ib_port_ = RdmaConfig::PORT_UNSPECIFIED;
  uint8_t link_layer_ = 0;
  int32_t gid_index_ = -1;
  int32_t active_mtu_ = 1;
  bool retries_seven_forever_ = false;  // the driver retries for ever at a count of 7
  mutable std::once_flag retries_logged_;
  const std::string name_;
  const FlowLabelConfig* const flow_label_;
};

}  // namespace kelvane::rdma
