/*
 * Asks the kernel over route netlink for links, addresses and a single route, and turns the
 * replies into interface records and IP addresses. A request struct is filled in, Exchange sends
 * it and passes the matching replies to a handler in netlink_reply, and the handler uses
 * FindAttribute to locate the one attribute it needs. GetNetworkInterfaces joins the link and
 * address dumps by interface index. Handlers append to or overwrite the caller's output directly,
 * so results read before a failure are kept.
 */
#include "rdma/netlink_interfaces.h"

// net/if.h before the kernel's headers, which then leave out what it declares.
#include <net/if.h>

#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>

#include "net/netlink_socket.h"
#include "util/logging.h"

namespace kelvane::rdma {

using rpc::IpAddress;
using rpc::LinkLayerAddress;

namespace {

// These sizes mirror the kernel's structs and are multiples of 4, so the first attribute starts
// aligned behind the fixed part.
constexpr size_t kNetlinkHeaderSize = 16;
constexpr size_t kAttributeHeaderSize = 4;
// Where the attributes of each message kind start: behind the header and the fixed part.
constexpr size_t kLinkAttributesOffset = kNetlinkHeaderSize + 16;     // ifinfomsg
constexpr size_t kAddressAttributesOffset = kNetlinkHeaderSize + 8;   // ifaddrmsg
constexpr size_t kRouteAttributesOffset = kNetlinkHeaderSize + 12;    // rtmsg

// Netlink integers are in host byte order, so a plain copy is enough; memcpy also avoids any
// demand on the alignment of the message.
uint16_t ReadU16(const uint8_t* at) {
  uint16_t value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

int32_t ReadI32(const uint8_t* at) {
  int32_t value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

// One attribute found by the walk: where its value starts and its total length (header
// included).
struct FoundAttribute {
  // Points into the message itself, so it must not be used after the message buffer is gone or
  // reused.
  const uint8_t* value = nullptr;
  uint16_t length = 0;
};

// HandleLinkMessage treats the last two differently: a message without the attribute still has
// readable fixed fields, a malformed one is dropped at once.
enum class WalkResult { kFound, kAbsent, kMalformed };

// Looks for the first attribute of `wanted_type` behind the fixed part that ends at
// `attributes_offset`. A message too short for its fixed part, or with an attribute that is
// too small or reaches past the end, is malformed (logged).
WalkResult FindAttribute(const uint8_t* message, size_t size, size_t attributes_offset,
                         uint16_t wanted_type, FoundAttribute* found) {
  // Callers read fields of the fixed part after any result but kMalformed and rely on this test
  // for that. It also keeps the subtraction in the loop condition from wrapping.
  if (size < attributes_offset) {
    KLOG_ERROR << "malformed message from Netlink: message size " << size
               << " is too small for its header of " << attributes_offset << " bytes";
    return WalkResult::kMalformed;
  }
  size_t offset = attributes_offset;
  // One to three bytes left at the end cannot hold an attribute header and are ignored rather than
  // reported.
  while (size - offset >= kAttributeHeaderSize) {
    const uint16_t length = ReadU16(message + offset);
    const uint16_t type = ReadU16(message + offset + 2);
    if (offset + length > size) {
      KLOG_ERROR << "malformed message from Netlink: attribute offset " << offset << " size "
                 << length << "reaches beyond message size: " << size;
      return WalkResult::kMalformed;
    }
    // A length of 0 would leave the offset where it is and loop forever; lengths 1 to 3 would make
    // the callers' value size wrap below zero.
    if (length < kAttributeHeaderSize) {
      KLOG_ERROR << "malformed message from Netlink: attribute offset " << offset << " size "
                 << length << "is too small to contain the attribute header";
      return WalkResult::kMalformed;
    }
    // The walk ends at the first match, so attributes behind it are not checked.
    if (type == wanted_type) {
      found->value = message + offset + kAttributeHeaderSize;
      found->length = length;
      return WalkResult::kFound;
    }
    // Attributes start on 4-byte boundaries while their length leaves out the padding: a length of
    // 10 advances by 12.
    offset += NLA_ALIGN(size_t{length});
    // The last attribute may come without its padding, which puts the offset past the end; without
    // this exit, size - offset would wrap to a huge number and the loop would read on.
    if (offset >= size) break;
  }
  return WalkResult::kAbsent;
}

// An address attribute of 4 or 16 value bytes; any other length is logged and gives an
// invalid address.
IpAddress ReadAddressAttribute(const FoundAttribute& attribute) {
  // Cannot wrap, because FindAttribute refuses lengths below 4. An IPv4 attribute has length 8 and
  // an IPv6 one length 20; the error below logs this total, not the value size.
  const size_t value_size = attribute.length - kAttributeHeaderSize;
  if (value_size == IpAddress::IPV4_NUM_BYTES || value_size == IpAddress::IPV6_NUM_BYTES) {
    return IpAddress(attribute.value, value_size);
  }
  KLOG_ERROR << "IFA_ADDRESS of size " << attribute.length
             << " matches neither IPv4 nor IPv6 address";
  return IpAddress();
}

// The link-layer address an IFLA_ADDRESS attribute gives an interface of `device_type`; of
// kind none when the type is unknown or the length does not fit it.
LinkLayerAddress ReadLinkLayerAddress(const FoundAttribute& attribute, uint16_t device_type) {
  const size_t value_size = attribute.length - kAttributeHeaderSize;
  size_t expected_size = 0;
  switch (device_type) {
    case ARPHRD_LOOPBACK:
      // Returns before the length comparison, so the attribute's bytes are not looked at for a
      // loopback device.
      return LinkLayerAddress::Loopback();
    case ARPHRD_INFINIBAND:
      expected_size = LinkLayerAddress::INFINIBAND_COMBINED_ADDRESS_SIZE;
      break;
    case ARPHRD_ETHER:
      expected_size = LinkLayerAddress::MAC_ADDRESS_SIZE;
      break;
    default:
      KLOG_WARNING << "Unknown interface type: " << device_type;
      return LinkLayerAddress();
  }
  // The factories below get a bare pointer without a length, so the size has to be settled here.
  if (value_size != expected_size) {
    KLOG_ERROR << "IFLA_ADDRESS of size " << attribute.length << " does not fit interface type "
               << device_type;
    return LinkLayerAddress();
  }
  return device_type == ARPHRD_ETHER ? LinkLayerAddress::Ethernet(attribute.value)
                                     : LinkLayerAddress::InfiniBand(attribute.value);
}

// Sends `request` on a new route-netlink socket and hands every reply message of
// `expected_type` to `handler`. False when the socket cannot be opened or the exchange fails
// (each logged where it happens).
template <typename Handler>
bool Exchange(const void* request, size_t length, int expected_type, const Handler& handler) {
  // The unique_ptr releases the socket on every return path.
  const std::unique_ptr<NetlinkSocket> socket = NetlinkSocket::TryOpen(NETLINK_ROUTE);
  if (socket == nullptr) return false;
  if (!socket->Send(request, length)) return false;
  // The handler may have run for some replies before this returns false, so a failed exchange can
  // leave partial results with the caller.
  return socket->ReceiveResponses(expected_type, [&](const nlmsghdr* record, uint32_t size) {
    handler(reinterpret_cast<const uint8_t*>(record), size_t{size});
  });
}

std::vector<NetworkInterface> GetInterfaces() {
  struct {
    nlmsghdr header;
    ifinfomsg body;
    rtattr mask_header;
    uint32_t mask;
  } request{};
  // The struct is sent as raw bytes, so it must have no padding: 16 + 16 + 4 + 4 = 40.
  static_assert(sizeof(request) == 40);
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = RTM_GETLINK;
  // NLM_F_DUMP asks for the whole list of links instead of a single one.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // The attribute length counts its own header: 4 bytes plus the 4-byte mask.
  request.mask_header.rta_len = 8;
  request.mask_header.rta_type = IFLA_EXT_MASK;
  request.mask = RTEXT_FILTER_VF;
  std::vector<NetworkInterface> interfaces;
  if (!Exchange(&request, sizeof(request), RTM_NEWLINK,
                [&](const uint8_t* message, size_t size) {
                  netlink_reply::HandleLinkMessage(message, size, &interfaces);
                })) {
    KLOG_ERROR << "Listing the network interfaces failed; " << interfaces.size()
               << " were read";
  }
  return interfaces;
}

std::vector<std::pair<int32_t, IpAddress>> GetIpAddresses() {
  struct {
    nlmsghdr header;
    // The zeroed body leaves the family unspecified, so the dump covers IPv4 and IPv6 addresses
    // alike.
    ifaddrmsg body;
  } request{};
  static_assert(sizeof(request) == 24);
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  std::vector<std::pair<int32_t, IpAddress>> addresses;
  if (!Exchange(&request, sizeof(request), RTM_NEWADDR,
                [&](const uint8_t* message, size_t size) {
                  netlink_reply::HandleAddressMessage(message, size, &addresses);
                })) {
    KLOG_ERROR << "Listing the interface addresses failed; " << addresses.size()
               << " were read";
  }
  return addresses;
}

// kAddressSize and kFamily must belong together and match the version of `remote_ip`;
// GetRouteToHost picks the pair.
template <size_t kAddressSize, uint8_t kFamily>
void GetRouteToHostInternal(const IpAddress& remote_ip, IpAddress* local_ip) {
  struct {
    nlmsghdr header;
    rtmsg body;
    rtattr destination_header;
    std::array<uint8_t, kAddressSize> destination;
  } request{};
  static_assert(sizeof(request) == 32 + kAddressSize);
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = RTM_GETROUTE;
  // Without the dump flag the kernel looks up the route for this one destination rather than
  // listing its tables.
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.rtm_family = kFamily;
  // The prefix length is in bits and covers the full address, 32 or 128, so the request names a
  // single host.
  request.body.rtm_dst_len = kAddressSize * 8;
  request.body.rtm_flags = RTM_F_LOOKUP_TABLE;
  request.destination_header.rta_len = 4 + kAddressSize;
  request.destination_header.rta_type = RTA_DST;
  std::memcpy(request.destination.data(), remote_ip.bytes().data(), kAddressSize);
  // The result is not passed on: when no reply yields a source, `local_ip` keeps the invalid
  // address GetRouteToHost stored beforehand.
  Exchange(&request, sizeof(request), RTM_NEWROUTE, [&](const uint8_t* message, size_t size) {
    netlink_reply::HandleRouteMessage(message, size, local_ip);
  });
}

}  // namespace

namespace netlink_reply {

void HandleLinkMessage(const uint8_t* message, size_t size,
                       std::vector<NetworkInterface>* interfaces) {
  FoundAttribute address;
  const WalkResult walk =
      FindAttribute(message, size, kLinkAttributesOffset, IFLA_ADDRESS, &address);
  if (walk == WalkResult::kMalformed) return;
  // ifi_type and ifi_index lie in the fixed part, which the walk has found to be complete, so they
  // can be read even when IFLA_ADDRESS is absent.
  const uint16_t device_type = ReadU16(message + kNetlinkHeaderSize + offsetof(ifinfomsg, ifi_type));
  const int32_t index = ReadI32(message + kNetlinkHeaderSize + offsetof(ifinfomsg, ifi_index));
  LinkLayerAddress link_layer_address;
  if (walk == WalkResult::kFound) link_layer_address = ReadLinkLayerAddress(address, device_type);

  std::string name;
  char name_buffer[IF_NAMESIZE + 1] = {};
  // The name comes from a separate lookup made now, not from the message, so an interface removed
  // since the dump has none. It is still appended, with an empty name, if its address is usable.
  // The index is tested before the cast because a negative one would turn into a large unsigned
  // number.
  if (index > 0 && if_indextoname(static_cast<unsigned int>(index), name_buffer) != nullptr) {
    name = name_buffer;
  } else {
    KLOG_ERROR << "Could not get interface name for ID " << index;
  }
  // A missing attribute, an unknown device type and a length that does not fit all end up here as
  // an unset address.
  if (link_layer_address.type() == LinkLayerAddress::TYPE_UNSET) {
    KLOG_WARNING << "Unable to get interface information for interface " << name << " (type "
                 << device_type << ")";
    return;
  }
  // The IP address list starts empty; GetNetworkInterfaces fills it from the second dump.
  interfaces->push_back(NetworkInterface{std::move(name), index, {}, link_layer_address});
}

void HandleAddressMessage(const uint8_t* message, size_t size,
                          std::vector<std::pair<int32_t, IpAddress>>* addresses) {
  FoundAttribute attribute;
  if (FindAttribute(message, size, kAddressAttributesOffset, IFA_ADDRESS, &attribute) !=
      WalkResult::kFound) {
    return;
  }
  const IpAddress address = ReadAddressAttribute(attribute);
  // ReadAddressAttribute has already logged the odd length, so the entry is dropped quietly.
  if (!address.IsValid()) return;
  const int32_t index = ReadI32(message + kNetlinkHeaderSize + offsetof(ifaddrmsg, ifa_index));
  addresses->emplace_back(index, address);
}

// Without an RTA_PREFSRC attribute `local_ip` is left as it was, so the caller has to set its
// starting value.
void HandleRouteMessage(const uint8_t* message, size_t size, IpAddress* local_ip) {
  FoundAttribute attribute;
  if (FindAttribute(message, size, kRouteAttributesOffset, RTA_PREFSRC, &attribute) ==
      WalkResult::kFound) {
    *local_ip = ReadAddressAttribute(attribute);
  }
}

}  // namespace netlink_reply

std::vector<NetworkInterface> GetNetworkInterfaces() {
  std::vector<NetworkInterface> interfaces = GetInterfaces();
  // The two dumps are separate requests, so the interfaces may change in between; an address whose
  // index matches no listed interface is dropped. The loop variable must be a reference, or the
  // addresses would be added to a copy.
  for (const auto& [index, address] : GetIpAddresses()) {
    for (NetworkInterface& interface : interfaces) {
      if (interface.index == index) {
        interface.ip_addresses.push_back(address);
        break;
      }
    }
  }
  return interfaces;
}

void GetRouteToHost(const IpAddress& remote_ip, IpAddress* local_ip) {
  *local_ip = IpAddress();
  // The version selects address size and family together. An address of any other version sends no
  // request and leaves the result invalid.
  switch (remote_ip.version()) {
    case 6:
      GetRouteToHostInternal<IpAddress::IPV6_NUM_BYTES, AF_INET6>(remote_ip, local_ip);
      return;
    case 4:
      GetRouteToHostInternal<IpAddress::IPV4_NUM_BYTES, AF_INET>(remote_ip, local_ip);
      return;
    default:
      KLOG_ERROR << "No route lookup for an address without a version: " << remote_ip;
  }
}

}  // namespace kelvane::rdma
