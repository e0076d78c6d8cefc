// The device contexts: the test set on the test verbs, the start-up checks against the
// system's verbs library (this host has no RDMA device), and the selection and mapping of
// contexts on a scripted host whose device opens, closes and protection domains are counted.
#include "rdma/verbs_contexts.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/exec_and_get_output.h"
#include "net/ip_address.h"
#include "net/link_layer_address.h"
#include "rdma/ib_verbs.h"
#include "rdma/verbs_context.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/mount_namespace_child.h"
#include "testing/regex_literal.h"
#include "testing/scoped_option.h"

namespace kelvane::rdma::verbs_contexts_test {
namespace {

using kelvane::testing::LogCapture;
using kelvane::testing::MetricValue;
using kelvane::testing::RegexLiteral;
using kelvane::testing::ScopedOption;

// The defaults leave port, GID index and device open, so the start-up maps interfaces by itself.
// Setting one of the three makes it build a single configured context instead. The parameter order
// differs from the constructor's, which takes the device first.
RdmaConfig Enabled(int32_t port = RdmaConfig::PORT_UNSPECIFIED, int32_t gid_index = -1,
                   const std::string& device = "") {
  return RdmaConfig(true, device, port, gid_index, FlowLabelConfig{});
}

// Lines at Warning level ("[ W ...").
std::vector<std::string> Warnings(const LogCapture& log) {
  std::vector<std::string> warnings;
  for (const std::string& line : log.lines()) {
    // With position 0, rfind tries a match at the start of the line and nowhere else, so a "[ W "
    // inside a message does not count.
    if (line.rfind("[ W ", 0) == 0) warnings.push_back(line);
  }
  return warnings;
}

// Log lines begin with a prefix that the tests don't spell out, so they compare the tail. The size
// check comes first because the unsigned subtraction would wrap for a text shorter than the tail.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(VerbsContextsTestSetTest, SixTestContextsAnswerTheLastForEveryAddress) {
  VerbsContexts contexts;
  contexts.InitializeForTest();
  EXPECT_TRUE(contexts.test_mode());
  // The ids run from 0 to TEST_CONTEXT_ID, hence the + 1: the last id is 5 and the count is 6.
  ASSERT_EQ(contexts.count(), VerbsContexts::TEST_CONTEXT_ID + 1);
  ASSERT_EQ(contexts.count(), 6);
  for (int32_t id = 0; id < contexts.count(); ++id) {
    const VerbsContext* context = contexts.GetContext(VerbsContextId(id));
    EXPECT_EQ(context->id(), VerbsContextId(id));
    EXPECT_EQ(context->name(), "Test context" + std::to_string(id));
    EXPECT_EQ(context->ib_port(), 1);
    EXPECT_EQ(context->gid_index(), 3);
    EXPECT_EQ(context->active_mtu(), 5);
    EXPECT_EQ(context->link_layer(), 0);
    EXPECT_NE(context->context(), nullptr);
    // Compares addresses, not contents: the contexts point to the one flow label configuration
    // held by the set, so the set has to outlive them.
    EXPECT_EQ(context->flow_label(), &contexts.flow_label());
    EXPECT_EQ(context->ToString(),
              "Test context" + std::to_string(id) + " / device (no device), port 1 GID index 3");
  }
  // The list is ordered by context id, so domains[i] belongs to context i.
  const std::vector<ibv_pd*> domains = contexts.GetProtectionDomains();
  ASSERT_EQ(domains.size(), 6u);
  for (size_t i = 0; i < domains.size(); ++i) {
    EXPECT_EQ(domains[i], contexts.GetContext(VerbsContextId(static_cast<int32_t>(i)))->pd());
    EXPECT_EQ(domains[i]->context,
              contexts.GetContext(VerbsContextId(static_cast<int32_t>(i)))->context());
  }
  for (const char* address : {"127.0.0.1", "10.1.2.3", "::1", "192.0.2.9"}) {
    // Loopback, private and documentation addresses, IPv4 or IPv6, give the same answer, 5, so the
    // result does not depend on the host's routes.
    EXPECT_EQ(contexts.GetContextIdForAddress(rpc::IpAddress(std::string(address))).Get(), 5)
        << address;
  }
  // Building and initializing a set locally does not make it the one that Get returns.
  EXPECT_EQ(VerbsContexts::Get(), nullptr);
  // Shutdown goes first because it gives the protection domains back through the verbs table,
  // which the next statement removes.
  contexts.Shutdown();
  IbVerbs::Set(nullptr);
}

TEST(VerbsContextsTestSetTest, OutOfRangeIdsAndAnUnsetPortAreFatal) {
  VerbsContexts contexts;
  contexts.InitializeForTest();
  // The nearest values outside the valid range 0 to 5, one on each side.
  for (const int32_t id : {-1, 6}) {
    EXPECT_DEATH(contexts.GetContext(VerbsContextId(id)),
                 RegexLiteral("Assertion has failed id.Get() >= 0 && id.Get() < count(): " +
                              std::to_string(id)));
  }
  const FlowLabelConfig flow_label;
  // Built directly, without a device or port being assigned, so its port is still the unspecified
  // value that the accessor refuses to return.
  VerbsContext unset(VerbsContextId(0), "unset", &flow_label);
  EXPECT_DEATH(unset.ib_port(),
               RegexLiteral("Assertion has failed ib_port_ != RdmaConfig::PORT_UNSPECIFIED"));
  contexts.Shutdown();
  IbVerbs::Set(nullptr);
}

TEST(VerbsContextsMemlockTest, TheSoftLimitMustReachTheOption) {
  // 8 * 1024 * 1024 * 1024 bytes, which the message below prints as 8.00 GiB.
  const uint64_t required = 8589934592;
  // Just the soft limit decides. A hard limit of 5 passes under an unlimited soft limit, while a
  // soft limit one byte short fails even when the hard limit is unlimited. Equality passes.
  const struct {
    rlim_t soft;
    rlim_t hard;
    bool passes;
  } kCases[] = {
      {RLIM_INFINITY, RLIM_INFINITY, true}, {RLIM_INFINITY, 5, true},  {required, required, true},
      {required - 1, RLIM_INFINITY, false}, {8388608, 8388608, false}, {0, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.soft);
    const std::optional<std::string> warning =
        MemlockLimitWarning(rlimit{c.soft, c.hard}, required);
    EXPECT_EQ(!warning.has_value(), c.passes);
  }
  // The hard limit is unlimited here to pin down how that is printed: as the largest 64-bit
  // number, not as a word.
  const std::optional<std::string> warning =
      MemlockLimitWarning(rlimit{8388608, RLIM_INFINITY}, required);
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(*warning,
            "Locked memory limit too low for RDMA, disabling functionality. We assume needing at "
            "least 8.00 GiB for lockable memory (memlock). Current settings are 8388608, "
            "maximum 18446744073709551615. Use ulimit -l 10000000 to increase it.");
}

// Against the system's verbs library, which finds no device on this host. The option is
// lowered to the process's soft limit so that the checks after the memlock check run.
class VerbsContextsSystemLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &limit_), 0) << errno;
    // An unlimited soft limit is the largest value of its type, so the test that asks for one byte
    // more would wrap round to 0 and pass the check it wants to fail. Skipping in SetUp also keeps
    // the test body from running.
    if (limit_.rlim_cur == RLIM_INFINITY) GTEST_SKIP() << "no finite memlock limit to test";
  }
  void TearDown() override { IbVerbs::Set(nullptr); }

  // The Warning lines of one start-up, which must fail.
  std::vector<std::string> StartUpWarnings(const RdmaConfig& config, unsigned long option) {
    // Start-up compares the process's soft limit with this option. Passing the limit itself gets
    // past the check, and passing one more stops there, without changing the process's limits.
    ScopedOption<unsigned long> memlock(&kMemlockLimitCheckBytes, option);
    LogCapture log;
    VerbsContexts contexts;
    EXPECT_FALSE(contexts.Initialize(config));
    // A failed start-up must leave the set empty, not partly filled.
    EXPECT_EQ(contexts.count(), 0);
    return Warnings(log);
  }

  rlimit limit_{};
};

