#include "net/netlink_socket.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvane {
namespace netlink_socket_test {

constexpr uint32_t kSeq = 42;
constexpr int kType = RTM_NEWLINK;

// One record: a netlink header and `payload_len` zero bytes; `len` overrides nlmsg_len.
std::vector<uint8_t> Record(uint16_t type, uint16_t flags, uint32_t seq, size_t payload_len = 4,
                            int64_t len = -1) {
  std::vector<uint8_t> out(NLMSG_ALIGN(sizeof(nlmsghdr) + payload_len), 0);
  nlmsghdr header{};
  header.nlmsg_len = len >= 0 ? static_cast<uint32_t>(len)
                              : static_cast<uint32_t>(sizeof(nlmsghdr) + payload_len);
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  header.nlmsg_seq = seq;
  std::memcpy(out.data(), &header, sizeof(header));
  return out;
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(NetlinkReplyTest, AcceptsOnlyWellFormedKernelAnswersToTheRequest) {
  const auto multi = Record(kType, NLM_F_MULTI, kSeq);
  const auto done = Record(NLMSG_DONE, NLM_F_MULTI, kSeq);
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    uint32_t sender;
    bool ok;
    NetlinkReplyProgress progress;
    int handled;
    const char* error_part;
  } cases[] = {
      {"dump then done", Cat(Cat(multi, multi), done), 0, true, NetlinkReplyProgress::kDone, 2,
       ""},
      {"dump goes on", Cat(multi, multi), 0, true, NetlinkReplyProgress::kMore, 2, ""},
      {"single answer", Record(kType, 0, kSeq), 0, true, NetlinkReplyProgress::kDone, 1, ""},
      {"not from the kernel", Cat(multi, done), 4711, false, {}, 0, "not from the kernel"},
      {"stale sequence", Record(kType, 0, kSeq - 1), 0, false, {}, 0, "sequence 41"},
      {"truncated header", std::vector<uint8_t>(multi.begin(), multi.begin() + 10), 0, false,
       {}, 0, "too small for message: 10, 0"},
      {"header truncated after a record", Cat(multi, std::vector<uint8_t>(8, 0)), 0, false, {},
       1, "too small for message: 28, 20"},
      {"length below header", Record(kType, 0, kSeq, 4, 15), 0, false, {}, 0, "too small"},
      {"length past the end", Record(kType, 0, kSeq, 4, 21), 0, false, {}, 0, "too small"},
      {"huge length", Record(kType, 0, kSeq, 4, 0xffffffff), 0, false, {}, 0, "too small"},
      {"error record", Record(NLMSG_ERROR, 0, kSeq, 20), 0, false, {}, 0,
       "Excpected 16 but got 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int handled = 0;
    const auto result = ParseNetlinkReply(c.datagram, c.sender, kSeq, kType,
                                          [&](const nlmsghdr* record, uint32_t length) {
                                            EXPECT_EQ(record->nlmsg_len, length);
                                            ++handled;
                                          });
    EXPECT_EQ(handled, c.handled);
    ASSERT_EQ(result.has_value(), c.ok) << (result ? "" : result.error());
    if (c.ok) {
      EXPECT_EQ(*result, c.progress);
    } else {
      EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
    }
  }
}

TEST(NetlinkReplyTest, ErrorRecordIsHandedOverWhenExpected) {
  int handled = 0;
  const auto result = ParseNetlinkReply(Record(NLMSG_ERROR, 0, kSeq, 20), 0, kSeq, NLMSG_ERROR,
                                        [&](const nlmsghdr*, uint32_t) { ++handled; });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(handled, 1);
}

// The kernel's answer to a link dump: every link once, the loopback link among them.
TEST(NetlinkSocketTest, DumpsTheHostsLinksFromTheKernel) {
  struct {
    nlmsghdr header;
    ifinfomsg info;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.info.ifi_family = AF_UNSPEC;
  NetlinkSocket socket;
  ASSERT_TRUE(socket.Send(&request, sizeof(request)));
  std::vector<int> indexes;
  bool loopback = false;
  ASSERT_TRUE(socket.ReceiveResponses(RTM_NEWLINK, [&](const nlmsghdr* record, uint32_t length) {
    ASSERT_GE(length, NLMSG_LENGTH(sizeof(ifinfomsg)));
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(record));
    indexes.push_back(info->ifi_index);
    loopback = loopback || (info->ifi_flags & IFF_LOOPBACK) != 0;
  }));
  EXPECT_FALSE(indexes.empty());
  EXPECT_TRUE(loopback);
  // Each request gets its own sequence number.
  const uint32_t first = socket.last_seq();
  ASSERT_TRUE(socket.Send(&request, sizeof(request)));
  EXPECT_NE(socket.last_seq(), first);
  int second_count = 0;
  ASSERT_TRUE(socket.ReceiveResponses(RTM_NEWLINK,
                                      [&](const nlmsghdr*, uint32_t) { ++second_count; }));
  EXPECT_EQ(second_count, static_cast<int>(indexes.size()));
}

}  // namespace netlink_socket_test
}  // namespace kelvane
