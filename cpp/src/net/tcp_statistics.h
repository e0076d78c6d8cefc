// The kernel's TCP statistics of the host's established TCP connections, read through the
// socket-diagnostics netlink interface. Free functions without shared state; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct nlmsghdr;

namespace kelvane::rpc {

// The statistics of one TCP connection; a field the kernel does not supply stays 0.
struct NetlinkTargetData {
  std::string local_address;
  uint16_t local_port = 0;
  uint8_t retransmits = 0;                // timeouts of the segment now outstanding
  bool delivery_rate_app_limited = false;
  uint32_t total_retransmits = 0;         // segments
  uint32_t retrans_out = 0;               // retransmitted segments not yet acknowledged
  uint32_t rto_us = 0;
  uint32_t rtt_us = 0;
  uint32_t rtt_var_us = 0;
  uint64_t delivery_rate = 0;             // bytes per second
  uint32_t reorderings = 0;
  uint64_t busy_sending_data_us = 0;
  uint64_t receive_window_limited_us = 0;
  uint64_t send_buffer_limited_us = 0;
  uint64_t received_bytes = 0;
  uint64_t acked_bytes = 0;
};

// Remote address text and remote port of a connection.
using NetlinkTargetKey = std::pair<std::string, int>;
using NetlinkItemCallback =
    std::function<void(const NetlinkTargetKey& key, const NetlinkTargetData& data)>;

// Which TCP information fields a kernel of `release` numbers supplies: 0 (up to 4.1 or
// unknown), 1 (4.2-4.8: byte counts), 2 (4.9: delivery rate), 3 (4.10 on: busy times).
int TcpInfoLevelForKernel(const std::vector<int>& release);

// Decodes one SOCK_DIAG_BY_FAMILY record of `length` readable bytes (its nlmsg_len), taking
// the TCP information fields of `level`. Returns the error text for a short record, a family
// other than IPv4/IPv6 or a malformed attribute list.
std::expected<std::pair<NetlinkTargetKey, NetlinkTargetData>, std::string> DecodeSockDiagRecord(
    const nlmsghdr* record, uint32_t length, int level);

// The 72-byte dump request for the established TCP connections of `family` (AF_INET or
// AF_INET6) with their TCP information blocks.
std::vector<uint8_t> BuildSockDiagRequest(int family);

// Collects the established TCP connections of `family` synchronously, calling `item` for each;
// records that cannot be decoded are logged and skipped. Returns false (logged) when the
// socket cannot be opened, the request cannot be sent or the answer is malformed.
bool CollectTcpStatistics(int family, int level, const NetlinkItemCallback& item);

}  // namespace kelvane::rpc