TEST_F(VerbsContextsSystemLibraryTest, PortAndGidIndexAreCheckedBeforeTheDeviceList) {
  const std::string kNoDevice =
      "Did not find a RoCE/Infiniband/Omnipath device. Disabling RDMA support.";
  // The value -1 means "not set" for both settings. Zero is a valid GID index but not a valid
  // port, so {0, -1} fails on the port while {-1, 0} gets as far as the device list.
  const struct {
    int32_t port;
    int32_t gid_index;
    std::string warning;
  } kCases[] = {
      {0, -1,
       "Invalid InfiniBand port 0. Must be 1 or greater, or -1 for default. Disabling RDMA "
       "support."},
      {-2, -1,
       "Invalid InfiniBand port -2. Must be 1 or greater, or -1 for default. Disabling RDMA "
       "support."},
      {-1, -2,
       "Invalid InfiniBand GID index -2. Must be 0 or greater, or -1 for default. Disabling "
       "RDMA support."},
      {-1, -1, kNoDevice},
      {1, -1, kNoDevice},
      {-1, 0, kNoDevice},
      {1, 0, kNoDevice},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.port) + " " + std::to_string(c.gid_index));
    const std::vector<std::string> warnings =
        StartUpWarnings(Enabled(c.port, c.gid_index), limit_.rlim_cur);
    // One warning shows that start-up stops at the first check that fails: an invalid port is not
    // followed by the message about missing devices.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(EndsWith(warnings[0], c.warning)) << warnings[0];
  }
}

TEST_F(VerbsContextsSystemLibraryTest, ASoftLimitOneByteBelowTheOptionFails) {
  // The option is the soft limit plus one, the smallest requirement that this process cannot meet.
  const std::vector<std::string> warnings = StartUpWarnings(Enabled(), limit_.rlim_cur + 1);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(EndsWith(warnings[0], "Current settings are " + std::to_string(limit_.rlim_cur) +
                                        ", maximum " + std::to_string(limit_.rlim_max) +
                                        ". Use ulimit -l 10000000 to increase it."))
      << warnings[0];
  EXPECT_NE(warnings[0].find("Locked memory limit too low for RDMA"), std::string::npos);
}

