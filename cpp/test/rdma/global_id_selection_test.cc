// Ranking of GID table slots, the automatic and forced choices with their error texts, the
// choice for a given GID value and the operator's report, all over ready snapshots.
#include "rdma/global_id_selection.h"

#include <arpa/inet.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/dynamic_library.h"
#include "rdma/ib_verbs.h"
#include "testing/log_capture.h"
#include "testing/mount_namespace_child.h"

namespace kelvane::rdma::global_id_selection_test {
namespace {

using kelvane::testing::LogCapture;
using Device = GlobalIdSelection::Device;
using Port = GlobalIdSelection::Port;
using GidEntry = GlobalIdSelection::GidEntry;

// Checks which table slot GlobalIdSelection picks, which error text it leaves and what its report
// prints. The snapshot tests build devices in memory, pass them to the constructor, run
// AutoSelectConfiguration or SelectConfigurationForGid, and read the outcome through ExpectChoice
// or ToString. The collection tests hand over the device list of a ScriptedHost instead; its
// Install has to run before the selection is built, because the constructor itself makes the verbs
// calls. Device and slot indexes count from 0 throughout, port numbers from 1.
constexpr uint32_t kIb = GlobalIdSelection::kLinkLayerInfiniBand;
constexpr uint32_t kEth = GlobalIdSelection::kLinkLayerEthernet;
constexpr uint32_t kUnspecified = GlobalIdSelection::kLinkLayerUnspecified;

// An IPv6 text ("::" for a null slot).
GlobalId Gid(const std::string& text) {
  GlobalId::Bytes bytes{};
  // EXPECT rather than ASSERT, since the ASSERT macros return without a value and so cannot be
  // used in a function that returns one.
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), bytes.data()), 1) << text;
  return GlobalId(bytes);
}

// The default for roce_v2 lets a table row write {"fe80::1"} for a slot that is not RoCE v2 and
// {"fe80::1", true} for one that is.
struct SlotSpec {
  std::string gid;
  bool roce_v2 = false;
};

// Slot order matters: the position in `slots` is the GID index that the tests expect back. The
// port number, the slot index and the back pointers are not filled in here, so expectations go by
// position alone, the second port of a device being port 2.
Port MakePort(bool active, uint32_t link_layer, const std::vector<SlotSpec>& slots,
              uint16_t lid = 0) {
  Port port;
  port.active = active;
  port.link_layer = link_layer;
  port.lid = lid;
  for (const auto& slot : slots) {
    GidEntry entry;
    entry.gid = Gid(slot.gid);
    entry.is_roce_v2 = slot.roce_v2;
    port.gids.push_back(entry);
  }
  return port;
}

// Takes the ports by value and moves them in, so that the case tables can nest braces without
// naming temporaries.
Device MakeDevice(const std::string& name, std::vector<Port> ports) {
  Device device;
  device.name = name;
  device.ports = std::move(ports);
  return device;
}

// Without arguments nothing is forced: no device name, no port, and -1 for the GID index. Each
// argument that is given pins one level of the choice and leaves the others to the ranking.
RdmaConfig Config(const std::string& device = "", int32_t port = RdmaConfig::PORT_UNSPECIFIED,
                  int32_t gid_index = -1) {
  return RdmaConfig(true, device, port, gid_index, FlowLabelConfig{});
}

// Mixes two ways of counting: {1, 1, 0} is the second device, its first port and that port's first
// slot.
struct Choice {
  int32_t device_index;
  int32_t port;
  int32_t gid_index;
};

// Success is asserted first, so a failed selection shows its error text and not three mismatched
// numbers. The ASSERT leaves only this helper; the calling test goes on with its next statement.
void ExpectChoice(GlobalIdSelection& selection, const Choice& expected) {
  ASSERT_TRUE(selection.success()) << selection.error();
  auto chosen = selection.chosen_confiuration();
  EXPECT_EQ(chosen.device_index, expected.device_index);
  EXPECT_EQ(chosen.port, expected.port);
  EXPECT_EQ(chosen.gid_index, expected.gid_index);
  // A selection over a ready snapshot has no verbs handles.
  EXPECT_EQ(chosen.device, nullptr);
}

