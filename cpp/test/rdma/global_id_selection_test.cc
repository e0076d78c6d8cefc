// Ranking of GID table slots, the automatic and forced choices with their error texts, the
// choice for a given GID value and the operator's report, all over ready snapshots.
#include "rdma/global_id_selection.h"

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace kelvane::rdma::global_id_selection_test {
namespace {

using kelvane::testing::LogCapture;
using Device = GlobalIdSelection::Device;
using Port = GlobalIdSelection::Port;
using GidEntry = GlobalIdSelection::GidEntry;

constexpr uint32_t kIb = GlobalIdSelection::kLinkLayerInfiniBand;
constexpr uint32_t kEth = GlobalIdSelection::kLinkLayerEthernet;
constexpr uint32_t kUnspecified = GlobalIdSelection::kLinkLayerUnspecified;

// An IPv6 text ("::" for a null slot).
GlobalId Gid(const std::string& text) {
  GlobalId::Bytes bytes{};
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), bytes.data()), 1) << text;
  return GlobalId(bytes);
}

struct SlotSpec {
  std::string gid;
  bool roce_v2 = false;
};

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

Device MakeDevice(const std::string& name, std::vector<Port> ports) {
  Device device;
  device.name = name;
  device.ports = std::move(ports);
  return device;
}

RdmaConfig Config(const std::string& device = "", int32_t port = RdmaConfig::PORT_UNSPECIFIED,
                  int32_t gid_index = -1) {
  return RdmaConfig(true, device, port, gid_index, FlowLabelConfig{});
}

struct Choice {
  int32_t device_index;
  int32_t port;
  int32_t gid_index;
};

void ExpectChoice(GlobalIdSelection& selection, const Choice& expected) {
  ASSERT_TRUE(selection.success()) << selection.error();
  auto chosen = selection.chosen_confiuration();
  EXPECT_EQ(chosen.device_index, expected.device_index);
  EXPECT_EQ(chosen.port, expected.port);
  EXPECT_EQ(chosen.gid_index, expected.gid_index);
  // A selection over a ready snapshot has no verbs handles.
  EXPECT_EQ(chosen.device, nullptr);
}

TEST(GlobalIdSelectionTest, AutomaticRanking) {
  const struct {
    const char* name;
    std::vector<Device> devices;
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
      {"an inactive port is never chosen",
       {MakeDevice("mlx5_0", {MakePort(false, kIb, {{"fe80::1"}}),
                              MakePort(true, kEth, {{"fe80::2"}})})},
       {0, 2, 0}},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    GlobalIdSelection selection(test_case.devices, Config());
    selection.AutoSelectConfiguration();
    ExpectChoice(selection, test_case.expected);
  }
}

// Device mlx5_0: port 1 active Ethernet with four slots (slot 2 null), port 2 inactive.
// Device mlx5_1: only an inactive port. Device mlx5_2: one port with only null slots.
std::vector<Device> ForcedSnapshot() {
  return {MakeDevice("mlx5_0", {MakePort(true, kEth, {{"fe80::1"},
                                                      {"::ffff:10.0.0.1", true},
                                                      {"::"},
                                                      {"2001:db8::1"}}),
                                MakePort(false, kEth, {{"fe80::2"}})}),
          MakeDevice("mlx5_1", {MakePort(false, kIb, {{"fe80::3"}})}),
          MakeDevice("mlx5_2", {MakePort(true, kIb, {{"::"}})})};
}

TEST(GlobalIdSelectionTest, ForcedChoices) {
  const struct {
    std::string device;
    int32_t port;
    int32_t gid_index;
    std::string error;  // empty: success with `expected`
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
    SCOPED_TRACE(test_case.device + " " + std::to_string(test_case.port) + " " +
                 std::to_string(test_case.gid_index));
    GlobalIdSelection selection(ForcedSnapshot(),
                                Config(test_case.device, test_case.port, test_case.gid_index));
    selection.AutoSelectConfiguration();
    if (test_case.error.empty()) {
      ExpectChoice(selection, test_case.expected);
      EXPECT_EQ(selection.error(), "");
    } else {
      EXPECT_FALSE(selection.success());
      EXPECT_EQ(selection.error(), test_case.error);
    }
  }
}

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