// A host scripted for the verbs calls of the start-up: one list of devices, each with its
// ports and GID tables, counting device opens and closes and protection domains.
struct ScriptedContextPort {
  uint8_t link_layer = IBV_LINK_LAYER_INFINIBAND;
  // The position in the vector is the GID index. Entries are IP addresses as text, with IPv4
  // written in the ::ffff: form.
  std::vector<std::string> gids;
};

class ScriptedContextHost {
 public:
  // The lambdas in the table capture nothing, so they find their host through this one pointer.
  // Just one host can therefore be current at a time.
  static ScriptedContextHost*& Current() {
    static ScriptedContextHost* current = nullptr;
    return current;
  }

  ScriptedContextHost(std::vector<std::string> names,
                      std::vector<std::vector<ScriptedContextPort>> ports)
      : names_(std::move(names)), ports_(std::move(ports)) {
    // Sized once and not changed afterwards: List hands out pointers to these elements, and
    // PortsOf turns such a pointer back into an index.
    devices_.resize(names_.size());
    for (size_t i = 0; i < names_.size(); ++i) {
      std::snprintf(devices_[i].name, sizeof(devices_[i].name), "%s", names_[i].c_str());
    }
    Current() = this;
  }
  ~ScriptedContextHost() {
    // The table goes before the pointer its lambdas dereference. A test must declare the host
    // before its VerbsContexts, so that the contexts are destroyed while the host still answers.
    IbVerbs::Set(nullptr);
    Current() = nullptr;
  }

  // The table the start-up loads: the test verbs with the host's device operations.
  static std::unique_ptr<IbVerbs> Load() {
    auto table = std::make_unique<IbVerbs>();
    table->ibv_get_device_list = [](int*) { return Current()->List(); };
    table->ibv_free_device_list = [](ibv_device** list) { Current()->FreeList(list); };
    table->ibv_get_device_name = [](ibv_device* device) -> const char* { return device->name; };
    table->ibv_open_device = [](ibv_device* device) { return Current()->Open(device); };
    table->ibv_close_device = [](ibv_context* context) { return Current()->Close(context); };
    table->ibv_query_device = [](ibv_context* context, ibv_device_attr* attr) {
      attr->phys_port_cnt = static_cast<uint8_t>(Current()->PortsOf(context).size());
      return 0;
    };
    table->ibv_query_port = [](ibv_context* context, uint8_t number, ibv_port_attr* attr) {
      // Verbs ports count from 1 and the vector from 0. For port 0 the unsigned subtraction wraps
      // to a huge index, and at() throws instead of reading outside the vector.
      const ScriptedContextPort& port = Current()->PortsOf(context).at(number - 1u);
      attr->state = IBV_PORT_ACTIVE;
      attr->link_layer = port.link_layer;
      attr->active_mtu = IBV_MTU_2048;
      attr->gid_tbl_len = static_cast<int>(port.gids.size());
      return 0;
    };
    table->ibv_query_gid = [](ibv_context* context, uint8_t number, int index, ibv_gid* gid) {
      const ScriptedContextPort& port = Current()->PortsOf(context).at(number - 1u);
      const rpc::IpAddress address(port.gids.at(static_cast<size_t>(index)));
      // The GID is the 16 address bytes as they stand, so the text "::" yields a GID of zeros.
      std::memcpy(gid->raw, address.bytes().data(), sizeof(gid->raw));
      return 0;
    };
    table->ibv_alloc_pd = [](ibv_context* context) { return Current()->AllocPd(context); };
    table->ibv_dealloc_pd = [](ibv_pd* pd) { return Current()->DeallocPd(pd); };
    return table;
  }

  VerbsHostAccess Access(std::vector<NetworkInterface> interfaces) {
    VerbsHostAccess access;
    access.load_verbs = &ScriptedContextHost::Load;
    // Captured by value, because the callback is called after this function's parameter is gone.
    access.read_interfaces = [interfaces] { return interfaces; };
    return access;
  }

  // Opens (1-based, counting the selection's own) and allocations that fail.
  int fail_open_at = 0;
  int fail_pd_at = 0;
  // Counts opens that succeeded. A refused attempt has nothing to close, so a balanced run ends
  // with opens equal to closes.
  int opens = 0;
  int closes = 0;
  int pds = 0;
  int pd_releases = 0;
  int lists_freed = 0;