// Each row isolates one rule. InfiniBand goes before Ethernet and Ethernet before an unspecified
// layer. On InfiniBand the first non-null slot wins without comparing values: {"::", "fe80::2",
// "fe80::1"} gives index 1 although fe80::1 is lower. On Ethernet, RoCE v2 is looked at first,
// then link-local is avoided, then the lower value wins. In the second row RoCE v2 leaves slots 1
// and 3, and slot 1 is link-local, so 3 is chosen.
TEST(GlobalIdSelectionTest, AutomaticRanking) {
  const struct {
    const char* name;
    std::vector<Device> devices;
    // Equal values are settled by place: within one Ethernet port the later slot replaces the
    // earlier one, so three copies give index 2, while a copy on another port replaces nothing.
    Choice expected;
  } kCases[] = {
      {"two active InfiniBand ports: first non-null slot of the first port",
       {MakeDevice("mlx5_0", {MakePort(true, kIb, {{"::"}, {"fe80::2"}, {"fe80::1"}}),
                              MakePort(true, kIb, {{"fe80::0"}, {"fe80::1"}})})},
       {0, 1, 1}},
      {"Ethernet: RoCE v2 first, then not link-local, later slot of an equal value",
       {MakeDevice("mlx5_0", {MakePort(true, kEth, {{"fe80::1", false},
                                                    {"fe80::1", true},
                                                    {"::ffff:10.0.0.1", false},
                                                    {"::ffff:10.0.0.1", true}})})},
       {0, 1, 3}},
      {"two RoCE v2 global values: the lower wins",
       {MakeDevice("mlx5_0", {MakePort(true, kEth, {{"2001:db8::9", true},
                                                    {"2001:db8::5", true}})})},
       {0, 1, 1}},
      {"IPv4-mapped beats IPv6 of the same type",
       {MakeDevice("mlx5_0", {MakePort(true, kEth, {{"2001:db8::1", true},
                                                    {"::ffff:192.168.1.1", true}})})},
       {0, 1, 1}},
      {"InfiniBand beats an earlier Ethernet port",
       {MakeDevice("eth", {MakePort(true, kEth, {{"::ffff:10.0.0.1", true}})}),
        MakeDevice("ib", {MakePort(true, kIb, {{"fe80::1"}})})},
       {1, 1, 0}},
      {"InfiniBand stays ahead of a later Ethernet port",
       {MakeDevice("ib", {MakePort(true, kIb, {{"fe80::1"}})}),
        MakeDevice("eth", {MakePort(true, kEth, {{"::ffff:10.0.0.1", true}})})},
       {0, 1, 0}},
      {"Ethernet beats an unspecified link layer",
       {MakeDevice("odd", {MakePort(true, kUnspecified, {{"fe80::1"}})}),
        MakeDevice("eth", {MakePort(true, kEth, {{"fe80::2"}})})},
       {1, 1, 0}},
      {"the same value in the next slot of one port: the later slot wins",
       {MakeDevice("mlx5_0", {MakePort(true, kEth, {{"2001:db8::1", true},
                                                    {"2001:db8::1", true},
                                                    {"2001:db8::1", true}})})},
       {0, 1, 2}},
      {"the same value on another port: the first stays",
       {MakeDevice("mlx5_0", {MakePort(true, kEth, {{"2001:db8::1", true}}),
                              MakePort(true, kEth, {{"2001:db8::1", true}})})},
       {0, 1, 0}},
      {"an inactive port is never chosen",
       {MakeDevice("mlx5_0", {MakePort(false, kIb, {{"fe80::1"}}),
                              MakePort(true, kEth, {{"fe80::2"}})})},
       {0, 2, 0}},
  };
  for (const auto& test_case : kCases) {
    // A mismatch is reported from a line inside ExpectChoice, which all rows share, so the trace
    // is what tells which row failed.
    SCOPED_TRACE(test_case.name);
    GlobalIdSelection selection(test_case.devices, Config());
    selection.AutoSelectConfiguration();
    ExpectChoice(selection, test_case.expected);
  }
}

// Device mlx5_0: port 1 active Ethernet with four slots (slot 2 null), port 2 inactive.
// Device mlx5_1: only an inactive port. Device mlx5_2: one port with only null slots.
std::vector<Device> ForcedSnapshot() {
  // Slot 1 is the only RoCE v2 entry and therefore the automatic choice, {0, 1, 1}. Port 1 of
  // mlx5_2 is InfiniBand and would outrank it, but holds no usable GID. The other two devices thus
  // serve only the error rows and leave the automatic choice alone.
  return {MakeDevice("mlx5_0", {MakePort(true, kEth, {{"fe80::1"},
                                                      {"::ffff:10.0.0.1", true},
                                                      {"::"},
                                                      {"2001:db8::1"}}),
                                MakePort(false, kEth, {{"fe80::2"}})}),
          MakeDevice("mlx5_1", {MakePort(false, kIb, {{"fe80::3"}})}),
          MakeDevice("mlx5_2", {MakePort(true, kIb, {{"::"}})})};
}