TEST(GlobalIdSelectionTest, ANewSelectionForgetsThePreviousOutcome) {
  GlobalIdSelection selection({MakeDevice("a", {MakePort(true, kIb, {{"fe80::1"}})})},
                              Config("missing"));
  selection.AutoSelectConfiguration();
  ASSERT_FALSE(selection.success());
  selection.SelectConfigurationForGid(Gid("fe80::1"), kIb);
  ExpectChoice(selection, {0, 1, 0});
  EXPECT_EQ(selection.error(), "");
}

TEST(GlobalIdSelectionTest, ChoiceForAGivenValue) {
  const std::string wanted = "fe80::7";
  const struct {
    const char* name;
    std::vector<Device> devices;
    uint32_t link_layer;
    bool found;
    Choice expected;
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
    LogCapture log;
    GlobalIdSelection selection(test_case.devices, Config());
    selection.SelectConfigurationForGid(Gid(wanted), test_case.link_layer);
    if (test_case.found) {
      ExpectChoice(selection, test_case.expected);
    } else {
      EXPECT_FALSE(selection.success());
      EXPECT_EQ(selection.error(), "");
    }
    for (const auto& warning : test_case.warnings) EXPECT_EQ(log.Count(warning), 1) << warning;
    if (test_case.warnings.empty()) EXPECT_EQ(log.Count("GID "), 0);
  }
}

TEST(GlobalIdSelectionReportTest, HostWithoutDevices) {
  GlobalIdSelection selection(std::vector<Device>{}, Config());
  selection.AutoSelectConfiguration();
  EXPECT_EQ(selection.ToString(),
            "Failed to select a usable GID: No ibverbs device found.\n\n"
            "Considered devices, ports and GIDs:\n\n");
}

std::vector<Device> OnePortTwoGids() {
  return {MakeDevice("mlx4_0", {MakePort(true, kIb, {{"fe80::1"}, {"::"}, {"fe80::2"}}, 7)})};
}

TEST(GlobalIdSelectionReportTest, OnePortTwoGids) {
  GlobalIdSelection selection(OnePortTwoGids(), Config());
  selection.AutoSelectConfiguration();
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

TEST(GlobalIdSelectionReportTest, ForcedValuesAreMarkedFromConfig) {
  GlobalIdSelection selection(OnePortTwoGids(), Config("mlx4_0", 1, 2));
  selection.AutoSelectConfiguration();
  const std::string report = selection.ToString();
  EXPECT_NE(report.find(" * [Chosen][From Config][Default]Device mlx4_0\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("    * [Chosen][From Config][Default]Port 1\n"), std::string::npos);
  EXPECT_NE(report.find("       - [Default]GID index 0\n"), std::string::npos);
  EXPECT_NE(report.find("       - [Chosen][From Config]GID index 2\n"
                        "         fe80:0000:0000:0000:0000:0000:0000:0002\n"
                        "         InfiniBand\n\n"),
            std::string::npos);
}

TEST(GlobalIdSelectionReportTest, OtherDevicesPortsAndFailures) {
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
  ASSERT_GE(report.size(), expected_second_device.size());
  EXPECT_EQ(report.substr(report.size() - expected_second_device.size()), expected_second_device)
      << report;

  // A failed selection chooses no entry, so every listed one gets a settings block.
  GlobalIdSelection failed(devices, Config("", 2));
  failed.AutoSelectConfiguration();
  ASSERT_FALSE(failed.success());
  const std::string failed_report = failed.ToString();
  EXPECT_EQ(failed_report.rfind("Failed to select a usable GID: ", 0), 0u) << failed_report;
  size_t blocks = 0;
  for (size_t at = failed_report.find("use the following settings"); at != std::string::npos;
       at = failed_report.find("use the following settings", at + 1)) {
    ++blocks;
  }
  EXPECT_EQ(blocks, 4u) << failed_report;
}

}  // namespace
}  // namespace kelvane::rdma::global_id_selection_test