 private:
  ibv_device** List() {
    list_.clear();
    for (ibv_device& device : devices_) list_.push_back(&device);
    // Callers may walk the list up to a null pointer, as the verbs API promises. The lambda
    // ignores the count argument, so this is the one mark of the end.
    list_.push_back(nullptr);
    return list_.data();
  }
  void FreeList(ibv_device** list) {
    // The list belongs to the host and is not deleted here; what matters is that the caller
    // returns the pointer it was given.
    EXPECT_EQ(list, list_.data());
    ++lists_freed;
  }
  ibv_context* Open(ibv_device* device) {
    // Attempts are counted before the comparison, so the first is number 1 and a fail_open_at of 0
    // matches none.
    if (++open_attempts_ == fail_open_at) return nullptr;
    ++opens;
    auto context = std::make_unique<ibv_context>();
    context->device = device;
    ibv_context* raw = context.get();
    // The host owns each open context and the caller gets a plain pointer, which becomes invalid
    // when Close erases the entry.
    open_contexts_.push_back(std::move(context));
    return raw;
  }
  int Close(ibv_context* context) {
    // Looks the context up by address, so closing one twice, or one that was not opened here, ends
    // in the test failure below instead of a second delete.
    for (auto it = open_contexts_.begin(); it != open_contexts_.end(); ++it) {
      if (it->get() == context) {
        open_contexts_.erase(it);
        ++closes;
        return 0;
      }
    }
    ADD_FAILURE() << "closing a device that is not open";
    return EINVAL;
  }
  const std::vector<ScriptedContextPort>& PortsOf(ibv_context* context) {
    // The distance from the first device is the device's index: a context opened on the second
    // device gives 1 and so the second list of ports.
    return ports_.at(static_cast<size_t>(context->device - devices_.data()));
  }
  ibv_pd* AllocPd(ibv_context* context) {
    if (++pd_attempts_ == fail_pd_at) return nullptr;
    ++pds;
    // Ownership passes to the caller until DeallocPd deletes it. A leak shows as `pds` being
    // larger than `pd_releases`.
    auto* pd = new ibv_pd{};
    pd->context = context;
    return pd;
  }
  int DeallocPd(ibv_pd* pd) {
    ++pd_releases;
    delete pd;
    return 0;
  }

  std::vector<std::string> names_;
  std::vector<std::vector<ScriptedContextPort>> ports_;
  std::vector<ibv_device> devices_;
  std::vector<ibv_device*> list_;
  std::vector<std::unique_ptr<ibv_context>> open_contexts_;
  int open_attempts_ = 0;
  int pd_attempts_ = 0;
};

NetworkInterface InfiniBandInterface(const std::string& name, const std::string& gid,
                                     std::vector<std::string> addresses) {
  uint8_t hardware[rpc::LinkLayerAddress::INFINIBAND_COMBINED_ADDRESS_SIZE] = {0, 0, 0, 0x48};
  // The GID fills the 16 bytes after the first four. It must equal a GID scripted for a port,
  // since that pairs the interface with its port, whatever IP addresses it has.
  std::memcpy(hardware + 4, rpc::IpAddress(gid).bytes().data(), 16);
  NetworkInterface interface;
  interface.name = name;
  interface.link_layer_address = rpc::LinkLayerAddress::InfiniBand(hardware);
  for (const std::string& address : addresses) interface.ip_addresses.emplace_back(address);
  return interface;
}

NetworkInterface EthernetInterface(const std::string& name, std::vector<std::string> addresses) {
  // Each Ethernet interface gets the same MAC address, so it cannot tell them apart. Their
  // contexts come from IP addresses that appear in a port's GID table.
  const uint8_t mac[rpc::LinkLayerAddress::MAC_ADDRESS_SIZE] = {2, 0, 0, 0, 0, 1};
  NetworkInterface interface;
  interface.name = name;
  interface.link_layer_address = rpc::LinkLayerAddress::Ethernet(mac);
  for (const std::string& address : addresses) interface.ip_addresses.emplace_back(address);
  return interface;
}

class VerbsContextsScriptedTest : public ::testing::Test {
 protected:
  // Every check but the device's passes.
  ScopedOption<unsigned long> memlock_{&kMemlockLimitCheckBytes, 0};
};

// Ids are dense and start at 0, so a name's position in the result is its context id.
std::vector<std::string> Names(const VerbsContexts& contexts) {
  std::vector<std::string> names;
  for (int32_t id = 0; id < contexts.count(); ++id) {
    names.push_back(contexts.GetContext(VerbsContextId(id))->name());
  }
  return names;
}

