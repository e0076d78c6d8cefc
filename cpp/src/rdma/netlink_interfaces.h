// The route-netlink lookups that tie RDMA devices to IP addresses: the host's network
// interfaces with their link-layer and IP addresses, and the local source address the kernel
// would use to reach a remote address. Every call opens its own socket, sends one request and
// closes the socket again; nothing is cached and no state is shared, so any thread may call.
// Replies are kernel input: every length is checked before it is read, and a malformed reply
// is logged and left out, never a reason to end the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "net/ip_address.h"
#include "net/link_layer_address.h"

namespace kelvane::rdma {

struct NetworkInterface {
  std::string name;  // empty when the kernel knows no name for the index
  int32_t index = 0;
  std::vector<rpc::IpAddress> ip_addresses;  // in the order the kernel reported them
  rpc::LinkLayerAddress link_layer_address;
};

// The interfaces of the link dump, in dump order, each with the addresses of the address dump
// that carry its index. Interfaces without a usable link-layer address are left out (Warning).
// On a socket or reply failure it returns what it could read, possibly nothing; the failure is
// logged at Error level.
std::vector<NetworkInterface> GetNetworkInterfaces();

// Writes to `local_ip` the preferred source address of the kernel's route to `remote_ip`
// (version 4 or 6). `local_ip` is left invalid when there is no such route, the reply carries
// no readable source, or the lookup fails (logged).
void GetRouteToHost(const rpc::IpAddress& remote_ip, rpc::IpAddress* local_ip);

// The handlers of single reply messages, for the lookups above, their tests and fuzzers. Each
// gets a whole netlink message (header, fixed part, attributes) of `size` bytes.
namespace netlink_reply {

// An RTM_NEWLINK message: appends the interface when it has a usable link-layer address.
void HandleLinkMessage(const uint8_t* message, size_t size,
                       std::vector<NetworkInterface>* interfaces);
// An RTM_NEWADDR message: appends (interface index, address) for a readable IFA_ADDRESS.
void HandleAddressMessage(const uint8_t* message, size_t size,
                          std::vector<std::pair<int32_t, rpc::IpAddress>>* addresses);
// An RTM_NEWROUTE message: writes the RTA_PREFSRC address, when there is one, to `local_ip`
// (invalid when the attribute is unreadable).
void HandleRouteMessage(const uint8_t* message, size_t size, rpc::IpAddress* local_ip);

}  // namespace netlink_reply

}  // namespace kelvane::rdma