// Forced values narrow the search level by level, and whatever is left open is ranked within them.
// With mlx5_0 and index 3 the port is still found by ranking, giving {0, 1, 3}. The error rows
// stop at the first level that cannot be met: device, then port, then index. Index 4 is the
// boundary for a table of 4, whose last valid index is 3, just as port 3 is for a device with 2
// ports.
TEST(GlobalIdSelectionTest, ForcedChoices) {
  const struct {
    std::string device;
    int32_t port;
    int32_t gid_index;
    std::string error;  // empty: success with `expected`
    // Left as {} in the rows with an error, where nothing reads it.
    Choice expected;
  } kCases[] = {
      {"", -1, -1, "", {0, 1, 1}},
      {"mlx5_0", -1, 3, "", {0, 1, 3}},
      {"mlx5_0", 1, 2, "", {0, 1, 2}},  // a forced index may name a null slot
      {"", 1, -1, "", {0, 1, 1}},       // the port of the overall best entry's device
      {"nope", -1, -1, "Device nope specified in config was not found.", {}},
      {"mlx5_1", -1, -1, "There is no active port on the device mlx5_1 specified in config.", {}},
      {"mlx5_2", -1, -1,
       "There is no non-null GID on an active port of the device mlx5_2 specified in config.", {}},
      {"mlx5_0", 3, -1, "Port 3 was specified in config, but device mlx5_0 has only 2 ports.", {}},
      {"mlx5_0", 2, -1, "Device + mlx5_0 port 2 specified in config is not active.", {}},
      {"mlx5_0", 1, 5,
       "GID index 5 was specified in config, but device mlx5_0 port 1 has only 4 GIDs.", {}},
      {"mlx5_0", 1, 4,
       "GID index 4 was specified in config, but device mlx5_0 port 1 has only 4 GIDs.", {}},
  };
  for (const auto& test_case : kCases) {
    // The rows carry no name, so the three forced values identify the failing one.
    SCOPED_TRACE(test_case.device + " " + std::to_string(test_case.port) + " " +
                 std::to_string(test_case.gid_index));
    GlobalIdSelection selection(ForcedSnapshot(),
                                Config(test_case.device, test_case.port, test_case.gid_index));
    selection.AutoSelectConfiguration();
    if (test_case.error.empty()) {
      ExpectChoice(selection, test_case.expected);
      // A successful choice must leave the error text empty as well, since callers can read it
      // independently of success().
      EXPECT_EQ(selection.error(), "");
    } else {
      EXPECT_FALSE(selection.success());
      // The whole text is compared, because it is how an operator learns which setting could not
      // be met.
      EXPECT_EQ(selection.error(), test_case.error);
    }
  }
}

// The rows fail one step later each time: no device at all, then a device without an active port,
// then an active port with nothing but null slots. Nothing is forced, so the texts speak of the
// host and name no device.
TEST(GlobalIdSelectionTest, HostWideFailures) {
  const struct {
    std::vector<Device> devices;
    std::string error;
  } kCases[] = {
      {{}, "No ibverbs device found."},
      {{MakeDevice("a", {MakePort(false, kIb, {{"fe80::1"}})})},
       "There is no active port on any ibverbs device."},
      {{MakeDevice("a", {MakePort(true, kIb, {{"::"}, {"::"}})})},
       "There is no non-null GID on an active port."},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.error);
    GlobalIdSelection selection(test_case.devices, Config());
    selection.AutoSelectConfiguration();
    EXPECT_FALSE(selection.success());
    EXPECT_EQ(selection.error(), test_case.error);
  }
}

// Runs two selections on one object. The first fails because no device is called "missing"; the
// second must clear both the failure flag and the text. It also shows that a choice by GID value
// does not apply the configured device name, as device a is found although the config names
// another.
TEST(GlobalIdSelectionTest, ANewSelectionForgetsThePreviousOutcome) {
  GlobalIdSelection selection({MakeDevice("a", {MakePort(true, kIb, {{"fe80::1"}})})},
                              Config("missing"));
  selection.AutoSelectConfiguration();
  // Without a failure to begin with, the checks below would say nothing about resetting.
  ASSERT_FALSE(selection.success());
  selection.SelectConfigurationForGid(Gid("fe80::1"), kIb);
  ExpectChoice(selection, {0, 1, 0});
  EXPECT_EQ(selection.error(), "");
}

