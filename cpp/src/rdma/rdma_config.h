// `rdma::RdmaConfig`: whether RPCs may travel over RDMA, which verbs device, port and GID index
// the operator forces, and how the IPv6 flow label of RDMA connections is chosen; with
// `FlowLabelConfig` and its text parser. Built from the RDMA options (registered by this
// component, with their legacy aliases) or from explicit values. Plain values, copied freely;
// the parser and `FromGlobalConstants` may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/global_constant.h"

namespace kelvane::rdma {

enum class FlowLabelMode : int32_t {
  DISABLED = 0,
  RANDOM = 1,
  LIST = 2,
};

struct FlowLabelConfig {
  // The 20 bits a flow label has on the wire.
  static constexpr uint32_t kFlowLabelMask = 0xFFFFF;

  FlowLabelMode mode_ = FlowLabelMode::DISABLED;
  // Filled only in LIST mode, in the order written, each at most kFlowLabelMask; never empty
  // in LIST mode.
  std::vector<uint32_t> labels_;

  bool operator==(const FlowLabelConfig&) const = default;
};

// Parses "disabled", "random" or a comma-separated list of unsigned decimal numbers (each
// read as strtoul does in base 10). Never throws. An invalid text, and the empty text, give
// DISABLED with the Warning "Invalid flow label configuration: <text> possible values: ...".
// A label above 20 bits is logged with a Warning that names it and kept masked to 20 bits.
FlowLabelConfig ParseFlowLabelConfig(std::string_view text);

class RdmaConfig {
 public:
  static constexpr int32_t PORT_UNSPECIFIED = -1;
  static constexpr int32_t MIN_PORT = 1;
  static constexpr int32_t MIN_GID_INDEX = 0;

  // Stores the values unchanged; no range checks (the device contexts check).
  RdmaConfig(bool enabled, std::string device, int32_t port, int32_t gid_index,
             const FlowLabelConfig& flow_label);

  // Reads the RDMA options now: enabled when "rdma.enabled" or "use-rdma"; the device of
  // "rdma.device", else "rdma.device_name"; the port of "rdma.port" unless it is negative,
  // else "rdma.device_port"; "rdma.gid_index"; the parsed "rdma.flow_label".
  static RdmaConfig FromGlobalConstants();

  bool enabled() const { return enabled_; }
  const std::string& device() const { return device_; }
  int32_t port() const { return port_; }
  int32_t gid_index() const { return gid_index_; }
  const FlowLabelConfig& flow_label() const { return flow_label_; }

  bool operator==(const RdmaConfig&) const = default;

 private:
  bool enabled_;
  std::string device_;
  int32_t port_;
  int32_t gid_index_;
  FlowLabelConfig flow_label_;
};

// The options, in registration order.
extern GlobalConstant<bool> kRdmaEnabled;             // "rdma.enabled", false
extern GlobalConstant<bool> kUseRdma;                 // "use-rdma", false (legacy)
extern GlobalConstant<std::string> kRdmaDevice;       // "rdma.device", ""
extern GlobalConstant<std::string> kRdmaDeviceName;   // "rdma.device_name", "" (legacy)
extern GlobalConstant<int> kRdmaPort;                 // "rdma.port", -1
extern GlobalConstant<int> kRdmaDevicePort;           // "rdma.device_port", -1 (legacy)
extern GlobalConstant<int> kRdmaGidIndex;             // "rdma.gid_index", -1
extern GlobalConstant<std::string> kRdmaFlowLabel;    // "rdma.flow_label", "disabled"

}  // namespace kelvane::rdma
