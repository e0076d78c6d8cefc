/*
 * Checks how TCP statistics are requested from the kernel over netlink and decoded. Hand-built
 * records exercise the decoder first: DiagRecord lays out the fixed headers and addresses,
 * Attribute wraps a tcp_info block, and the result goes to DecodeSockDiagRecord together with a
 * level that limits which fields are read. The last test then collects statistics from the running
 * kernel and compares them with getsockopt on the same loopback connection.
 */
#include "net/tcp_statistics.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process_util.h"
#include "testing/loopback_connection.h"

namespace kelvane::rpc {
namespace tcp_statistics_test {

TEST(TcpStatisticsTest, KernelReleaseSelectsTheTcpInfoLevel) {
  // The level steps up at 4.2, 4.9 and 4.10. The major number decides first: 3.18 stays at 0
  // despite its high minor number, and 5.0 gets 3 despite its low one. A release without a minor
  // number, or an empty one, counts as level 0.
  struct {
    std::vector<int> release;
    int level;
  } cases[] = {
      {{}, 0},     {{4}, 0},     {{3, 18}, 0}, {{4, 1}, 0}, {{4, 2}, 1},
      {{4, 8}, 1}, {{4, 9}, 2}, {{4, 10}, 3}, {{4, 19}, 3}, {{5, 0}, 3}, {{6, 1, 0}, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TcpInfoLevelForKernel(c.release), c.level) << ::testing::PrintToString(c.release);
  }
}

TEST(TcpStatisticsTest, RequestAsksForEstablishedTcpWithInfo) {
  const std::vector<uint8_t> request = BuildSockDiagRequest(AF_INET6);
  const std::vector<uint8_t> expected_head = {72, 0, 0, 0, 20, 0, 0x01, 0x03, 0, 0, 0, 0,
                                              0,  0, 0, 0, 10, 6, 2,    0,    2, 0, 0, 0};
  ASSERT_EQ(request.size(), 72u);
  EXPECT_EQ(std::vector<uint8_t>(request.begin(), request.begin() + 24), expected_head);
  // The 48 bytes after the 24 compared above must all be zero, which together make up the 72.
  EXPECT_EQ(std::vector<uint8_t>(request.begin() + 24, request.end()), std::vector<uint8_t>(48));
}

// A SOCK_DIAG_BY_FAMILY record 10.0.0.1:40000 -> 10.0.0.2:5000 with `attributes` after it.
std::vector<uint8_t> DiagRecord(uint8_t family, const std::vector<uint8_t>& attributes) {
  // The two fixed structures take 16 and 72 bytes, the 88 that the decoder names as its minimum in
  // the short-record case.
  std::vector<uint8_t> out(sizeof(nlmsghdr) + sizeof(inet_diag_msg));
  nlmsghdr header{};
  // The announced length includes the attributes that are appended at the end.
  header.nlmsg_len = static_cast<uint32_t>(out.size() + attributes.size());
  header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  inet_diag_msg msg{};
  msg.idiag_family = family;
  // The record carries ports in network byte order, while the tests expect them decoded to host
  // order.
  msg.id.idiag_sport = htons(40000);
  msg.id.idiag_dport = htons(5000);
  inet_pton(AF_INET, "10.0.0.1", msg.id.idiag_src);
  inet_pton(AF_INET, "10.0.0.2", msg.id.idiag_dst);
  // An IPv4 address fills only the first 4 of the 16 address bytes; the IPv6 text overwrites all
  // of them.
  if (family == AF_INET6) {
    inet_pton(AF_INET6, "fe80::1", msg.id.idiag_src);
    inet_pton(AF_INET6, "2001:db8::2", msg.id.idiag_dst);
  }
  std::memcpy(out.data(), &header, sizeof(header));
  std::memcpy(out.data() + sizeof(header), &msg, sizeof(msg));
  out.insert(out.end(), attributes.begin(), attributes.end());
  return out;
}

std::vector<uint8_t> Attribute(uint16_t type, const void* payload, size_t size) {
  // The buffer is padded to a multiple of 4, but the header keeps the unpadded length. A payload
  // of 5 bytes gives a length of 9 in a buffer of 12, with zeros at the end.
  std::vector<uint8_t> out(RTA_ALIGN(RTA_LENGTH(size)));
  rtattr header{static_cast<unsigned short>(RTA_LENGTH(size)), type};
  std::memcpy(out.data(), &header, sizeof(header));
  std::memcpy(out.data() + sizeof(header), payload, size);
  return out;
}

tcp_info SampleInfo() {
  // The values checked by the decoding test are nearly all different, so a field read from the
  // wrong place shows up as a wrong number.
  tcp_info info{};
  info.tcpi_retransmits = 3;
  info.tcpi_delivery_rate_app_limited = 1;
  info.tcpi_total_retrans = 11;
  info.tcpi_retrans = 2;
  info.tcpi_rto = 204000;
  info.tcpi_rtt = 150;
  info.tcpi_rttvar = 75;
  info.tcpi_reordering = 5;
  info.tcpi_delivery_rate = 1u << 30;
  info.tcpi_busy_time = 7001;
  info.tcpi_rwnd_limited = 7002;
  info.tcpi_sndbuf_limited = 7003;
  info.tcpi_bytes_received = 123456789;
  info.tcpi_bytes_acked = 987654321;
  return info;
}

TEST(TcpStatisticsTest, DecodesTheFieldsOfTheKernelsLevel) {
  const tcp_info info = SampleInfo();
  const std::vector<uint8_t> record = DiagRecord(AF_INET, Attribute(INET_DIAG_INFO, &info,
                                                                    sizeof(info)));
  // The record holds the full block every time, so a 0 at a low level comes from the level and not
  // from missing bytes. Byte counts appear from level 1, the delivery rate and its flag from 2,
  // the three limit times from 3.
  for (int level = 0; level <= 3; ++level) {
    SCOPED_TRACE(level);
    const auto decoded = DecodeSockDiagRecord(reinterpret_cast<const nlmsghdr*>(record.data()),
                                              static_cast<uint32_t>(record.size()), level);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    const auto& [key, data] = *decoded;
    // The key is the remote end of the connection; the local end is part of the data.
    EXPECT_EQ(key, (NetlinkTargetKey{"10.0.0.2", 5000}));
    EXPECT_EQ(data.local_address, "10.0.0.1");
    EXPECT_EQ(data.local_port, 40000);
    EXPECT_EQ(data.retransmits, 3);
    EXPECT_EQ(data.total_retransmits, 11u);
    EXPECT_EQ(data.retrans_out, 2u);
    EXPECT_EQ(data.rto_us, 204000u);
    EXPECT_EQ(data.rtt_us, 150u);
    EXPECT_EQ(data.rtt_var_us, 75u);
    EXPECT_EQ(data.reorderings, 5u);
    EXPECT_EQ(data.received_bytes, level >= 1 ? 123456789u : 0u);
    EXPECT_EQ(data.acked_bytes, level >= 1 ? 987654321u : 0u);
    EXPECT_EQ(data.delivery_rate, level >= 2 ? (1u << 30) : 0u);
    EXPECT_EQ(data.delivery_rate_app_limited, level >= 2);
    EXPECT_EQ(data.busy_sending_data_us, level >= 3 ? 7001u : 0u);
    EXPECT_EQ(data.receive_window_limited_us, level >= 3 ? 7002u : 0u);
    EXPECT_EQ(data.send_buffer_limited_us, level >= 3 ? 7003u : 0u);
  }
}

TEST(TcpStatisticsTest, RejectsOrBoundsMalformedRecords) {
  const tcp_info info = SampleInfo();
  const auto full = Attribute(INET_DIAG_INFO, &info, sizeof(info));
  // A block shorter than the field leaves the field 0.
  const auto short_info = Attribute(INET_DIAG_INFO, &info, offsetof(tcp_info, tcpi_rttvar));
  std::vector<uint8_t> past_end = full;
  // 40 bytes leave the 4-byte attribute header and 36 bytes of payload.
  past_end.resize(40);  // rta_len still announces the full block
  // An attribute that gives its own length as 0 would keep a loop that steps by that length in
  // place forever, so the decoder has to stop there.
  const std::vector<uint8_t> zero_len(4, 0);
  // Only a record that is too short or has a foreign address family is an error. Damaged
  // attributes still decode, with the affected statistics left at 0: the block cut off just before
  // tcpi_rttvar keeps the 150 of tcpi_rtt and loses the 75.
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    uint32_t length;  // 0: the record's size
    const char* error_part;  // nullptr: decoded
    uint32_t rtt_us;
    uint32_t rtt_var_us;
  } cases[] = {
      {"short record", DiagRecord(AF_INET, {}), 87, "short response of length 87 < 88", 0, 0},
      {"unix family", DiagRecord(AF_UNIX, full), 0, "unexpected inet family 1", 0, 0},
      {"no info", DiagRecord(AF_INET, {}), 0, nullptr, 0, 0},
      {"info", DiagRecord(AF_INET, full), 0, nullptr, 150, 75},
      {"short info", DiagRecord(AF_INET, short_info), 0, nullptr, 150, 0},
      {"attribute past the end", DiagRecord(AF_INET, past_end), 0, nullptr, 0, 0},
      {"zero attribute length", DiagRecord(AF_INET, zero_len), 0, nullptr, 0, 0},
      {"truncated attribute header", DiagRecord(AF_INET, {8, 0}), 0, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of exactly the readable bytes, so ASan sees any read past them.
    const uint32_t length = c.length != 0 ? c.length : static_cast<uint32_t>(c.record.size());
    std::vector<uint8_t> bytes(c.record.begin(), c.record.begin() + length);
    bytes.shrink_to_fit();
    const auto decoded =
        DecodeSockDiagRecord(reinterpret_cast<const nlmsghdr*>(bytes.data()), length, 3);
    if (c.error_part != nullptr) {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_NE(decoded.error().find(c.error_part), std::string::npos) << decoded.error();
      // There is no value to look at after an expected error.
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->second.rtt_us, c.rtt_us);
    EXPECT_EQ(decoded->second.rtt_var_us, c.rtt_var_us);
  }
}

TEST(TcpStatisticsTest, DecodesIpv6Addresses) {
  // Without attributes the addresses and ports still decode, since they are in the fixed part of
  // the record.
  const std::vector<uint8_t> record = DiagRecord(AF_INET6, {});
  const auto decoded = DecodeSockDiagRecord(reinterpret_cast<const nlmsghdr*>(record.data()),
                                            static_cast<uint32_t>(record.size()), 3);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->first, (NetlinkTargetKey{"2001:db8::2", 5000}));
  EXPECT_EQ(decoded->second.local_address, "fe80::1");
}

using testing::LoopbackConnection;

bool SameStatistics(const tcp_info& a, const tcp_info& b) {
  // Compares chosen fields rather than the whole structure, because tcp_info also has times since
  // the last activity, which change between two reads even on an idle connection.
  return a.tcpi_rtt == b.tcpi_rtt && a.tcpi_rttvar == b.tcpi_rttvar && a.tcpi_rto == b.tcpi_rto &&
         a.tcpi_total_retrans == b.tcpi_total_retrans &&
         a.tcpi_bytes_received == b.tcpi_bytes_received &&
         a.tcpi_bytes_acked == b.tcpi_bytes_acked && a.tcpi_busy_time == b.tcpi_busy_time;
}

tcp_info TcpInfo(int fd) {
  tcp_info info{};
  // The kernel may fill in less than this program's structure holds; the remaining fields then
  // keep the 0 from the initialization.
  socklen_t len = sizeof(info);
  EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  return info;
}

// The kernel's dump agrees with what the same kernel reports for the socket itself.
TEST(TcpStatisticsTest, LoopbackConnectionMatchesTheSocketsTcpInfo) {
  LoopbackConnection connection;
  const std::string payload(1000, 'x');
  // The transfer gives the connection byte counts and a round-trip time to compare; without
  // traffic many fields could be 0 on both sides.
  ASSERT_EQ(write(connection.client, payload.data(), payload.size()), 1000);
  std::string received(1000, '\0');
  size_t got = 0;
  // A read may return only part of the payload. The assertion ends the test on end of stream or an
  // error, which would otherwise loop forever.
  while (got < received.size()) {
    const ssize_t n = read(connection.accepted, received.data() + got, received.size() - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  const int level = TcpInfoLevelForKernel(GetKernelVersion());
  // The acknowledgement may still be on its way; retry until two reads of the socket agree.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // The dump is taken between two reads of the socket. If both reads agree, the values held
    // still meanwhile and the dump must show the same ones.
    const tcp_info before = TcpInfo(connection.client);
    std::map<NetlinkTargetKey, std::vector<NetlinkTargetData>> seen;
    ASSERT_TRUE(CollectTcpStatistics(AF_INET, level, [&](const NetlinkTargetKey& key,
                                                         const NetlinkTargetData& data) {
      // Several connections can share one remote address and port, so each key collects a list.
      seen[key].push_back(data);
    }));
    const tcp_info after = TcpInfo(connection.client);
    if (!SameStatistics(before, after)) continue;
    // Both ends of the connection are listed, the client by its local port.
    ASSERT_EQ(seen.count({"127.0.0.1", connection.client_port}), 1u);
    // The client is filed under the server's port, because keys name the remote end. Its local
    // port then picks it out of the list.
    const auto& to_server = seen[{"127.0.0.1", connection.server_port}];
    const NetlinkTargetData* client = nullptr;
    for (const auto& data : to_server) {
      // The pointer goes into the vector held by seen, which isn't changed again during this
      // attempt.
      if (data.local_port == connection.client_port) client = &data;
    }
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->local_address, "127.0.0.1");
    EXPECT_EQ(client->rtt_us, after.tcpi_rtt);
    EXPECT_EQ(client->rtt_var_us, after.tcpi_rttvar);
    EXPECT_EQ(client->rto_us, after.tcpi_rto);
    EXPECT_EQ(client->total_retransmits, after.tcpi_total_retrans);
    EXPECT_EQ(client->reorderings, after.tcpi_reordering);
    EXPECT_GT(client->rtt_us, 0u);
    // Below these levels the decoder leaves the fields at 0, so comparing them with the socket's
    // real values would fail on older kernels.
    if (level >= 1) {
      EXPECT_EQ(client->acked_bytes, after.tcpi_bytes_acked);
      EXPECT_EQ(client->received_bytes, after.tcpi_bytes_received);
    }
    if (level >= 3) {
      EXPECT_EQ(client->busy_sending_data_us, after.tcpi_busy_time);
    }
    return;
  }
  // Reached only if the statistics changed during all 20 attempts.
  FAIL() << "the connection's statistics never held still";
}

}  // namespace tcp_statistics_test
}  // namespace kelvane::rpc
