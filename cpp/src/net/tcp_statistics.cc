/*
 * Asks the kernel over netlink for the established TCP connections of one address family and turns
 * each answer into a key and a set of statistics. CollectTcpStatistics opens a socket for the
 * call, sends the request from BuildSockDiagRequest and passes each record through
 * DecodeSockDiagRecord to the caller's callback. The decoder walks the attributes behind the fixed
 * header and lets TakeTcpInfo copy the fields. Two limits apply to these: the level, which
 * TcpInfoLevelForKernel derives from the kernel release, and the length of the block received.
 */
#include "net/tcp_statistics.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "net/netlink_socket.h"
#include "util/logging.h"

namespace kelvane::rpc {

namespace {

// 16 bytes of netlink header and 72 of inet_diag_msg; the attributes start right behind them.
constexpr size_t kRecordHeaderSize = sizeof(nlmsghdr) + sizeof(inet_diag_msg);  // 88

// Copies the tcp_info field at `offset` when the block holds it; else leaves `out` alone.
template <typename T>
void TakeField(const uint8_t* info, size_t info_len, size_t offset, T* out) {
  // The width copied is that of `out`, so its type must match the kernel's field.
  // tcpi_total_retrans, 4 bytes at offset 100, is taken from a block of 104 bytes but not from one
  // of 103.
  if (offset + sizeof(T) > info_len) return;
  std::memcpy(out, info + offset, sizeof(T));
}

// Resets the whole of `data` first, so anything the caller wants to keep there must be written
// after this call.
void TakeTcpInfo(const uint8_t* info, size_t len, int level, NetlinkTargetData* data) {
  *data = NetlinkTargetData{};  // the last block counts
  TakeField(info, len, offsetof(tcp_info, tcpi_retransmits),
                                &data->retransmits);
  TakeField(info, len, offsetof(tcp_info, tcpi_total_retrans),
                                  &data->total_retransmits);
  TakeField(info, len, offsetof(tcp_info, tcpi_retrans),
                                  &data->retrans_out);
  TakeField(info, len, offsetof(tcp_info, tcpi_rto), &data->rto_us);
  TakeField(info, len, offsetof(tcp_info, tcpi_rtt), &data->rtt_us);
  TakeField(info, len, offsetof(tcp_info, tcpi_rttvar),
                                  &data->rtt_var_us);
  TakeField(info, len, offsetof(tcp_info, tcpi_reordering),
                                  &data->reorderings);
  // The levels build on each other: level 3 takes the fields of 1 and 2 as well. A field above the
  // level stays 0 even when the block is long enough to hold it.
  if (level >= 1) {
    TakeField(info, len, offsetof(tcp_info, tcpi_bytes_received), &data->received_bytes);
    TakeField(info, len, offsetof(tcp_info, tcpi_bytes_acked), &data->acked_bytes);
  }
  if (level >= 2) {
    TakeField(info, len, offsetof(tcp_info, tcpi_delivery_rate), &data->delivery_rate);
    // A bit field: the lowest bit of the byte after the window scales.
    constexpr size_t kAppLimitedByte = 7;
    // offsetof cannot name a bit field, so the byte is read by index, which needs a block of at
    // least 8 bytes.
    if (len > kAppLimitedByte) data->delivery_rate_app_limited = (info[kAppLimitedByte] & 1) != 0;
  }
  if (level >= 3) {
    TakeField(info, len, offsetof(tcp_info, tcpi_busy_time), &data->busy_sending_data_us);
    TakeField(info, len, offsetof(tcp_info, tcpi_rwnd_limited),
              &data->receive_window_limited_us);
    TakeField(info, len, offsetof(tcp_info, tcpi_sndbuf_limited), &data->send_buffer_limited_us);
  }
}

std::string AddressText(int family, const uint32_t* address) {
  char text[INET6_ADDRSTRLEN] = {};
  // IPv4 uses just the first of the four address words; the buffer is sized for the longer IPv6
  // text. A failed conversion gives an empty string.
  if (inet_ntop(family, address, text, sizeof(text)) == nullptr) return {};
  return text;
}

}  // namespace

int TcpInfoLevelForKernel(const std::vector<int>& release) {
  if (release.size() < 2) return 0;
  const int major = release[0];
  const int minor = release[1];
  // Decided before the minor number is looked at: 5.0 gives 3, although its minor alone would fall
  // under the 4.1 limit. Within major 4, {4, 8} gives 1, {4, 9} gives 2 and {4, 10} gives 3.
  if (major >= 5) return 3;
  if (major < 4) return 0;
  if (minor <= 1) return 0;
  if (minor <= 8) return 1;
  if (minor == 9) return 2;
  return 3;
}

std::expected<std::pair<NetlinkTargetKey, NetlinkTargetData>, std::string> DecodeSockDiagRecord(
    const nlmsghdr* record, uint32_t length, int level) {
  // Also keeps the unsigned `length - offset` below from wrapping, as `offset` starts at this
  // size.
  if (length < kRecordHeaderSize) {
    return std::unexpected("NetlinkService received short response of length " +
                           std::to_string(length) + " < " + std::to_string(kRecordHeaderSize));
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(record);
  inet_diag_msg msg;
  std::memcpy(&msg, bytes + sizeof(nlmsghdr), sizeof(msg));
  if (msg.idiag_family != AF_INET && msg.idiag_family != AF_INET6) {
    return std::unexpected("NetlinkService received an unexpected inet family " +
                           std::to_string(msg.idiag_family));
  }
  NetlinkTargetData data;
  size_t offset = kRecordHeaderSize;
  while (length - offset >= sizeof(rtattr)) {
    rtattr attribute;
    std::memcpy(&attribute, bytes + offset, sizeof(attribute));
    // rta_len counts the 4-byte attribute header. A smaller value would wrap the payload size
    // below, and a larger one than the rest would read past the record.
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > length - offset) break;
    if (attribute.rta_type == INET_DIAG_INFO) {
      TakeTcpInfo(bytes + offset + sizeof(rtattr), attribute.rta_len - sizeof(rtattr), level,
                  &data);
    }
    // Attributes start on 4-byte boundaries, so a length of 5 advances by 8. The last one may come
    // without its padding; stopping here keeps `offset` below `length`.
    const size_t advance = RTA_ALIGN(size_t{attribute.rta_len});
    if (advance >= length - offset) break;
    offset += advance;
  }
  // Filled in after the walk because TakeTcpInfo clears `data` for each information block.
  data.local_port = ntohs(msg.id.idiag_sport);
  data.local_address = AddressText(msg.idiag_family, msg.id.idiag_src);
  // The key names the remote end alone, so two connections to the same remote address and port
  // yield equal keys.
  NetlinkTargetKey key{AddressText(msg.idiag_family, msg.id.idiag_dst),
                       ntohs(msg.id.idiag_dport)};
  return std::pair{std::move(key), std::move(data)};
}

std::vector<uint8_t> BuildSockDiagRequest(int family) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  // 16 bytes of netlink header and 56 of request, which leaves no room for padding between them.
  static_assert(sizeof(message) == 72);
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Root and match together ask for a dump of all matching sockets instead of a lookup of one.
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  // Extension n is asked for with bit n - 1: INET_DIAG_INFO is 2, which gives the mask 2. The
  // state mask below uses the state number itself as the bit.
  message.request.idiag_ext = 1 << (INET_DIAG_INFO - 1);
  constexpr int kTcpEstablished = 1;  // the kernel's TCP_ESTABLISHED state
  message.request.idiag_states = 1 << kTcpEstablished;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&message);
  return {bytes, bytes + sizeof(message)};
}

bool CollectTcpStatistics(int family, int level, const NetlinkItemCallback& item) {
  const std::unique_ptr<NetlinkSocket> socket = NetlinkSocket::TryOpen(NETLINK_SOCK_DIAG);
  if (!socket) return false;
  const std::vector<uint8_t> request = BuildSockDiagRequest(family);
  if (!socket->Send(request.data(), request.size())) return false;
  return socket->ReceiveResponses(SOCK_DIAG_BY_FAMILY, [&](const nlmsghdr* record,
                                                          uint32_t length) {
    auto decoded = DecodeSockDiagRecord(record, length, level);
    if (!decoded) {
      KLOG_WARNING << decoded.error();
      // Leaves just the lambda, so the records after a bad one are still handled.
      return;
    }
    item(decoded->first, decoded->second);
  });
}

}  // namespace kelvane::rpc