// Looks a GID up by value on one link layer. Matches on inactive ports or on the other layer are
// passed over with a warning. A duplicate on a second InfiniBand device keeps the first match and
// warns too. On Ethernet one value may fill several slots, so RoCE v2 or the later slot of the
// same port decides without any warning.
TEST(GlobalIdSelectionTest, ChoiceForAGivenValue) {
  // Warnings print the expanded form, hence fe80:0000:0000:0000:0000:0000:0000:0007 in the
  // expected texts.
  const std::string wanted = "fe80::7";
  const struct {
    const char* name;
    std::vector<Device> devices;
    uint32_t link_layer;
    bool found;
    Choice expected;
    // Fragments to look for in the log, not whole lines; each must turn up exactly once.
    std::vector<std::string> warnings;
  } kCases[] = {
      {"the active port over an inactive one",
       {MakeDevice("a", {MakePort(false, kIb, {{wanted}}), MakePort(true, kIb, {{wanted}})})},
       kIb, true, {0, 2, 0},
       {"GID fe80:0000:0000:0000:0000:0000:0000:0007 exists on inactive port 1 on device a"}},
      {"the first of two devices",
       {MakeDevice("a", {MakePort(true, kIb, {{"fe80::1"}, {wanted}})}),
        MakeDevice("b", {MakePort(true, kIb, {{wanted}})})},
       kIb, true, {0, 1, 1},
       {"Identical GID fe80:0000:0000:0000:0000:0000:0000:0007 found both at a port 1 gid_index "
        "1 and b port 1 gid_index 0"}},
      {"another link layer is skipped",
       {MakeDevice("a", {MakePort(true, kEth, {{wanted}}), MakePort(true, kIb, {{wanted}})})},
       kIb, true, {0, 2, 0},
       {"exists on port 1 on device a, which is Ethernet, while looking for Infiniband"}},
      {"RoCE v2 wins on Ethernet without a warning",
       {MakeDevice("a", {MakePort(true, kEth, {{wanted, true}})}),
        MakeDevice("b", {MakePort(true, kEth, {{wanted, false}, {"fe80::1"}})})},
       kEth, true, {0, 1, 0}, {}},
      {"the next slot of one Ethernet port wins",
       {MakeDevice("a", {MakePort(true, kEth, {{wanted}, {wanted}})})},
       kEth, true, {0, 1, 1}, {}},
      {"absent", {MakeDevice("a", {MakePort(true, kIb, {{"fe80::1"}})})}, kIb, false, {}, {}},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    // Created anew for each row and ahead of the selection, so that the counts belong to this
    // row's lookup alone.
    LogCapture log;
    GlobalIdSelection selection(test_case.devices, Config());
    selection.SelectConfigurationForGid(Gid(wanted), test_case.link_layer);
    if (test_case.found) {
      ExpectChoice(selection, test_case.expected);
    } else {
      EXPECT_FALSE(selection.success());
      // A value that is not there is no configuration error: success() is false, but no text is
      // set.
      EXPECT_EQ(selection.error(), "");
    }
    for (const auto& warning : test_case.warnings) EXPECT_EQ(log.Count(warning), 1) << warning;
    if (test_case.warnings.empty()) {
      // Searches for a short fragment that both the inactive-port and the duplicate warning
      // contain, so either of them would be noticed here.
      EXPECT_EQ(log.Count("GID "), 0);
    }
  }
}

TEST(GlobalIdSelectionReportTest, HostWithoutDevices) {
  // The vector type is spelled out because the constructor also accepts a verbs device list, and a
  // bare {} could initialize either parameter.
  GlobalIdSelection selection(std::vector<Device>{}, Config());
  selection.AutoSelectConfiguration();
  EXPECT_EQ(selection.ToString(),
            "Failed to select a usable GID: No ibverbs device found.\n\n"
            "Considered devices, ports and GIDs:\n\n");
}

// The null slot sits between the two usable ones, so a report that renumbered the slots after
// skipping it would print index 1 where 2 is right.
std::vector<Device> OnePortTwoGids() {
  return {MakeDevice("mlx4_0", {MakePort(true, kIb, {{"fe80::1"}, {"::"}, {"fe80::2"}}, 7)})};
}

TEST(GlobalIdSelectionReportTest, OnePortTwoGids) {
  GlobalIdSelection selection(OnePortTwoGids(), Config());
  selection.AutoSelectConfiguration();
  // Compared as a whole to pin spacing and order too. Slot 1 is null and not listed. Slot 0 is
  // already chosen and gets no settings block, while slot 2 needs only rdma.gid_index=2, since its
  // device and port are the default ones.
  EXPECT_EQ(selection.ToString(),
            "Selected device mlx4_0 port 1 GID index 0 value "
            "fe80:0000:0000:0000:0000:0000:0000:0001\n\n"
            "Considered devices, ports and GIDs:\n\n"
            " * [Chosen][Default]Device mlx4_0\n\n"
            "    * [Chosen][Default]Port 1\n"
            "      active, LID: 7, link layer: Infiniband\n\n"
            "       - [Chosen][Default]GID index 0\n"
            "         fe80:0000:0000:0000:0000:0000:0000:0001\n"
            "         InfiniBand\n\n"
            "       - GID index 2\n"
            "         fe80:0000:0000:0000:0000:0000:0000:0002\n"
            "         InfiniBand\n"
            "         use the following settings in config file to choose this GID:\n"
            "           rdma.gid_index=2\n\n");
}

