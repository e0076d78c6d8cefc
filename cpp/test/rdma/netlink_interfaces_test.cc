// The route-netlink lookups: against the kernel in a network namespace of the test's own whose
// interfaces and addresses are known (compared with what `ip` shows), and the reply handlers
// over canned messages, malformed ones included.
#include "rdma/netlink_interfaces.h"

#include <fcntl.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/exec_and_get_output.h"
#include "net/ip_address.h"
#include "net/link_layer_address.h"
#include "testing/log_capture.h"

namespace kelvane::rdma::netlink_interfaces_test {
namespace {

using kelvane::testing::LogCapture;
using rpc::IpAddress;
using rpc::LinkLayerAddress;

// ---- Canned messages ----

// A netlink message of `type` with a fixed part of `fixed` zero bytes and then `attributes`
// (raw bytes, already laid out).
std::vector<uint8_t> Message(uint16_t type, size_t fixed, const std::vector<uint8_t>& attributes) {
  // The 16 bytes in front are the netlink header. Its length and type are filled in below and the
  // flags, sequence number and port stay zero. `fixed` may be smaller than the real struct, which
  // is how the too-short cases are made: type RTM_NEWADDR with 4 fixed bytes gives 20 bytes in
  // all.
  std::vector<uint8_t> message(16 + fixed, 0);
  message.insert(message.end(), attributes.begin(), attributes.end());
  // The length is taken after the attributes have been added, so the header covers the whole
  // message. It goes in with memcpy in host byte order, as netlink expects.
  const uint32_t length = static_cast<uint32_t>(message.size());
  std::memcpy(message.data(), &length, 4);
  std::memcpy(message.data() + 4, &type, 2);
  return message;
}

// One attribute: header of `length` (default: 4 + value size) and the value, padded to 4.
std::vector<uint8_t> Attribute(uint16_t type, const std::vector<uint8_t>& value,
                               int length = -1) {
  // An explicit `length` changes what the header claims and not how many bytes are laid out. An
  // empty value with length 40 is still 4 bytes long, and length 3 claims less than the header
  // itself takes.
  const uint16_t len = length >= 0 ? static_cast<uint16_t>(length)
                                   : static_cast<uint16_t>(4 + value.size());
  std::vector<uint8_t> out(4, 0);
  std::memcpy(out.data(), &len, 2);
  std::memcpy(out.data() + 2, &type, 2);
  out.insert(out.end(), value.begin(), value.end());
  // The padding is not counted in the length field. A value of 1 byte gives a length of 5 in a
  // block of 8 bytes, so a reader has to round up to find the next attribute.
  out.resize((out.size() + 3) / 4 * 4, 0);
  return out;
}

// Plain concatenation is enough, because each part from Attribute() is already padded to a
// multiple of 4 and the next one therefore starts aligned.
std::vector<uint8_t> Join(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Builds on Message() and then patches two fields of the ifinfomsg, which starts right after the
// 16 header bytes. Its other fields stay zero. The fixed part is 16 bytes too, so the first
// attribute is at offset 32, the offset the expected log texts name.
std::vector<uint8_t> LinkMessage(uint16_t device_type, int32_t index,
                                 const std::vector<uint8_t>& attributes) {
  std::vector<uint8_t> message = Message(RTM_NEWLINK, sizeof(ifinfomsg), attributes);
  std::memcpy(message.data() + 16 + offsetof(ifinfomsg, ifi_type), &device_type, 2);
  std::memcpy(message.data() + 16 + offsetof(ifinfomsg, ifi_index), &index, 4);
  return message;
}

// Consecutive values make a swapped or shifted byte visible: Bytes(6, 1) is 1 to 6, and Bytes(16,
// 0x20) is 0x20 to 0x2f, which reads as the IPv6 address 2021:2223:...:2e2f.
std::vector<uint8_t> Bytes(size_t count, uint8_t first) {
  std::vector<uint8_t> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

// Cuts the buffer but leaves the length field of the header as it was. A link message without
// attributes is 32 bytes, so cut to 31 it still claims 32 while the handler is told 31.
std::vector<uint8_t> Truncated(std::vector<uint8_t> message, size_t size) {
  message.resize(size);
  return message;
}

// Starts from an empty list each time, so what comes back was added for this one message.
std::vector<NetworkInterface> HandleLink(const std::vector<uint8_t>& message) {
  std::vector<NetworkInterface> interfaces;
  netlink_reply::HandleLinkMessage(message.data(), message.size(), &interfaces);
  return interfaces;
}

// The sizes in the expected texts include the 4-byte attribute header, so an address of 5 bytes is
// reported as 9. In "wanted attribute after others" a second, misfit address follows the good one
// and no log line is expected, so the first address has to end the search. In "attribute beyond
// the end" the MTU takes offsets 32 to 39 and the address claims 40 bytes from offset 40 of a
// 44-byte message. An unknown index costs the interface its name and a log line, but not its place
// in the list.
TEST(NetlinkRepliesTest, LinkMessages) {
  const int32_t lo = 1;  // the loopback's index in every namespace
  const struct {
    const char* name;
    std::vector<uint8_t> message;
    int32_t type;          // the listed link-layer kind, TYPE_UNSET for none listed
    std::vector<std::string> lines;  // log texts, in order
  } kCases[] = {
      {"ethernet", LinkMessage(ARPHRD_ETHER, lo, Attribute(IFLA_ADDRESS, Bytes(6, 1))),
       LinkLayerAddress::TYPE_ETHERNET, {}},
      {"infiniband", LinkMessage(ARPHRD_INFINIBAND, lo, Attribute(IFLA_ADDRESS, Bytes(20, 1))),
       LinkLayerAddress::TYPE_INFINIBAND, {}},
      {"loopback", LinkMessage(ARPHRD_LOOPBACK, lo, Attribute(IFLA_ADDRESS, Bytes(6, 0))),
       LinkLayerAddress::TYPE_LOOPBACK, {}},
      {"wanted attribute after others",
       LinkMessage(ARPHRD_ETHER, lo,
                   Join({Attribute(IFLA_MTU, {0, 0, 0, 0}), Attribute(IFLA_IFNAME, {'x'}),
                         Attribute(IFLA_ADDRESS, Bytes(6, 1)),
                         Attribute(IFLA_ADDRESS, Bytes(5, 1))})),
       LinkLayerAddress::TYPE_ETHERNET, {}},
      {"ethernet address of 5 bytes",
       LinkMessage(ARPHRD_ETHER, lo, Attribute(IFLA_ADDRESS, Bytes(5, 1))),
       LinkLayerAddress::TYPE_UNSET,
       {"IFLA_ADDRESS of size 9 does not fit interface type 1",
        "Unable to get interface information for interface lo (type 1)"}},
      {"infiniband address of 16 bytes",
       LinkMessage(ARPHRD_INFINIBAND, lo, Attribute(IFLA_ADDRESS, Bytes(16, 1))),
       LinkLayerAddress::TYPE_UNSET,
       {"IFLA_ADDRESS of size 20 does not fit interface type 32",
        "Unable to get interface information for interface lo (type 32)"}},
      {"unknown type", LinkMessage(ARPHRD_TUNNEL, lo, Attribute(IFLA_ADDRESS, Bytes(4, 1))),
       LinkLayerAddress::TYPE_UNSET,
       {"Unknown interface type: 768",
        "Unable to get interface information for interface lo (type 768)"}},
      {"no address", LinkMessage(ARPHRD_NONE, lo, Attribute(IFLA_MTU, {0, 0, 0, 0})),
       LinkLayerAddress::TYPE_UNSET,
       {"Unable to get interface information for interface lo (type 65534)"}},
      {"unknown index", LinkMessage(ARPHRD_ETHER, 999999, Attribute(IFLA_ADDRESS, Bytes(6, 1))),
       LinkLayerAddress::TYPE_ETHERNET, {"Could not get interface name for ID 999999"}},
      {"shorter than its fixed part",
       Truncated(LinkMessage(ARPHRD_ETHER, lo, {}), 31),
       LinkLayerAddress::TYPE_UNSET,
       {"malformed message from Netlink: message size 31 is too small for its header of 32 "
        "bytes"}},
      {"attribute beyond the end",
       LinkMessage(ARPHRD_ETHER, lo,
                   Join({Attribute(IFLA_MTU, {0, 0, 0, 0}), Attribute(IFLA_ADDRESS, {}, 40)})),
       LinkLayerAddress::TYPE_UNSET,
       {"malformed message from Netlink: attribute offset 40 size 40reaches beyond message "
        "size: 44"}},
      {"attribute below its header",
       LinkMessage(ARPHRD_ETHER, lo, Attribute(IFLA_MTU, {0, 0, 0, 0}, 3)),
       LinkLayerAddress::TYPE_UNSET,
       {"malformed message from Netlink: attribute offset 32 size 3is too small to contain the "
        "attribute header"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // One capture for each case, so the lines counted below belong to this message alone.
    LogCapture capture;
    const std::vector<NetworkInterface> interfaces = HandleLink(c.message);
    if (c.type == LinkLayerAddress::TYPE_UNSET) {
      EXPECT_TRUE(interfaces.empty());
    } else {
      // Fatal, because the next lines index the first element.
      ASSERT_EQ(interfaces.size(), 1u);
      EXPECT_EQ(interfaces[0].link_layer_address.type(), c.type);
      // A link message carries no IP addresses, so the list has to be empty at this stage.
      EXPECT_TRUE(interfaces[0].ip_addresses.empty());
    }
    const std::vector<std::string> lines = capture.lines();
    // Equal counts are required before the loop, which indexes c.lines with the position in the
    // captured lines.
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      const std::string& text = c.lines[i];
      // Without this check the subtraction below would wrap for a line shorter than its expected
      // text, and substr would throw.
      ASSERT_GE(line.size(), text.size());
      // Compares the tails, so whatever the logger puts in front of the text does not matter.
      EXPECT_EQ(line.substr(line.size() - text.size()), text) << line;
    }
  }
  // The table compares the kind of address only. These three calls check the contents too: name,
  // index and address bytes, and the empty name of an interface whose index cannot be resolved.
  const auto ethernet = HandleLink(LinkMessage(ARPHRD_ETHER, lo, Attribute(IFLA_ADDRESS, Bytes(6, 1))));
  ASSERT_EQ(ethernet.size(), 1u);
  EXPECT_EQ(ethernet[0].name, "lo");
  EXPECT_EQ(ethernet[0].index, 1);
  EXPECT_EQ(ethernet[0].link_layer_address, LinkLayerAddress::Ethernet(Bytes(6, 1).data()));
  const auto infiniband =
      HandleLink(LinkMessage(ARPHRD_INFINIBAND, lo, Attribute(IFLA_ADDRESS, Bytes(20, 1))));
  ASSERT_EQ(infiniband.size(), 1u);
  EXPECT_EQ(infiniband[0].link_layer_address, LinkLayerAddress::InfiniBand(Bytes(20, 1).data()));
  const auto unnamed =
      HandleLink(LinkMessage(ARPHRD_ETHER, 999999, Attribute(IFLA_ADDRESS, Bytes(6, 1))));
  ASSERT_EQ(unnamed.size(), 1u);
  EXPECT_EQ(unnamed[0].name, "");
}

// The fixed part is the 8-byte ifaddrmsg, so attributes start at offset 24. The address family
// stays zero in each message built here, so the handler has to tell IPv4 from IPv6 by the size of
// the attribute.
std::vector<uint8_t> AddressMessage(int32_t index, const std::vector<uint8_t>& attributes) {
  std::vector<uint8_t> message = Message(RTM_NEWADDR, sizeof(ifaddrmsg), attributes);
  std::memcpy(message.data() + 16 + offsetof(ifaddrmsg, ifa_index), &index, 4);
  return message;
}

// IFA_ADDRESS is the attribute that counts: IFA_LOCAL alone adds nothing, and in front of an
// IFA_ADDRESS it is passed over. The label case claims 5 bytes but takes 8, so a reader that
// advanced by 5 would miss the address behind it. With 11 fixed bytes the message is 27 long,
// which leaves 3 bytes after the fixed part. That is too little for an attribute header and has to
// be ignored without a log line.
TEST(NetlinkRepliesTest, AddressMessages) {
  const struct {
    const char* name;
    std::vector<uint8_t> message;
    std::string address;  // "" for none appended
    std::string line;     // "" for no log line
  } kCases[] = {
      {"ipv4", AddressMessage(7, Attribute(IFA_ADDRESS, {192, 0, 2, 1})), "192.0.2.1", ""},
      {"ipv6 behind a local address",
       AddressMessage(7, Join({Attribute(IFA_LOCAL, {192, 0, 2, 9}),
                               Attribute(IFA_ADDRESS, Bytes(16, 0x20))})),
       "2021:2223:2425:2627:2829:2a2b:2c2d:2e2f", ""},
      {"attribute of 5 bytes advances by 8",
       AddressMessage(7, Join({Attribute(IFA_LABEL, {'x'}, 5),
                               Attribute(IFA_ADDRESS, {192, 0, 2, 3})})),
       "192.0.2.3", ""},
      {"only a local address", AddressMessage(7, Attribute(IFA_LOCAL, {192, 0, 2, 1})), "", ""},
      {"address of 6 bytes", AddressMessage(7, Attribute(IFA_ADDRESS, Bytes(6, 1))), "",
       "IFA_ADDRESS of size 10 matches neither IPv4 nor IPv6 address"},
      {"shorter than its fixed part", Message(RTM_NEWADDR, 4, {}), "",
       "malformed message from Netlink: message size 20 is too small for its header of 24 "
       "bytes"},
      {"no room for an attribute", Message(RTM_NEWADDR, 11, {}), "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    std::vector<std::pair<int32_t, IpAddress>> addresses;
    netlink_reply::HandleAddressMessage(c.message.data(), c.message.size(), &addresses);
    if (c.address.empty()) {
      EXPECT_TRUE(addresses.empty());
    } else {
      ASSERT_EQ(addresses.size(), 1u);
      // The index is handed on as the message gives it, without a name lookup, so 7 need not exist
      // on the machine.
      EXPECT_EQ(addresses[0].first, 7);
      EXPECT_EQ(addresses[0].second, IpAddress(c.address));
    }
    // Checks the total as well as the text, so an extra line fails the case even when the expected
    // one is there.
    EXPECT_EQ(capture.lines().size(), c.line.empty() ? 0u : 1u);
    if (!c.line.empty()) {
      EXPECT_EQ(capture.Count(c.line), 1);
    }
  }
}

// The fixed part is the 12-byte rtmsg, so attributes start at offset 28. In the first case a
// 16-byte destination stands before a 4-byte source, so the kind of address has to follow from the
// source's own size. In the last case the source claims 12 bytes at offset 28 of a 36-byte message
// and would end at 40. Log lines are not checked here.
TEST(NetlinkRepliesTest, RouteMessages) {
  const struct {
    const char* name;
    std::vector<uint8_t> message;
    std::string source;  // "" for an invalid address
  } kCases[] = {
      {"ipv4 source", Message(RTM_NEWROUTE, sizeof(rtmsg),
                              Join({Attribute(RTA_DST, Bytes(16, 1)),
                                    Attribute(RTA_PREFSRC, {192, 0, 2, 1})})),
       "192.0.2.1"},
      {"ipv6 source", Message(RTM_NEWROUTE, sizeof(rtmsg), Attribute(RTA_PREFSRC, Bytes(16, 0x20))),
       "2021:2223:2425:2627:2829:2a2b:2c2d:2e2f"},
      {"no source", Message(RTM_NEWROUTE, sizeof(rtmsg), Attribute(RTA_DST, Bytes(4, 1))), ""},
      {"unreadable source",
       Message(RTM_NEWROUTE, sizeof(rtmsg), Attribute(RTA_PREFSRC, Bytes(3, 1))), ""},
      {"too short", Message(RTM_NEWROUTE, 8, {}), ""},
      {"source beyond the end",
       Message(RTM_NEWROUTE, sizeof(rtmsg), Attribute(RTA_PREFSRC, {192, 0, 2, 1}, 12)), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new address for each case, so a source found by an earlier one cannot satisfy a later
    // check.
    IpAddress source;
    netlink_reply::HandleRouteMessage(c.message.data(), c.message.size(), &source);
    if (c.source.empty()) {
      EXPECT_FALSE(source.IsValid());
    } else {
      EXPECT_EQ(source, IpAddress(c.source));
    }
  }
}

// Makes every later netlink socket() of this process fail with EMFILE, as when its descriptors
// are used up. A seccomp filter rather than a descriptor limit of 0: the sanitizers' runtime
// needs descriptors of its own (it probes memory through a pipe) and would fail instead.
bool RefuseNetlinkSockets() {
  // The two numbers at the end of each jump say how many instructions to skip when the comparison
  // holds and when it does not. A foreign architecture skips 4 and a call other than socket()
  // skips 2, and both land on the ALLOW line. For socket(), a first argument of AF_NETLINK skips
  // 1, over ALLOW to the errno line. Adding or removing an instruction means counting these
  // distances again.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
  };
  // The struct points into the local array. That is enough, because the kernel copies the filter
  // during the prctl call.
  const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  // The order matters: without no_new_privs the kernel refuses a filter from an unprivileged
  // process. Neither setting can be undone, so this belongs in a process that is about to end.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Runs both lookups when no netlink socket can be opened; 0 when they returned nothing, each
// after an Error line about the socket.
int LookupsWithoutDescriptors() {
  LogCapture capture;
  // Code 2 tells a filter that could not be installed from a lookup that misbehaved, which is 1.
  if (!RefuseNetlinkSockets()) return 2;
  const bool listed_nothing = GetNetworkInterfaces().empty();
  // Starts out as a valid address, so that an invalid one afterwards shows that the lookup cleared
  // it and did not just leave it alone.
  IpAddress source(std::string("192.0.2.4"));
  GetRouteToHost(IpAddress(std::string("127.0.0.1")), &source);
  const bool no_source = !source.IsValid();
  // The 3 is the sum over both lookups, so it has to change when either of them opens a different
  // number of sockets.
  return listed_nothing && no_source && capture.Count("Failed to open netlink socket") == 3 ? 0
                                                                                           : 1;
}

// EXPECT_EXIT runs the statement in a child process, so the filter dies with the child and the
// namespace tests can still open netlink sockets. A crash in a lookup ends the child by a signal,
// which does not match exit code 0. _exit leaves without running the exit handlers of the parent's
// copied state.
TEST(NetlinkLookupTest, ASocketThatCannotBeOpenedGivesNothingAndNoCrash) {
  EXPECT_EXIT(_exit(LookupsWithoutDescriptors()), ::testing::ExitedWithCode(0), "");
}

// ---- The kernel in a namespace of our own ----

std::string Run(const std::vector<std::string>& command) {
  // A failed command is recorded without stopping the caller, which then works on whatever was
  // printed. The message reads command[1], so a command needs at least two words.
  const ExecOutput output = ExecAndGetOutput(command, std::chrono::seconds(60));
  EXPECT_EQ(output.status, 0) << command[0] << " " << command[1] << ": " << output.stderr_text;
  return output.stdout_text;
}

// A network namespace with the loopback and a veth pair: va with two IPv4 and one IPv6 address
// (and its link-local one), vb with one of each. Addresses are from the documentation ranges;
// nothing leaves the namespace.
class TestNamespace {
 public:
  // The process id keeps test processes that run side by side apart. Within one process two
  // objects would collide on the name, so one has to be gone before the next is made. The route
  // test spells this name out again, and both places must change together.
  TestNamespace() : name_("kv-rdma-" + std::to_string(getpid())) {
    Run({"ip", "netns", "add", name_});
    // Set before the veth pair exists, because new interfaces take their settings from "default".
    // Duplicate address detection would otherwise keep new IPv6 addresses tentative for a while.
    Exec({"sysctl", "-q", "-w", "net.ipv6.conf.default.accept_dad=0"});
    Exec({"sysctl", "-q", "-w", "net.ipv6.conf.all.accept_dad=0"});
    Ip({"link", "set", "lo", "up"});
    Ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"});
    // The order of these commands matters to the interface test, which expects the addresses of va
    // in the order they were added.
    Ip({"addr", "add", "192.0.2.1/24", "dev", "va"});
    Ip({"addr", "add", "198.51.100.1/24", "dev", "va"});
    Ip({"addr", "add", "2001:db8:1::1/64", "dev", "va", "nodad"});
    Ip({"addr", "add", "203.0.113.1/24", "dev", "vb"});
    Ip({"addr", "add", "2001:db8:2::1/64", "dev", "vb", "nodad"});
    // Both ends have to be up, as a veth has no carrier while its peer is down.
    Ip({"link", "set", "va", "up"});
    Ip({"link", "set", "vb", "up"});
    // The link-local addresses come once the kernel has seen the carrier: wait for them.
    for (int i = 0; i < 6000; ++i) {
      // Asks again until both names show up, at most 6000 times. When they never do, the
      // constructor goes on without an error, and the interface test notices the missing fourth
      // address of va.
      const std::string out = Ip({"-6", "-o", "addr", "show", "scope", "link"});
      if (out.find("va") != std::string::npos && out.find("vb") != std::string::npos) break;
      std::this_thread::yield();
    }
  }
  // Calls the command without Run(), so a namespace that cannot be deleted does not fail the test.
  ~TestNamespace() { ExecAndGetOutput({"ip", "netns", "del", name_}, std::chrono::seconds(60)); }

  std::string Ip(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"ip", "-n", name_});
    return Run(arguments);
  }
  // For programs such as sysctl that have no namespace option of their own, unlike `ip` with -n.
  std::string Exec(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"ip", "netns", "exec", name_});
    return Run(arguments);
  }

  // Runs `work` on a thread that has entered the namespace (sockets are created in the
  // namespace of the creating thread).
  template <typename Work>
  void RunInside(const Work& work) const {
    // setns moves the calling thread alone, so the test's own thread stays where it was and
    // nothing has to be switched back. Capturing by reference is fine because the join below comes
    // before the return.
    std::thread thread([&] {
      const int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      // A failed ASSERT here leaves the lambda and not the test, so `work` is skipped. Callers
      // start their counters at -1 to make that visible.
      ASSERT_GE(fd, 0);
      ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
      // The thread stays in the namespace after the descriptor is closed.
      close(fd);
      work();
    });
    thread.join();
  }

 private:
  std::string name_;
};

// One interface as parsed from the text output of `ip`, kept separate from NetworkInterface so
// that the two sides of the comparison share no code for links.
struct ExpectedInterface {
  std::string name;
  int32_t index;
  std::string kind;  // "loopback" or "ether"
  std::string mac;
  std::vector<IpAddress> addresses;
};

std::string MacText(const LinkLayerAddress& address) {
  // Six pairs of digits, five colons and the terminating zero make 18. The digits are lower case
  // because `ip` prints them so and the texts are compared as they are.
  char text[18];
  const auto& b = address.bytes();
  snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
           b[5]);
  return text;
}

// What `ip -o link` and `ip -o addr` show, in their order.
std::vector<ExpectedInterface> ShownByIp(const TestNamespace& ns) {
  std::vector<ExpectedInterface> interfaces;
  std::istringstream links(ns.Ip({"-o", "link"}));
  for (std::string line; std::getline(links, line);) {
    std::istringstream words(line);
    std::string index, name, word;
    words >> index >> name;
    ExpectedInterface entry;
    // The word still has its colon, as in "5:", and stoi stops there.
    entry.index = std::stoi(index);
    // A veth is shown with its peer, so "va@vb:" is cut at the "@" to "va", and "lo:" is cut at
    // the colon.
    entry.name = name.substr(0, name.find_first_of("@:"));
    while (words >> word) {
      // "link/ether" gives the kind "ether", and the word after it is the hardware address.
      if (word.rfind("link/", 0) == 0) {
        entry.kind = word.substr(5);
        words >> entry.mac;
      }
    }
    interfaces.push_back(entry);
  }
  std::istringstream addresses(ns.Ip({"-o", "addr"}));
  for (std::string line; std::getline(addresses, line);) {
    std::istringstream words(line);
    std::string index, name, family, address;
    words >> index >> name >> family >> address;
    // There is one line for each address, so an interface can come up several times. Matching by
    // index and appending keeps the printed order, which the test compares.
    for (ExpectedInterface& entry : interfaces) {
      if (entry.index == std::stoi(index)) {
        entry.addresses.emplace_back(address.substr(0, address.find('/')));
      }
    }
  }
  return interfaces;
}

// Takes the word that follows "src" in the output of `ip route get`, or an empty string when there
// is none.
std::string RouteSource(const std::string& output) {
  std::istringstream words(output);
  for (std::string word; words >> word;) {
    if (word == "src") {
      words >> word;
      return word;
    }
  }
  return "";
}

class NetlinkNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so no namespace is created without the
    // rights for it.
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  }
};

