// Address and subnet texts from the "prefer-ip-subnets" option and from resolver answers. A
// text either parses or is refused with a reason; a parsed network contains itself.
#include "fuzz_support.h"
#include "rpc/ip_network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto network = kelvane::rpc::IpNetwork::Parse(kelvane::fuzz::ToText(data, size));
  if (network) {
    kelvane::fuzz::Require(network->prefix_length() >= 0 && network->prefix_length() <= 128,
                           "prefix length within 0..128");
    kelvane::fuzz::Require(network->IsEqualOrSubnetOf(*network), "a network contains itself");
  } else {
    kelvane::fuzz::Require(!network.error().empty(), "a reason for the refusal");
  }
  return 0;
}