TEST_F(VerbsContextsScriptedTest, InterfacesGetOneContextEachOrOnePerRoceAddress) {
  // Two InfiniBand ports with one GID each, and one Ethernet port whose GID table holds a
  // link-local address, two routable ones and loopback, at indexes 0 to 3.
  ScriptedContextHost host(
      {"mlx5_0", "mlx5_1"},
      {{{IBV_LINK_LAYER_INFINIBAND, {"fe80::1"}}, {IBV_LINK_LAYER_INFINIBAND, {"fe80::2"}}},
       {{IBV_LINK_LAYER_ETHERNET,
         {"fe80::5", "::ffff:10.1.2.3", "2001:db8::7", "::ffff:127.0.0.1"}}}});
  LogCapture log;
  VerbsContexts contexts;
  ASSERT_TRUE(contexts.Initialize(
      Enabled(), host.Access({InfiniBandInterface("ib0", "fe80::1", {"10.9.0.1"}),
                              InfiniBandInterface("ib1", "fe80::2", {"10.9.0.2", "fd00::2"}),
                              EthernetInterface("eth3", {"10.1.2.3", "192.0.2.1", "2001:db8::7"}),
                              EthernetInterface("eth4", {"198.51.100.1"}),
                              EthernetInterface("eth5", {"127.0.0.1"})})));
  EXPECT_EQ(
      Names(contexts),
      (std::vector<std::string>{
          "InfiniBand/OmniPath interface ib0", "InfiniBand/OmniPath interface ib1",
          "RoCE interface eth3, IP Address 10.1.2.3", "RoCE interface eth3, IP Address 2001:db8::7",
          "RoCE interface eth5, IP Address 127.0.0.1"}));
  // Context 1 is ib1, whose GID fe80::2 sits on the second port of mlx5_0.
  EXPECT_EQ(contexts.GetContext(VerbsContextId(1))->ib_port(), 2);
  EXPECT_EQ(contexts.GetContext(VerbsContextId(3))->gid_index(), 2);
  EXPECT_EQ(contexts.GetContext(VerbsContextId(3))->link_layer(), IBV_LINK_LAYER_ETHERNET);
  EXPECT_EQ(contexts.GetContext(VerbsContextId(3))->active_mtu(), IBV_MTU_2048);
  EXPECT_EQ(contexts.GetContext(VerbsContextId(3))->ToString(),
            "RoCE interface eth3, IP Address 2001:db8::7 / device mlx5_1, port 1 GID index 2");
  EXPECT_EQ(log.Count("Using the following contexts for RDMA communication:"), 1);
  EXPECT_EQ(log.Count("1: InfiniBand/OmniPath interface ib1 / device mlx5_0, port 2 GID index 0"),
            1);
  // This host has no counter files for the collector; nothing else is worth a warning.
  for (const std::string& warning : Warnings(log)) {
    EXPECT_NE(warning.find("RDMA hardware metrics"), std::string::npos) << warning;
  }
  EXPECT_EQ(host.lists_freed, 1);
  // The kernel routes to 127.0.0.1 from 127.0.0.1, which eth5's context serves.
  const int64_t mapped_before = MetricValue("/rdma/successful_ip_context_map");
  EXPECT_EQ(contexts.GetContextIdForAddress(rpc::IpAddress(std::string("127.0.0.1"))).Get(), 4);
  EXPECT_EQ(MetricValue("/rdma/successful_ip_context_map") - mapped_before, 1);
  contexts.Shutdown();
  // Compared with each other and not with a fixed number, because the selection opens devices too,
  // besides the five contexts.
  EXPECT_EQ(host.opens, host.closes);
  EXPECT_EQ(host.pds, 5);
  EXPECT_EQ(host.pd_releases, 5);
}

TEST_F(VerbsContextsScriptedTest, ManualSettingsChooseOneConfiguredContext) {
  ScriptedContextHost host({"mlx5_0"}, {{{IBV_LINK_LAYER_INFINIBAND, {"fe80::1", "fe80::3"}}}});
  // Each case sets one of port, GID index and device, and any of them is enough for the manual
  // path. A GID index left open becomes 0 here; a given one is used as it is, although the
  // interface matches index 0.
  const struct {
    RdmaConfig config;
    int32_t gid_index;
  } kCases[] = {
      {Enabled(1), 0},
      {Enabled(-1, 1), 1},
      {Enabled(-1, -1, "mlx5_0"), 0},
  };
  for (const auto& c : kCases) {
    LogCapture log;
    VerbsContexts contexts;
    ASSERT_TRUE(contexts.Initialize(
        c.config, host.Access({InfiniBandInterface("ib0", "fe80::1", {"10.9.0.1"})})));
    // The interface ib0 would match, yet the context carries the configured name and there is just
    // one.
    EXPECT_EQ(Names(contexts),
              std::vector<std::string>{"Configured from config file or command line"});
    EXPECT_EQ(contexts.GetContext(VerbsContextId(0))->gid_index(), c.gid_index);
    EXPECT_EQ(log.Count("rdma.device, rdma.port or rdma.gid_index configured manually. "
                        "Choosing a single RDMA context based on these values."),
              1);
    contexts.Shutdown();
  }
  // The host outlives the loop, so this balance covers all three start-ups together.
  EXPECT_EQ(host.opens, host.closes);
}

