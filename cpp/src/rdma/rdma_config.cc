/*
 * Gathers the RDMA options into one RdmaConfig value. Each legacy option stands beside its current
 * name, and FromGlobalConstants merges the two before it builds the config. The flow label text
 * goes through ParseFlowLabelConfig, which splits a list into items, converts them one at a time
 * and gives up the whole list at the first bad one. A bad flow label therefore costs just the flow
 * label: the other settings still reach the result.
 */
#include "rdma/rdma_config.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "util/logging.h"

namespace kelvane::rdma {

GlobalConstant<bool> kRdmaEnabled("rdma.enabled", false, "Enable RPCs over RDMA");
GlobalConstant<bool> kUseRdma(
    "use-rdma", false,
    "Enable RPCs over RDMA (legacy option). Equivalent to rdma.enabled. RDMA will be enabled if "
    "either of these options is set to true.");
GlobalConstant<std::string> kRdmaDevice("rdma.device", "", "Force use of specific verbs device");
GlobalConstant<std::string> kRdmaDeviceName(
    "rdma.device_name", "",
    "Force use of specific verbs device (legacy option). Equivalent to rdma.device. If both of "
    "these options are set, rdma.device will be used.");
GlobalConstant<int> kRdmaPort("rdma.port", -1, "Force use of specific verbs port");
GlobalConstant<int> kRdmaDevicePort(
    "rdma.device_port", -1,
    "Force use of specific verbs port (legacy option). Equivalent to rdma.port. If both of these "
    "options are set, rdma.port will be used.");
GlobalConstant<int> kRdmaGidIndex("rdma.gid_index", -1, "Force use of specific verbs gid index");
GlobalConstant<std::string> kRdmaFlowLabel("rdma.flow_label", "disabled",
                                           "Flow Label configuration");

namespace {

// One item of the list as strtoul reads it in base 10; nullopt when no digit converts, the
// conversion overflows or the value needs more than 32 bits (so "-1" is refused).
std::optional<uint32_t> ParseFlowLabelItem(const std::string& item) {
  const char* begin = item.c_str();
  char* end = nullptr;
  // strtoul leaves errno alone on success, so an ERANGE left by an earlier call would make a good
  // item look like an overflow.
  errno = 0;
  const unsigned long value = std::strtoul(begin, &end, 10);
  // The first test also catches the empty item between two commas. The last one matters where
  // unsigned long has 64 bits: 4294967296 converts without ERANGE but does not fit the label type.
  if (end == begin || errno == ERANGE || value > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// Returns a fresh default config, so labels the caller has already collected are dropped: "7,x"
// ends as DISABLED with no labels, not as a list holding 7.
FlowLabelConfig InvalidFlowLabelConfig(std::string_view text) {
  KLOG_WARNING << "Invalid flow label configuration: " << text
               << " possible values: disabled, random, or comma separated "
               << "list of unsigned 32-bit integers. Disabling flow label.";
  return FlowLabelConfig();
}

}  // namespace

FlowLabelConfig ParseFlowLabelConfig(std::string_view text) {
  FlowLabelConfig config;
  if (text == "disabled") return config;
  if (text == "random") {
    config.mode_ = FlowLabelMode::RANDOM;
    return config;
  }
  // An empty list would leave the queue pairs no label to take.
  if (text.empty()) return InvalidFlowLabelConfig(text);
  config.mode_ = FlowLabelMode::LIST;
  // Items as a line reader with the delimiter ',' yields them: empty items count, except after
  // a single trailing comma.
  size_t begin = 0;
  // For "5,7," the items start at 0 and 2; begin then becomes 4, the size of the text, and the
  // loop ends without an empty item. For "5,,7" the item at 2 is empty and the text is refused.
  while (begin < text.size()) {
    const size_t comma = text.find(',', begin);
    const size_t end = comma == std::string_view::npos ? text.size() : comma;
    // The copy gives strtoul the terminating null that a string_view does not promise.
    const std::optional<uint32_t> label =
        ParseFlowLabelItem(std::string(text.substr(begin, end - begin)));
    if (!label) return InvalidFlowLabelConfig(text);
    uint32_t value = *label;
    // The low 20 bits are kept, so 1048577 (0x100001) becomes 1. Labels that become equal this way
    // stay in the list as duplicates.
    if (value > FlowLabelConfig::kFlowLabelMask) {
      value &= FlowLabelConfig::kFlowLabelMask;
      KLOG_WARNING << "Flow label " << *label << " is wider than 20 bits; using " << value;
    }
    config.labels_.push_back(value);
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  return config;
}

RdmaConfig::RdmaConfig(bool enabled, std::string device, int32_t port, int32_t gid_index,
                       const FlowLabelConfig& flow_label)
    : enabled_(enabled),
      device_(std::move(device)),
      port_(port),
      gid_index_(gid_index),
      flow_label_(flow_label) {}

RdmaConfig RdmaConfig::FromGlobalConstants() {
  std::string device = kRdmaDevice.Get();
  // An empty string counts as not set, so the legacy name is read just in that case.
  if (device.empty()) device = kRdmaDeviceName.Get();
  int32_t port = kRdmaPort.Get();
  // Any negative port counts as not set. A port of 0 is kept as it is and hides the legacy option.
  if (port < 0) port = kRdmaDevicePort.Get();
  return RdmaConfig(kRdmaEnabled.Get() || kUseRdma.Get(), std::move(device), port,
                    kRdmaGidIndex.Get(), ParseFlowLabelConfig(kRdmaFlowLabel.Get()));
}

}  // namespace kelvane::rdma