// Separates the two kinds of mark. [Default] stays on what the ranking would pick, which is slot
// 0, while [Chosen] and [From Config] follow the forced slot 2. The device and the port are both
// at once and carry all three marks.
TEST(GlobalIdSelectionReportTest, ForcedValuesAreMarkedFromConfig) {
  GlobalIdSelection selection(OnePortTwoGids(), Config("mlx4_0", 1, 2));
  selection.AutoSelectConfiguration();
  const std::string report = selection.ToString();
  EXPECT_NE(report.find(" * [Chosen][From Config][Default]Device mlx4_0\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("    * [Chosen][From Config][Default]Port 1\n"), std::string::npos);
  EXPECT_NE(report.find("       - [Default]GID index 0\n"), std::string::npos);
  // The pattern ends with the empty line directly after the type, which proves that the chosen
  // entry has no settings block.
  EXPECT_NE(report.find("       - [Chosen][From Config]GID index 2\n"
                        "         fe80:0000:0000:0000:0000:0000:0000:0002\n"
                        "         InfiniBand\n\n"),
            std::string::npos);
}

// Covers a device that loses to another one, with its own defaults per device and per port, and
// then the report of a failed selection over the same tables.
TEST(GlobalIdSelectionReportTest, OtherDevicesPortsAndFailures) {
  // The InfiniBand port of mlx5_0 takes the overall choice, which leaves every entry of mlx5_1
  // unchosen and so with a settings block.
  std::vector<Device> devices = {
      MakeDevice("mlx5_0", {MakePort(true, kIb, {{"fe80::1"}})}),
      MakeDevice("mlx5_1",
                 {MakePort(false, kEth, {{"fe80::9"}}, 3),
                  MakePort(true, kEth, {{"fe80::5", true}, {"::ffff:10.1.2.3", true}}),
                  MakePort(true, kEth, {{"2001:db8::1"}})})};
  GlobalIdSelection selection(devices, Config());
  selection.AutoSelectConfiguration();
  const std::string report = selection.ToString();
  const std::string expected_second_device =
      " * Device mlx5_1\n\n"
      "    * Port 1\n"
      "      not active, LID: 3, link layer: Ethernet\n\n"
      "    * [Default for device mlx5_1]Port 2\n"
      "      active, LID: 0, link layer: Ethernet\n\n"
      "       - GID index 0\n"
      "         fe80:0000:0000:0000:0000:0000:0000:0005\n"
      "         RoCEv2, Link-Local\n"
      "         use the following settings in config file to choose this GID:\n"
      "           rdma.device=mlx5_1\n"
      "           rdma.gid_index=0\n\n"
      "       - [Default for port 2]GID index 1\n"
      "         0000:0000:0000:0000:0000:ffff:0a01:0203(10.1.2.3)\n"
      "         RoCEv2, IPv4\n"
      "         use the following settings in config file to choose this GID:\n"
      "           rdma.device=mlx5_1\n\n"
      "    * Port 3\n"
      "      active, LID: 0, link layer: Ethernet\n\n"
      "       - [Default for port 3]GID index 0\n"
      "         2001:0db8:0000:0000:0000:0000:0000:0001\n"
      "         IPv6\n"
      "         use the following settings in config file to choose this GID:\n"
      "           rdma.device=mlx5_1\n"
      "           rdma.port=3\n\n";
  // Guards the subtraction below: a report shorter than the expected tail would wrap the unsigned
  // difference and make substr throw.
  ASSERT_GE(report.size(), expected_second_device.size());
  EXPECT_EQ(report.substr(report.size() - expected_second_device.size()), expected_second_device)
      << report;

  // A failed selection chooses no entry, so every listed one gets a settings block.
  GlobalIdSelection failed(devices, Config("", 2));
  // Fails because port 2 is looked for on the device of the overall best entry, mlx5_0, which has
  // a single port.
  failed.AutoSelectConfiguration();
  ASSERT_FALSE(failed.success());
  const std::string failed_report = failed.ToString();
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(failed_report.rfind("Failed to select a usable GID: ", 0), 0u) << failed_report;
  size_t blocks = 0;
  for (size_t at = failed_report.find("use the following settings"); at != std::string::npos;
       at = failed_report.find("use the following settings", at + 1)) {
    ++blocks;
  }
  // One entry on mlx5_0, two on port 2 of mlx5_1 and one on its port 3 make 4; the GID on the
  // inactive port is not listed.
  EXPECT_EQ(blocks, 4u) << failed_report;
}

// A host scripted for the verbs calls of the collection.
struct ScriptedPort {
  // Returned after the attributes have been filled in, so a nonzero code comes together with
  // plausible data that the caller has to ignore.
  int query_rc = 0;
  ibv_port_state state = IBV_PORT_ACTIVE;
  uint8_t link_layer = IBV_LINK_LAYER_INFINIBAND;
  uint16_t lid = 0;
  std::vector<std::string> gids;
  // Queried indexes start at 0, so -1 matches none of them and every GID can be read.
  int failing_gid_index = -1;
};

// The tests fill this by position, as in {"e", true, 0, EBUSY, ...}. The two return codes have the
// same type, so swapping them would still compile and silently change what a script means.
struct ScriptedDevice {
  std::string name;
  bool opens = true;
  int query_rc = 0;
  int close_rc = 0;
  std::vector<ScriptedPort> ports;
};

// Stands in for the verbs library. Element i of devices_, handles_ and contexts_ belongs to the
// same device, and the calls recover i by pointer arithmetic. list_ and the contexts hold
// addresses of elements, so none of these vectors may grow after the constructor, and a copied
// host would still point into the original.
class ScriptedHost {
 public:
  // The lambdas in Install capture nothing and find their host through this pointer. It is
  // returned by reference so that Install and the destructor can assign it. One pointer means one
  // installed host at a time.
  static ScriptedHost*& Current() {
    static ScriptedHost* current = nullptr;
    return current;
  }

  explicit ScriptedHost(std::vector<ScriptedDevice> devices) : devices_(std::move(devices)) {
    // Both vectors get their full size before any address is taken; growing them inside the loop
    // would leave dangling pointers in list_.
    handles_.resize(devices_.size());
    contexts_.resize(devices_.size());
    for (size_t i = 0; i < devices_.size(); ++i) {
      // strncpy adds no terminator when it fills the whole count. Copying one byte less than the
      // array leaves the last byte at the zero that resize put there.
      std::strncpy(handles_[i].name, devices_[i].name.c_str(), sizeof(handles_[i].name) - 1);
      contexts_[i].device = &handles_[i];
      list_.push_back(&handles_[i]);
    }
    // A verbs device list ends with a null pointer, which is how its reader finds the end without
    // a count.
    list_.push_back(nullptr);
  }

  // Installs a verbs table that calls this host (the loaded stand-in library only provides
  // the table's other members) and uninstalls it at the end.
  void Install() {
    auto table = std::make_unique<IbVerbs>(
        std::make_unique<DynamicLibrary>(KELVANE_FAKE_IBVERBS_DIR "/full/libibverbs.so.1"));
    table->ibv_open_device = [](ibv_device* device) { return Current()->Open(device); };
    table->ibv_close_device = [](ibv_context* context) { return Current()->Close(context); };
    table->ibv_query_device = [](ibv_context* context, ibv_device_attr* attr) {
      return Current()->QueryDevice(context, attr);
    };
    table->ibv_query_port = [](ibv_context* context, uint8_t number, ibv_port_attr* attr) {
      return Current()->QueryPort(context, number, attr);
    };
    table->ibv_query_gid = [](ibv_context* context, uint8_t number, int index, ibv_gid* gid) {
      return Current()->QueryGid(context, number, index, gid);
    };
    // Set before the table is handed over, so that no call made through the table can meet a null
    // host.
    Current() = this;
    IbVerbs::Set(std::move(table));
  }
  ~ScriptedHost() {
    // Undoes Install in reverse: the table goes first, and only then the pointer its lambdas use.
    // In the tests the host is declared before the selections, so it outlives them.
    IbVerbs::Set(nullptr);
    Current() = nullptr;
  }

  ibv_device** list() { return list_.data(); }
  int open_count() const { return open_count_; }
  int close_count() const { return close_count_; }

 private:
  // Valid only for pointers that Open handed out, since the difference is taken from the start of
  // contexts_.
  size_t IndexOf(ibv_context* context) const {
    return static_cast<size_t>(context - contexts_.data());
  }
  // A device scripted not to open returns null and is not counted, so open_count() is the number
  // of contexts that have to be closed again.
  ibv_context* Open(ibv_device* device) {
    const size_t index = static_cast<size_t>(device - handles_.data());
    if (!devices_[index].opens) return nullptr;
    ++open_count_;
    return &contexts_[index];
  }
  // Counts the attempt even if the scripted code reports a failure, which lets a test compare
  // opens with closes when a close goes wrong.
  int Close(ibv_context* context) {
    ++close_count_;
    return devices_[IndexOf(context)].close_rc;
  }
  int QueryDevice(ibv_context* context, ibv_device_attr* attr) {
    const ScriptedDevice& device = devices_[IndexOf(context)];
    attr->phys_port_cnt = static_cast<uint8_t>(device.ports.size());
    return device.query_rc;
  }
  // Port numbers start at 1. Number 0 would wrap to a huge unsigned index and make at() throw,
  // just like a number past the last port.
  int QueryPort(ibv_context* context, uint8_t number, ibv_port_attr* attr) {
    const ScriptedPort& port = devices_[IndexOf(context)].ports.at(number - 1u);
    attr->state = port.state;
    attr->link_layer = port.link_layer;
    attr->lid = port.lid;
    attr->gid_tbl_len = static_cast<int>(port.gids.size());
    return port.query_rc;
  }
  int QueryGid(ibv_context* context, uint8_t number, int index, ibv_gid* gid) {
    const ScriptedPort& port = devices_[IndexOf(context)].ports.at(number - 1u);
    // The failure is a positive errno value given as the return code, and gid is left untouched.
    if (index == port.failing_gid_index) return EIO;
    // The temporary GlobalId lives until the end of the full expression, so its bytes are still
    // there while memcpy reads them.
    std::memcpy(gid->raw, Gid(port.gids.at(static_cast<size_t>(index))).bytes().data(),
                GlobalId::kSize);
    return 0;
  }

  std::vector<ScriptedDevice> devices_;
  std::vector<ibv_device> handles_;
  std::vector<ibv_context> contexts_;
  std::vector<ibv_device*> list_;
  int open_count_ = 0;
  int close_count_ = 0;
};

// Each device fails at a different step. On a the first port query fails, b does not open, c fails
// its device query, d cannot read slot 1 of its first port, and e fails on close. The failure must
// cost only the part it touches and must not stop the devices after it.
TEST(GlobalIdSelectionCollectionTest, SnapshotThroughVerbsSkipsWhatFails) {
  ScriptedHost host({
      {"a", true, 0, 0,
       {{EIO, IBV_PORT_ACTIVE, IBV_LINK_LAYER_INFINIBAND, 1, {"fe80::1"}, -1},
        {0, IBV_PORT_ACTIVE, IBV_LINK_LAYER_INFINIBAND, 9, {"::", "fe80::2", "fe80::3"}, -1}}},
      {"b", false, 0, 0, {{}}},
      {"c", true, EINVAL, 0, {{}}},
      {"d", true, 0, 0,
       {{0, IBV_PORT_ACTIVE, IBV_LINK_LAYER_INFINIBAND, 0, {"fe80::4", "fe80::5"}, 1},
        {0, IBV_PORT_DOWN, IBV_LINK_LAYER_ETHERNET, 0, {"fe80::6"}, -1}}},
      {"e", true, 0, EBUSY, {{0, IBV_PORT_ACTIVE, IBV_LINK_LAYER_INFINIBAND, 0, {"fe80::7"}, -1}}},
  });
  host.Install();
  LogCapture log;
  // The queries happen in this constructor, so the verbs table and the log capture both have to be
  // in place by now.
  GlobalIdSelection selection(host.list(), Config());

  const auto& devices = selection.devices();
  // Devices that failed keep their place, so a device index still matches the position in the
  // host's list.
  ASSERT_EQ(devices.size(), 5u);
  EXPECT_EQ(host.open_count(), 4);
  // b never opened, which leaves four contexts. The one of c is closed as well, although its query
  // failed.
  EXPECT_EQ(host.close_count(), 4);

  const Device& a = devices[0];
  EXPECT_EQ(a.name, "a");
  // The count comes from the device attributes and includes port 1, which is absent from `ports`.
  // Hence the port number has to be read from port_id and not from the position.
  EXPECT_EQ(a.port_count, 2);
  ASSERT_EQ(a.ports.size(), 1u);
  const Port& a2 = a.ports[0];
  EXPECT_EQ(a2.port_id, 2u);
  // Back pointers must refer to the elements the selection really holds; a pointer to a Device
  // that was copied or moved afterwards would fail here.
  EXPECT_EQ(a2.device, &a);
  EXPECT_TRUE(a2.active);
  EXPECT_EQ(a2.link_layer, kIb);
  EXPECT_EQ(a2.lid, 9);
  EXPECT_EQ(a2.gid_table_length, 3);
  ASSERT_EQ(a2.gids.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(a2.gids[i].gid_index, i);
    EXPECT_EQ(a2.gids[i].port, &a2);
    EXPECT_FALSE(a2.gids[i].is_roce_v2);
  }
  EXPECT_EQ(a2.gids[2].gid, Gid("fe80::3"));
  EXPECT_EQ(log.Count("Could not query port 1: "), 1);
  EXPECT_EQ(log.Count(", trying next"), 1);

  EXPECT_EQ(log.Count("Couldn't get context for b"), 1);
  // These are b, c and e. Device e was read completely, but its failed close discards the ports
  // all the same. For c the script did report one port along with the error, and it must not be
  // taken over.
  for (size_t skipped : {1, 2, 4}) {
    EXPECT_TRUE(devices[skipped].ports.empty()) << devices[skipped].name;
    EXPECT_EQ(devices[skipped].port_count, 0) << devices[skipped].name;
  }
  // Device d loses the port whose GID could not be read and keeps the other.
  ASSERT_EQ(devices[3].ports.size(), 1u);
  EXPECT_EQ(devices[3].ports[0].port_id, 2u);
  EXPECT_FALSE(devices[3].ports[0].active);

  selection.AutoSelectConfiguration();
  ASSERT_TRUE(selection.success()) << selection.error();
  auto chosen = selection.chosen_confiuration();
  // Unlike a choice from a snapshot, this one carries the verbs handle from the host's list.
  EXPECT_EQ(chosen.device, host.list()[0]);
  EXPECT_EQ(chosen.device_index, 0);
  // The port is element 0 of `ports` but number 2, and it is the number that is returned. Slot 0
  // is null, so slot 1 follows.
  EXPECT_EQ(chosen.port, 2);
  EXPECT_EQ(chosen.gid_index, 1);

  // Port 1 lies within the device's count of 2 but could not be read, which gives a text of its
  // own, different from that for a port number beyond the count.
  GlobalIdSelection forced(host.list(), Config("a", 1));
  forced.AutoSelectConfiguration();
  EXPECT_EQ(forced.error(), "Device + a port 1 specified in config was not queried.");
}

// The kernel's GID type files, read for Ethernet ports only.
TEST(GlobalIdSelectionCollectionTest, RoceV2FromTheGidTypeFiles) {
  // The parent only starts this same test again in a child and returns. The child takes the other
  // path and can mount over /sys/class without changing it for the host.
  if (!kelvane::testing::IsMountNamespaceChild()) {
    kelvane::testing::RunCurrentTestInMountNamespace();
    return;
  }
  ASSERT_EQ(mount("none", "/sys/class", "tmpfs", 0, nullptr), 0) << errno;
  // Slot 0 names the older type, slot 1 matches exactly, slot 2 has no file and slot 3 has a
  // trailing space. The file of ib0 does say RoCE v2, to show that it has no effect on an
  // InfiniBand port.
  const struct {
    const char* path;
    const char* content;
  } kFiles[] = {
      {"eth0/ports/1/gid_attrs/types/0", "IB/RoCE v1\n"},
      {"eth0/ports/1/gid_attrs/types/1", "RoCE v2\n"},
      {"eth0/ports/1/gid_attrs/types/3", "RoCE v2 \n"},
      {"ib0/ports/1/gid_attrs/types/0", "RoCE v2\n"},
  };
  for (const auto& file : kFiles) {
    const std::filesystem::path path = std::string("/sys/class/infiniband/") + file.path;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the content is on file before
    // the selection reads it.
    std::ofstream(path) << file.content;
  }
  ScriptedHost host({
      {"eth0", true, 0, 0,
       {{0, IBV_PORT_ACTIVE, IBV_LINK_LAYER_ETHERNET, 0,
         {"fe80::1", "fe80::1", "::ffff:10.0.0.1", "::ffff:10.0.0.1"}, -1}}},
      {"ib0", true, 0, 0, {{0, IBV_PORT_ACTIVE, IBV_LINK_LAYER_INFINIBAND, 0, {"fe80::9"}, -1}}},
  });
  host.Install();
  GlobalIdSelection selection(host.list(), Config());
  const auto& eth = selection.devices()[0].ports.at(0).gids;
  ASSERT_EQ(eth.size(), 4u);
  // Only "RoCE v2" exactly; slot 2 has no file.
  const bool kExpected[] = {false, true, false, false};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(eth[i].is_roce_v2, kExpected[i]) << i;
  EXPECT_FALSE(selection.devices()[1].ports.at(0).gids.at(0).is_roce_v2);

  selection.SelectConfigurationForGid(Gid("fe80::1"), kEth);
  ASSERT_TRUE(selection.success());
  // Slots 0 and 1 both hold fe80::1; the second is the RoCE v2 one and is chosen.
  EXPECT_EQ(selection.chosen_confiuration().gid_index, 1);
}

}  // namespace
}  // namespace kelvane::rdma::global_id_selection_test