// The child of the fallback test: starts on a host whose only interface maps no address, then
// looks an address up from several threads; prints what it saw and exits 0 when every device
// opened was closed again.
[[noreturn]] void RunFallbackLookupsAndExit() {
  ScriptedContextHost host({"mlx5_0"}, {{{IBV_LINK_LAYER_INFINIBAND, {"fe80::1"}}}});
  LogCapture log;
  VerbsContexts contexts;
  if (!contexts.Initialize(Enabled(), host.Access({InfiniBandInterface("ib0", "fe80::1", {})}))) {
    // Exit code 10 stands for a failed start-up and 11, below, for devices left open, so the
    // parent's report tells the two apart.
    std::exit(10);
  }
  const std::vector<std::string> names = Names(contexts);
  std::fprintf(stderr, "names %s | %s\n", names.at(0).c_str(), names.at(1).c_str());
  const int64_t before = MetricValue("/rdma/no_ip_context_map");
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and nothing moves. The -1
  // would show a lookup that stored no answer.
  std::vector<int> answers(4, -1);
  for (int& answer : answers) {
    // `answer` is a reference to the vector element, so the capture stays valid after the loop
    // step ends.
    threads.emplace_back([&contexts, &answer] {
      answer = contexts.GetContextIdForAddress(rpc::IpAddress(std::string("127.0.0.1"))).Get();
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The counter rises with each of the four lookups, while the warning is written once. Every
  // lookup gets id 0, the first of the names printed above.
  std::fprintf(stderr, "answers %d %d %d %d counted %ld warned %d\n", answers[0], answers[1],
               answers[2], answers[3],
               static_cast<long>(MetricValue("/rdma/no_ip_context_map") - before),
               log.Count("Address 127.0.0.1 could not be mapped to an ibverbs context"));
  // Called explicitly because std::exit does not run the destructors of local objects; without it
  // the contexts' devices would still be open when the counts are compared.
  contexts.Shutdown();
  std::exit(host.opens == host.closes ? 0 : 11);
}

// The fallback path, in a process of its own: the warning about an unmapped address is
// written once per process, however many threads look addresses up.
TEST_F(VerbsContextsScriptedTest, WithoutMappedAddressesAFallbackContextAnswersEveryLookup) {
  // This style runs the test binary anew for the child, so no earlier lookup can have used up the
  // once-per-process warning.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The (.|\n)* between the two expected lines lets other output on stderr pass.
  EXPECT_EXIT(RunFallbackLookupsAndExit(), ::testing::ExitedWithCode(0),
              "names InfiniBand/OmniPath interface ib0 \\| Fallback Context not mapped to "
              "Netlink interface\n(.|\n)*answers 0 0 0 0 counted 4 warned 1\n");
}

TEST_F(VerbsContextsScriptedTest, AFailedStartUpLeavesNoDeviceOpen) {
  const struct {
    const char* name;
    // The order of opens is 1 for the selection, 2 for ib0's context and 3 for the fallback.
    // Protection domains are allocated for contexts alone, so the fallback's is number 2. A 0
    // means that nothing fails.
    int fail_open_at;  // the selection's collection opens first
    int fail_pd_at;
    const char* error;
  } kCases[] = {
      {"the fallback device does not open", 3, 0, "Couldn't get context for device mlx5_0"},
      {"the fallback's protection domain is refused", 0, 2, "Could not allocate PD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedContextHost host({"mlx5_0"}, {{{IBV_LINK_LAYER_INFINIBAND, {"fe80::1"}}}});
    host.fail_open_at = c.fail_open_at;
    host.fail_pd_at = c.fail_pd_at;
    LogCapture log;
    VerbsContexts contexts;
    // The interface without addresses gets a context that maps nothing; then the fallback
    // context fails.
    EXPECT_FALSE(
        contexts.Initialize(Enabled(), host.Access({InfiniBandInterface("ib0", "fe80::1", {})})));
    // The context of ib0 had already been built when the fallback failed, so it has to be taken
    // back as well.
    EXPECT_EQ(contexts.count(), 0);
    EXPECT_EQ(log.Count(c.error), 1);
    const std::vector<std::string> warnings = Warnings(log);
    ASSERT_FALSE(warnings.empty());
    EXPECT_NE(warnings.back().find("Unable to create context. Disabling RDMA support."),
              std::string::npos);
    // All three opens succeed when the protection domain is refused. When the third open itself
    // fails, two are left: 3 - 1 = 2.
    EXPECT_EQ(host.opens, 3 - (c.fail_open_at != 0 ? 1 : 0));
    EXPECT_EQ(host.opens, host.closes);
    EXPECT_EQ(host.pds, host.pd_releases);
    EXPECT_EQ(host.lists_freed, 1);
  }
}

TEST_F(VerbsContextsScriptedTest, NoUsableGidFailsWithTheSelectionReport) {
  // The port is active, but its single GID consists of zeros, which the selection does not accept.
  ScriptedContextHost host({"mlx5_0"}, {{{IBV_LINK_LAYER_INFINIBAND, {"::"}}}});
  LogCapture log;
  VerbsContexts contexts;
  EXPECT_FALSE(contexts.Initialize(Enabled(), host.Access({})));
  const std::vector<std::string> warnings = Warnings(log);
  // The order matters: first the automatic mapping gives up, then no usable GID is found, and last
  // comes the report of the selection.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_NE(warnings[0].find("Unable to automatically map IP addresses to RDMA devices. "),
            std::string::npos);
  EXPECT_TRUE(EndsWith(warnings[1], "Did not find a usable GID. Disabling RDMA support"));
  EXPECT_NE(warnings[2].find("Failed to select a usable GID: "), std::string::npos);
  EXPECT_EQ(host.opens, host.closes);
}

TEST(VerbsContextsDisabledTest, DisabledRdmaLoadsNothingAndLogsNothing) {
  LogCapture log;
  VerbsContexts contexts;
  bool loaded = false;
  VerbsHostAccess access;
  // Returning an empty table is enough, since the test expects that this loader is not called at
  // all.
  access.load_verbs = [&loaded] {
    loaded = true;
    return std::unique_ptr<IbVerbs>();
  };
  EXPECT_FALSE(contexts.Initialize(RdmaConfig(false, "", -1, -1, {}), access));
  EXPECT_FALSE(loaded);
  EXPECT_TRUE(log.lines().empty());
}

// The system's verbs library in a process of its own.
struct StartUpProbe {
  std::vector<std::string> log_lines;
  // The -1 stays when the program prints no line for a field, so missing output cannot pass for a
  // count of 0.
  int result = -1;
  int mapped = -1;
  // Over the loopback provider.
  std::vector<std::string> contexts;
  int open = -1;
  int opened = -1;
  int closed = -1;
};

StartUpProbe RunStartUpProbe(const std::vector<std::string>& command) {
  const ExecOutput output = ExecAndGetOutput(command, std::chrono::seconds(60));
  StartUpProbe probe;
  // A failed run is reported but parsing goes on, so the log lines that were printed still reach
  // the caller's checks.
  EXPECT_EQ(output.status, 0) << output.stderr_text;
  std::istringstream lines(output.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    // Just the first space separates key and value: "log [ W text" gives the key "log" and the
    // value "[ W text". A line without a space is all key with an empty value, on which std::stoi
    // would throw for the numeric keys.
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "log") probe.log_lines.push_back(value);
    if (key == "result") probe.result = std::stoi(value);
    if (key == "mapped") probe.mapped = std::stoi(value);
    if (key == "context") probe.contexts.push_back(value);
    if (key == "open") probe.open = std::stoi(value);
    if (key == "opened") probe.opened = std::stoi(value);
    if (key == "closed") probe.closed = std::stoi(value);
  }
  return probe;
}

TEST(VerbsContextsProbeTest, DisabledRdmaMapsNoVerbsLibrary) {
  const StartUpProbe probe = RunStartUpProbe({KELVANE_VERBS_CONTEXTS_PROBE, "disabled"});
  EXPECT_EQ(probe.result, 0);
  EXPECT_TRUE(probe.log_lines.empty());
  // This needs a process of its own, because other tests in this binary may already have loaded
  // the library.
  EXPECT_EQ(probe.mapped, 0);
}

TEST(VerbsContextsProbeTest, DefaultOptionsStopAtTheMemlockLimit) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &limit), 0);
  // Compared with the option's default, because the probe is started without changing it.
  if (limit.rlim_cur >= kMemlockLimitCheckBytes.GetDefault()) {
    GTEST_SKIP() << "the memlock limit of this host is high enough for RDMA";
  }
  // The child inherits the limits of this process, so the values read above are the ones its
  // message must contain.
  const StartUpProbe probe = RunStartUpProbe({KELVANE_VERBS_CONTEXTS_PROBE, "enabled"});
  EXPECT_EQ(probe.result, 0);
  ASSERT_EQ(probe.log_lines.size(), 1u);
  const std::string& line = probe.log_lines[0];
  EXPECT_EQ(line.rfind("[ W ", 0), 0u) << line;
  EXPECT_TRUE(EndsWith(line,
                       "Locked memory limit too low for RDMA, disabling functionality. "
                       "We assume needing at least 8.00 GiB for lockable memory "
                       "(memlock). Current settings are " +
                           std::to_string(limit.rlim_cur) + ", maximum " +
                           std::to_string(limit.rlim_max) +
                           ". Use ulimit -l 10000000 to increase it."))
      << line;
}

