// Feeds arbitrary text to the parser of the RDMA flow-label option. It may never crash, and
// what it gives must hold: labels only in LIST mode, never an empty LIST, every label within
// the 20 bits of the wire.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rdma/rdma_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelvane::rdma::FlowLabelConfig;
  using kelvane::rdma::FlowLabelMode;
  const FlowLabelConfig config = kelvane::rdma::ParseFlowLabelConfig(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if ((config.mode_ == FlowLabelMode::LIST) == config.labels_.empty()) std::abort();
  for (const uint32_t label : config.labels_) {
    if (label > FlowLabelConfig::kFlowLabelMask) std::abort();
  }
  return 0;
}
