// Feeds arbitrary bytes as route-netlink reply datagrams to the record walk and on to the link,
// address and route message handlers of the RDMA interface lookups. The first byte picks the
// handler, the next four are the sequence number the answer must carry. Nothing may crash or
// read past the bytes given.
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "net/ip_address.h"
#include "net/netlink_socket.h"
#include "rdma/netlink_interfaces.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t seq = 0;
  if (size < 1 + sizeof(seq)) return 0;
  const uint8_t kind = data[0] % 3;
  std::memcpy(&seq, data + 1, sizeof(seq));
  const std::span<const uint8_t> datagram(data + 1 + sizeof(seq), size - 1 - sizeof(seq));
  namespace reply = kelvane::rdma::netlink_reply;
  std::vector<kelvane::rdma::NetworkInterface> interfaces;
  std::vector<std::pair<int32_t, kelvane::rpc::IpAddress>> addresses;
  kelvane::rpc::IpAddress source;
  const int types[] = {RTM_NEWLINK, RTM_NEWADDR, RTM_NEWROUTE};
  (void)kelvane::ParseNetlinkReply(
      datagram, 0, seq, types[kind], [&](const nlmsghdr* record, uint32_t length) {
        const auto* message = reinterpret_cast<const uint8_t*>(record);
        switch (kind) {
          case 0:
            reply::HandleLinkMessage(message, length, &interfaces);
            break;
          case 1:
            reply::HandleAddressMessage(message, length, &addresses);
            break;
          default:
            reply::HandleRouteMessage(message, length, &source);
        }
      });
  return 0;
}