TEST(VerbsContextsProbeTest, AnUnlimitedLimitReachesTheDeviceList) {
  // Raising the hard limit needs a privilege a container may lack.
  const ExecOutput raise =
      ExecAndGetOutput({"prlimit", "--memlock=unlimited", "true"}, std::chrono::seconds(60));
  if (raise.status != 0) GTEST_SKIP() << "cannot raise the memlock limit: " << raise.stderr_text;
  // prlimit raises the limit just for the program it starts; this process keeps its own.
  const StartUpProbe probe =
      RunStartUpProbe({"prlimit", "--memlock=unlimited", KELVANE_VERBS_CONTEXTS_PROBE, "enabled"});
  EXPECT_EQ(probe.result, 0);
  ASSERT_EQ(probe.log_lines.size(), 1u);
  // This host's library answers a null device list without devices.
  EXPECT_TRUE(EndsWith(probe.log_lines[0],
                       "Did not find a RoCE/Infiniband/Omnipath device. Disabling RDMA support."))
      << probe.log_lines[0];
}

// Runs `command` (the first word a program) and returns its standard output; fails the test
// when it fails.
std::string RunOrFail(const std::vector<std::string>& command) {
  const ExecOutput output = ExecAndGetOutput(command, std::chrono::seconds(60));
  // The failure text also reads command[1], so a command needs at least two words.
  EXPECT_EQ(output.status, 0) << command[0] << " " << command[1] << ": " << output.stderr_text;
  return output.stdout_text;
}