TEST_F(NetlinkNamespaceTest, InterfacesAndAddressesAreThoseIpShows) {
  TestNamespace ns;
  std::vector<NetworkInterface> interfaces;
  // Stays at -1 when the thread could not enter the namespace, which then fails the check for 0.
  int log_lines = -1;
  ns.RunInside([&] {
    LogCapture capture;
    interfaces = GetNetworkInterfaces();
    log_lines = static_cast<int>(capture.lines().size());
  });
  const std::vector<ExpectedInterface> expected = ShownByIp(ns);
  EXPECT_EQ(log_lines, 0);
  ASSERT_EQ(interfaces.size(), 3u);
  ASSERT_EQ(expected.size(), 3u);
  // Compares by position, so the lookup has to list interfaces and addresses in the same order as
  // `ip`.
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(interfaces[i].name, expected[i].name);
    EXPECT_EQ(interfaces[i].index, expected[i].index);
    EXPECT_EQ(interfaces[i].ip_addresses, expected[i].addresses);
    if (expected[i].kind == "loopback") {
      // `ip` shows a hardware address for the loopback too, but the lookup has a value of its own
      // for it, so the MAC text is not compared here.
      EXPECT_EQ(interfaces[i].link_layer_address, LinkLayerAddress::Loopback());
    } else {
      EXPECT_EQ(expected[i].kind, "ether");
      EXPECT_EQ(interfaces[i].link_layer_address.type(), LinkLayerAddress::TYPE_ETHERNET);
      EXPECT_EQ(MacText(interfaces[i].link_layer_address), expected[i].mac);
    }
  }
  // Spelled out, so that a disagreement of both with the set-up shows too.
  EXPECT_EQ(interfaces[0].name, "lo");
  EXPECT_EQ(interfaces[0].ip_addresses,
            (std::vector<IpAddress>{IpAddress(std::string("127.0.0.1")),
                                    IpAddress(std::string("::1"))}));
  // Searches by name, so the test does not depend on which end of the veth pair the kernel
  // numbered first.
  for (const NetworkInterface& interface : interfaces) {
    if (interface.name != "va") continue;
    ASSERT_EQ(interface.ip_addresses.size(), 4u);
    EXPECT_EQ(interface.ip_addresses[0], IpAddress(std::string("192.0.2.1")));
    EXPECT_EQ(interface.ip_addresses[1], IpAddress(std::string("198.51.100.1")));
    EXPECT_EQ(interface.ip_addresses[2], IpAddress(std::string("2001:db8:1::1")));
    // The fourth is the link-local address, which the kernel made itself. Its prefix is fe80, so
    // the first byte is fixed, and the rest is not checked.
    EXPECT_EQ(interface.ip_addresses[3].bytes()[0], 0xfe);
  }
}

