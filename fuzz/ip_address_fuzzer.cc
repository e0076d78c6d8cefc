// Address texts handed to the IP address value. A numeric address of either family parses and
// prints back to the same value; any other text leaves an invalid, all-zero address.
#include "fuzz_support.h"
#include "net/ip_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelvane::rpc::IpAddress;
  const IpAddress address(kelvane::fuzz::ToText(data, size));
  if (!address.IsValid()) {
    kelvane::fuzz::Require(address == IpAddress(), "an unparsed text leaves no address");
    kelvane::fuzz::Require(address.ToString() == "<unknown>", "no address prints <unknown>");
    return 0;
  }
  kelvane::fuzz::Require(IpAddress(address.ToString()) == address, "printed text parses back");
  const IpAddress v6 = address.ToIpv6Address();
  kelvane::fuzz::Require(v6.version() == 6, "the IPv6 form is IPv6");
  if (address.version() == 4) {
    for (int i = 4; i < 16; ++i) {
      kelvane::fuzz::Require(address.bytes()[i] == 0, "IPv4 uses only the first 4 bytes");
    }
  }
  return 0;
}