// In a mount namespace of its own (the GID type files on a tmpfs over /sys/class) and a network
// namespace of the test: interface va with one IPv4 and one IPv6 address and no link-local one,
// vb without addresses. The RoCE device holds each address twice, as RoCE v1 and v2; an
// InfiniBand device's port is down.
TEST(VerbsContextsProbeTest, LoopbackDevicesStartOneContextPerMappedAddressAndCloseThemAll) {
  // The first run starts this same test again in a child process and returns. Everything below
  // runs in the child, where the mount over /sys/class does not touch the host.
  if (!kelvane::testing::IsMountNamespaceChild()) {
    kelvane::testing::RunCurrentTestInMountNamespace();
    return;
  }
  ASSERT_EQ(mount("none", "/sys/class", "tmpfs", 0, nullptr), 0) << errno;
  for (int index = 0; index < 4; ++index) {
    const std::filesystem::path path =
        "/sys/class/infiniband/roce0/ports/1/gid_attrs/types/" + std::to_string(index);
    std::filesystem::create_directories(path.parent_path());
    // Odd GID indexes become RoCE v2 and even ones v1. The temporary stream is closed at the end
    // of the statement, so the file is complete before the probe reads it.
    std::ofstream(path) << (index % 2 == 1 ? "RoCE v2\n" : "IB/RoCE v1\n");
  }
  // The process id in the name keeps test runs going on at the same time from sharing a namespace.
  const std::string netns = "kv-loopback-" + std::to_string(getpid());
  RunOrFail({"ip", "netns", "add", netns});
  // The order counts: address generation is turned off before va comes up, or the kernel would add
  // a link-local address. With nodad the IPv6 address can be used at once, without waiting for
  // duplicate detection.
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"link", "set", "lo", "up"},
           {"link", "add", "va", "type", "veth", "peer", "name", "vb"},
           {"link", "set", "va", "addrgenmode", "none"},
           {"addr", "add", "192.0.2.1/24", "dev", "va"},
           {"addr", "add", "2001:db8:1::1/64", "dev", "va", "nodad"},
           {"link", "set", "va", "up"}}) {
    std::vector<std::string> command = {"ip", "-n", netns};
    command.insert(command.end(), step.begin(), step.end());
    RunOrFail(command);
  }
  const StartUpProbe probe = RunStartUpProbe(
      {"env", "LD_LIBRARY_PATH=" KELVANE_LOOPBACK_VERBS_DIR, "KELVANE_PROBE_NETNS=" + netns,
       "LOOPBACK_VERBS_DEVICES=ibdown,ib,down,7,fe80::7;roce0,eth,active,0,::ffff:192.0.2.1|"
       "::ffff:192.0.2.1|2001:db8:1::1|2001:db8:1::1",
       KELVANE_VERBS_CONTEXTS_PROBE, "enabled", "loopback"});
  // Removed before the results are checked, so that a check that ends the test early cannot leave
  // the namespace behind.
  RunOrFail({"ip", "netns", "del", netns});
  EXPECT_EQ(probe.result, 1);
  EXPECT_GE(probe.mapped, 1);  // the loader maps each library in several segments
  // Each address is listed twice, at indexes 0 and 1 for IPv4 and 2 and 3 for IPv6. The expected
  // contexts use 1 and 3, the RoCE v2 entries, and the device whose port is down adds none.
  const std::vector<std::string> expected = {
      "RoCE interface va, IP Address 192.0.2.1 / device roce0, port 1 GID index 1",
      "RoCE interface va, IP Address 2001:db8:1::1 / device roce0, port 1 GID index 3"};
  EXPECT_EQ(probe.contexts, expected);
  int reports = 0;
  for (const std::string& line : probe.log_lines) {
    reports += line.find("Using the following contexts for RDMA communication:") !=
                       std::string::npos
                   ? 1
                   : 0;
  }
  EXPECT_EQ(reports, 1);
  // Every device context the start-up opened, for the selection or a context, is closed.
  EXPECT_EQ(probe.open, 0);
  // Two contexts need at least one open each. The selection's own opens come on top, so there is
  // just a lower bound.
  EXPECT_GE(probe.opened, 2);
  EXPECT_EQ(probe.closed, probe.opened);
}

TEST(VerbsContextsProbeTest, LoopbackDevicesWithoutMappedAddressesGiveTheFallbackContext) {
  const StartUpProbe probe = RunStartUpProbe(
      {"env", "LD_LIBRARY_PATH=" KELVANE_LOOPBACK_VERBS_DIR,
       "LOOPBACK_VERBS_DEVICES=loop0,ib,active,9,fe80::9", KELVANE_VERBS_CONTEXTS_PROBE,
       "enabled", "loopback"});
  EXPECT_EQ(probe.result, 1);
  // ASSERT, because the next check reads element 0. One context means that no interface was paired
  // with the port's GID fe80::9, which leaves the fallback alone.
  ASSERT_EQ(probe.contexts.size(), 1u);
  EXPECT_EQ(probe.contexts[0],
            "Fallback Context not mapped to Netlink interface / device loop0, port 1 GID index 0");
  // The fallback's device must be closed like that of a mapped context, so nothing is left open
  // and both totals agree.
  EXPECT_EQ(probe.open, 0);
  EXPECT_EQ(probe.closed, probe.opened);
}

}  // namespace
}  // namespace kelvane::rdma::verbs_contexts_test