TEST_F(NetlinkNamespaceTest, RouteSourcesAreThoseIpRouteGetShows) {
  TestNamespace ns;
  const struct {
    const char* destination;
    const char* family;  // of `ip route get`
    const char* source;  // "" for none
  } kCases[] = {
      {"192.0.2.77", "-4", "192.0.2.1"},
      {"203.0.113.9", "-4", "203.0.113.1"},
      {"2001:db8:2::77", "-6", "2001:db8:2::1"},
      {"2001:db8:1::5", "-6", "2001:db8:1::1"},
      {"127.0.0.1", "-4", "127.0.0.1"},
      {"2001:db8:9::1", "-6", ""},    // unreachable: no default route
      {"::ffff:192.0.2.77", "-6", ""},  // mapped: looked up as IPv6
      {"198.18.0.1", "-4", ""},  // unreachable
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.destination);
    // Not through Run(), because `ip route get` exits with an error for the unreachable
    // destinations and that is an expected answer here.
    const ExecOutput shown = ExecAndGetOutput(
        {"ip", "-n", "kv-rdma-" + std::to_string(getpid()), c.family, "route", "get",
         c.destination},
        std::chrono::seconds(60));
    // Checks the table against `ip` first, so a wrong expectation is told apart from a wrong
    // lookup. A failed command counts as no source.
    EXPECT_EQ(shown.status == 0 ? RouteSource(shown.stdout_text) : "", c.source)
        << shown.stdout_text << shown.stderr_text;
    IpAddress source;
    int errors = -1;
    ns.RunInside([&] {
      LogCapture capture;
      GetRouteToHost(IpAddress(std::string(c.destination)), &source);
      errors = static_cast<int>(capture.lines().size());
    });
    if (*c.source == '\0') {
      EXPECT_FALSE(source.IsValid());
      // A lookup without a result has to log exactly one line, and a successful one none. The
      // starting value of -1 fails both.
      EXPECT_EQ(errors, 1);
    } else {
      EXPECT_EQ(source, IpAddress(std::string(c.source)));
      EXPECT_EQ(errors, 0);
    }
  }
}

}  // namespace
}  // namespace kelvane::rdma::netlink_interfaces_test
