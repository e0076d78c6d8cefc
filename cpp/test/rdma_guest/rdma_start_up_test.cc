// The production start-up of RDMA on rxe0, in a process of its own (the peer program) under
// the locked-memory limit each case gives it: the default check of 8 GiB against the limits
// around it, one RoCE context per address of the interface rxe0 runs over, and a forced device
// or GID index with the selection report an operator reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "base/exec_and_get_output.h"
#include "rdma/global_id.h"
#include "rdma/verbs_contexts.h"
#include "rxe_guest.h"

namespace kelvane::rdma::rdma_guest::rdma_start_up_test {
namespace {

struct StartUp {
  std::vector<std::string> log_lines;
  int rdma = -1;
  std::vector<std::string> contexts;
  int64_t registered = -1;

  // The lines at level Warning or above.
  std::vector<std::string> Problems() const {
    std::vector<std::string> problems;
    for (const std::string& line : log_lines) {
      if (line.rfind("[ W ", 0) == 0 || line.rfind("[ E ", 0) == 0 ||
          line.rfind("[ C ", 0) == 0) {
        problems.push_back(line);
      }
    }
    return problems;
  }
  // The index of the first line containing `text`, or -1.
  int Find(const std::string& text) const {
    for (size_t i = 0; i < log_lines.size(); ++i) {
      if (log_lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
};

// The peer's start-up with the soft locked-memory limit `memlock` ("unlimited" or bytes) and
// the options `options`.
StartUp RunStartUp(const std::string& memlock, const std::vector<std::string>& options = {}) {
  std::vector<std::string> command = {"prlimit", "--memlock=" + memlock + ":unlimited",
                                      KELVANE_RDMA_GUEST_PEER, "startup"};
  command.insert(command.end(), options.begin(), options.end());
  const ExecOutput output = ExecAndGetOutput(command, std::chrono::seconds(300));
  EXPECT_EQ(output.status, 0) << output.stderr_text << output.stdout_text;
  StartUp start_up;
  std::istringstream lines(output.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "log") start_up.log_lines.push_back(value);
    if (key == "rdma") start_up.rdma = std::stoi(value);
    if (key == "context") start_up.contexts.push_back(value);
    if (key == "registered") start_up.registered = std::stoll(value);
    if (key == "error") ADD_FAILURE() << value;
  }
  return start_up;
}

// The one Warning of a working start-up on rxe0: soft-RoCE publishes its port counters under
// hw_counters only, and the collector warns about the directory of the others.
constexpr char kNoCountersDirectory[] =
    "Failed to open /sys/class/infiniband/rxe0/ports/1/counters. RDMA hardware metrics will not "
    "be supported: 2: No such file or directory";

// True when `problems` is exactly the Warning about the missing counters directory.
bool OnlyNoCountersDirectory(const std::vector<std::string>& problems) {
  return problems.size() == 1 && problems[0].rfind("[ W ", 0) == 0 &&
         problems[0].find(kNoCountersDirectory) != std::string::npos;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(RdmaStartUpTest, TheDefaultLockedMemoryCheckDecidesOnceWithOneWarning) {
  SKIP_WITHOUT_RXE();
  const uint64_t check = kMemlockLimitCheckBytes.GetDefault();
  ASSERT_EQ(check, 8589934592u);
  const struct {
    std::string memlock;
    bool rdma;
  } cases[] = {
      {"8388608", false},  // the kernel's default limit for a process
      {std::to_string(check - 1), false},
      {std::to_string(check), true},
      {"unlimited", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("memlock " + c.memlock);
    const StartUp start_up = RunStartUp(c.memlock);
    EXPECT_EQ(start_up.rdma, c.rdma ? 1 : 0);
    const std::vector<std::string> problems = start_up.Problems();
    if (c.rdma) {
      EXPECT_TRUE(OnlyNoCountersDirectory(problems)) << Joined(problems);
      // Pool buffers are registered with the device as they are made.
      EXPECT_GE(start_up.registered, 65536);
      continue;
    }
    ASSERT_EQ(problems.size(), 1u) << Joined(start_up.log_lines);
    EXPECT_NE(problems[0].find("Locked memory limit too low for RDMA, disabling functionality. "
                               "We assume needing at least 8.00 GiB for lockable memory "
                               "(memlock). Current settings are " +
                               c.memlock + ", maximum 18446744073709551615."),
              std::string::npos)
        << problems[0];
    EXPECT_EQ(start_up.Find("Using the following contexts"), -1);
    EXPECT_EQ(start_up.registered, 0);
  }
}

TEST(RdmaStartUpTest, EveryAddressOfTheInterfaceGetsTheContextOfItsRoceV2Gid) {
  SKIP_WITHOUT_RXE();
  const NetworkInterface interface = RxeInterface();
  ASSERT_FALSE(interface.name.empty());
  const std::vector<SysfsGid> gids = ReadRxeGids();
  std::vector<std::string> expected;
  for (const rpc::IpAddress& address : interface.ip_addresses) {
    const int index = RoceV2IndexOf(gids, GidOfAddress(address));
    if (index < 0) continue;
    expected.push_back("RoCE interface " + interface.name + ", IP Address " + address.ToString() +
                       " / device rxe0, port 1 GID index " + std::to_string(index));
  }
  // The guest gives the interface an IPv4, a global IPv6 and its link-local address.
  ASSERT_GE(expected.size(), 3u);

  const StartUp start_up = RunStartUp("unlimited");
  EXPECT_EQ(start_up.rdma, 1);
  EXPECT_EQ(start_up.contexts, expected);
  const int heading = start_up.Find("Using the following contexts for RDMA communication:");
  ASSERT_GE(heading, 0) << Joined(start_up.log_lines);
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_LT(heading + 1 + i, start_up.log_lines.size());
    const std::string& line = start_up.log_lines[heading + 1 + i];
    EXPECT_NE(line.find("] " + std::to_string(i) + ": " + expected[i]), std::string::npos) << line;
  }
  EXPECT_TRUE(OnlyNoCountersDirectory(start_up.Problems())) << Joined(start_up.Problems());
}

TEST(RdmaStartUpTest, AForcedDeviceOrGidIndexGetsOneContextAndTheSelectionReport) {
  SKIP_WITHOUT_RXE();
  const NetworkInterface interface = RxeInterface();
  const std::vector<SysfsGid> gids = ReadRxeGids();
  int ipv4_index = -1;
  int ipv6_index = -1;
  GlobalId ipv4_gid;
  GlobalId ipv6_gid;
  for (const rpc::IpAddress& address : interface.ip_addresses) {
    const GlobalId gid = GidOfAddress(address);
    if (gid.IsLinkLocal()) continue;
    (address.version() == 4 ? ipv4_index : ipv6_index) = RoceV2IndexOf(gids, gid);
    (address.version() == 4 ? ipv4_gid : ipv6_gid) = gid;
  }
  ASSERT_GE(ipv4_index, 0);
  ASSERT_GE(ipv6_index, 0);
  const struct {
    std::string option;
    int index;
    GlobalId gid;
  } cases[] = {
      {"rdma.device=rxe0", ipv4_index, ipv4_gid},
      {"rdma.gid_index=" + std::to_string(ipv6_index), ipv6_index, ipv6_gid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const StartUp start_up = RunStartUp("unlimited", {c.option});
    EXPECT_EQ(start_up.rdma, 1);
    EXPECT_EQ(start_up.contexts,
              std::vector<std::string>{"Configured from config file or command line / device "
                                       "rxe0, port 1 GID index " +
                                       std::to_string(c.index)});
    EXPECT_GE(start_up.Find("rdma.device, rdma.port or rdma.gid_index configured manually"), 0);
    const int report = start_up.Find("Selected device rxe0 port 1 GID index " +
                                     std::to_string(c.index) + " value " + c.gid.ToString());
    ASSERT_GE(report, 0) << Joined(start_up.log_lines);
    EXPECT_EQ(start_up.log_lines[report].rfind("[ I ", 0), 0u) << start_up.log_lines[report];
    // The report continues on the lines after its header: the chosen slot and the RoCE v2
    // kinds of the others.
    const std::string rest = Joined(
        std::vector<std::string>(start_up.log_lines.begin() + report, start_up.log_lines.end()));
    EXPECT_NE(rest.find("[Chosen][From Config]"), std::string::npos) << rest;
    EXPECT_NE(rest.find("RoCEv2, IPv4"), std::string::npos) << rest;
    EXPECT_NE(rest.find("RoCEv2, IPv6"), std::string::npos) << rest;
    EXPECT_NE(rest.find("RoCEv2, Link-Local"), std::string::npos) << rest;
    EXPECT_TRUE(OnlyNoCountersDirectory(start_up.Problems())) << Joined(start_up.Problems());
  }
}

}  // namespace
}  // namespace kelvane::rdma::rdma_guest::rdma_start_up_test
