// The soft-RoCE device rxe0 through the system's verbs library: what ibv_devinfo shows agrees
// with what our verbs table reads, the GID snapshot of the selection holds exactly the slots
// and RoCE types the kernel publishes in sysfs, and the automatic choice and its report name
// rxe0's RoCE v2 GID of the interface's IPv4 address.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/exec_and_get_output.h"
#include "rdma/global_id_selection.h"
#include "rdma/ib_verbs.h"
#include "rdma/rdma_config.h"
#include "rxe_guest.h"

namespace kelvane::rdma::rdma_guest::rxe_device_test {
namespace {

// The verbs table of the system's library, installed for the test, with rxe0 opened.
class RxeDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp at this point, and googletest then passes over the test body but
    // still calls TearDown, with the pointers below still null.
    SKIP_WITHOUT_RXE();
    IbVerbs::Set(IbVerbs::Load());
    verbs_ = IbVerbs::Get();
    ASSERT_NE(verbs_, nullptr);
    ASSERT_TRUE(verbs_->HasLibrary());
    // The list ends with a null entry, so no count is needed and the loop below stops at that
    // entry. device_ is one of this list's devices, so the list is held until TearDown.
    devices_ = verbs_->ibv_get_device_list(nullptr);
    ASSERT_NE(devices_, nullptr);
    for (ibv_device** device = devices_; *device != nullptr; ++device) {
      if (std::string(verbs_->ibv_get_device_name(*device)) == kRxeDevice) device_ = *device;
    }
    ASSERT_NE(device_, nullptr);
    context_ = verbs_->ibv_open_device(device_);
    ASSERT_NE(context_, nullptr);
  }

  // Runs after a skip and after a failed assertion in SetUp as well, so both handles are checked
  // before use. The context closes before the list its device came from is freed.
  void TearDown() override {
    if (context_ != nullptr) {
      EXPECT_EQ(verbs_->ibv_close_device(context_), 0);
    }
    if (devices_ != nullptr) verbs_->ibv_free_device_list(devices_);
  }

  IbVerbs* verbs_ = nullptr;
  ibv_device** devices_ = nullptr;
  ibv_device* device_ = nullptr;
  ibv_context* context_ = nullptr;
};

// "name: value" lines of ibv_devinfo -v, the device's before the port's: the first word of
// each value, by name.
struct DevinfoFields {
  std::map<std::string, std::string> device;
  std::map<std::string, std::string> port;
};

// Splits a line at its first colon, trims blanks before the name and keeps one word of the rest:
// "state: PORT_ACTIVE (4)" gives state and PORT_ACTIVE. Lines with no colon are dropped, and a
// name with nothing after it is kept with an empty value.
DevinfoFields ParseDevinfo(const std::string& text) {
  DevinfoFields fields;
  bool in_port = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(" \t"));
    std::istringstream rest(line.substr(colon + 1));
    std::string value;
    rest >> value;
    // The switch goes one way and needs the exact name: phys_port_cnt stays with the device, while
    // the port line itself already counts as a field of the port.
    if (name == "port") in_port = true;
    auto& section = in_port ? fields.port : fields.device;
    // emplace leaves an existing entry alone, so when a name repeats, as it would for a second
    // port, the first value stands.
    section.emplace(name, value);
  }
  return fields;
}

// Base 0 lets the text choose its radix, so a limit printed as 0xff reads as 255 and a plain 255
// does too. A missing name is reported here and the loop over the rows goes on; UINT64_MAX is only
// a filler, since the test has already failed by then.
uint64_t Number(const std::map<std::string, std::string>& section, const std::string& name) {
  const auto found = section.find(name);
  if (found == section.end()) {
    ADD_FAILURE() << "ibv_devinfo shows no " << name;
    return UINT64_MAX;
  }
  return std::stoull(found->second, nullptr, 0);
}

TEST_F(RxeDeviceTest, IbvDevinfoShowsTheLimitsAndPortOurTableReads) {
  ibv_device_attr device{};
  ASSERT_EQ(verbs_->ibv_query_device(context_, &device), 0);
  ibv_port_attr port{};
  ASSERT_EQ(verbs_->ibv_query_port(context_, kRxePort, &port), 0);

  const ExecOutput output =
      ExecAndGetOutput({"ibv_devinfo", "-v", "-d", kRxeDevice}, std::chrono::seconds(60));
  ASSERT_EQ(output.status, 0) << output.stderr_text;
  const DevinfoFields fields = ParseDevinfo(output.stdout_text);
  EXPECT_EQ(fields.device.at("hca_id"), kRxeDevice);

  // The verbs struct holds most of these limits as int, and a brace initializer refuses to narrow
  // a run-time int to uint64_t, so those rows need the cast; phys_port_cnt and max_mr_size are
  // unsigned already.
  const struct {
    const char* name;
    uint64_t ours;
  } device_rows[] = {
      {"phys_port_cnt", device.phys_port_cnt},
      {"max_qp", static_cast<uint64_t>(device.max_qp)},
      {"max_qp_wr", static_cast<uint64_t>(device.max_qp_wr)},
      {"max_sge", static_cast<uint64_t>(device.max_sge)},
      {"max_cq", static_cast<uint64_t>(device.max_cq)},
      {"max_cqe", static_cast<uint64_t>(device.max_cqe)},
      {"max_mr", static_cast<uint64_t>(device.max_mr)},
      {"max_mr_size", device.max_mr_size},
      {"max_srq", static_cast<uint64_t>(device.max_srq)},
      {"max_srq_wr", static_cast<uint64_t>(device.max_srq_wr)},
      {"max_qp_rd_atom", static_cast<uint64_t>(device.max_qp_rd_atom)},
      {"max_qp_init_rd_atom", static_cast<uint64_t>(device.max_qp_init_rd_atom)},
  };
  for (const auto& row : device_rows) {
    EXPECT_EQ(Number(fields.device, row.name), row.ours) << row.name;
  }
  const struct {
    const char* name;
    uint64_t ours;
  } port_rows[] = {
      {"port", kRxePort},
      {"gid_tbl_len", static_cast<uint64_t>(port.gid_tbl_len)},
      {"max_msg_sz", port.max_msg_sz},
      {"sm_lid", port.sm_lid},
      {"port_lid", port.lid},
  };
  for (const auto& row : port_rows) {
    EXPECT_EQ(Number(fields.port, row.name), row.ours) << row.name;
  }
  // The states and the MTU as texts: what the device contexts use to connect.
  EXPECT_EQ(fields.port.at("state"), "PORT_ACTIVE");
  EXPECT_EQ(port.state, IBV_PORT_ACTIVE);
  EXPECT_EQ(fields.port.at("link_layer"), "Ethernet");
  EXPECT_EQ(port.link_layer, IBV_LINK_LAYER_ETHERNET);
  // The enum values are codes rather than byte counts, so the port's MTU has to be translated
  // before it can match the text. The membership check comes first because at() would throw on an
  // unlisted code.
  const std::map<ibv_mtu, std::string> mtus = {{IBV_MTU_256, "256"},   {IBV_MTU_512, "512"},
                                              {IBV_MTU_1024, "1024"}, {IBV_MTU_2048, "2048"},
                                              {IBV_MTU_4096, "4096"}};
  ASSERT_TRUE(mtus.contains(port.active_mtu)) << port.active_mtu;
  EXPECT_EQ(fields.port.at("active_mtu"), mtus.at(port.active_mtu));
}

TEST_F(RxeDeviceTest, TheSnapshotHoldsTheKernelsGidSlotsAndTheirRoceTypes) {
  const std::vector<SysfsGid> sysfs = ReadRxeGids();
  ASSERT_FALSE(sysfs.empty());
  GlobalIdSelection selection(devices_, RdmaConfig(true, "", -1, -1, FlowLabelConfig{}));
  const GlobalIdSelection::Device* rxe = nullptr;
  for (const GlobalIdSelection::Device& device : selection.devices()) {
    if (device.name == kRxeDevice) rxe = &device;
  }
  ASSERT_NE(rxe, nullptr);
  ASSERT_EQ(rxe->ports.size(), 1u);
  const GlobalIdSelection::Port& port = rxe->ports[0];
  EXPECT_EQ(port.port_id, static_cast<uint32_t>(kRxePort));
  EXPECT_TRUE(port.active);
  EXPECT_EQ(port.link_layer, GlobalIdSelection::kLinkLayerEthernet);
  ASSERT_EQ(port.gids.size(), static_cast<size_t>(port.gid_table_length));

  std::map<int, const SysfsGid*> by_index;
  for (const SysfsGid& gid : sysfs) by_index[gid.index] = &gid;
  int roce_v2 = 0;
  for (const GlobalIdSelection::GidEntry& entry : port.gids) {
    const auto found = by_index.find(static_cast<int>(entry.gid_index));
    if (found == by_index.end()) {
      // ReadRxeGids leaves out null slots, so an index it doesn't list has to hold a zero GID in
      // the snapshot.
      EXPECT_TRUE(entry.gid.IsZero()) << "slot " << entry.gid_index << " " << entry.gid;
      continue;
    }
    EXPECT_EQ(entry.gid, found->second->value) << "slot " << entry.gid_index;
    EXPECT_EQ(entry.is_roce_v2, found->second->type == "RoCE v2") << "slot " << entry.gid_index;
    // The loop starts from the snapshot, so it can't notice a sysfs slot that the snapshot lacks.
    // The total does: with three slots in sysfs and one of them missing here, the count stops at 2
    // and the comparison below fails.
    roce_v2 += entry.is_roce_v2 ? 1 : 0;
  }
  // Soft-RoCE speaks RoCE v2 only: every slot in use is of that type.
  EXPECT_EQ(roce_v2, static_cast<int>(sysfs.size()));
}

// The type line the report gives a slot of an Ethernet port.
std::string ReportedType(const SysfsGid& gid) {
  const std::string kind =
      gid.value.IsLinkLocal() ? "Link-Local" : (gid.value.IsIpv4Mapped() ? "IPv4" : "IPv6");
  return (gid.type == "RoCE v2" ? "RoCEv2, " : "") + kind;
}

TEST_F(RxeDeviceTest, TheAutomaticChoiceIsTheRoceV2GidOfTheIpv4AddressAndTheReportListsEverySlot) {
  const NetworkInterface interface = RxeInterface();
  std::vector<rpc::IpAddress> ipv4;
  for (const rpc::IpAddress& address : interface.ip_addresses) {
    if (address.version() == 4) ipv4.push_back(address);
  }
  // With exactly one IPv4 address there is one expected GID. RxeInterface returns an empty
  // interface when it finds none, which also stops here.
  ASSERT_EQ(ipv4.size(), 1u) << interface.name;
  const std::vector<SysfsGid> sysfs = ReadRxeGids();
  const int expected_index = RoceV2IndexOf(sysfs, GidOfAddress(ipv4[0]));
  ASSERT_GE(expected_index, 0) << ipv4[0];

  GlobalIdSelection selection(devices_, RdmaConfig(true, "", -1, -1, FlowLabelConfig{}));
  selection.AutoSelectConfiguration();
  ASSERT_TRUE(selection.success()) << selection.error();
  const GlobalIdSelection::ChosenConfiguration chosen = selection.chosen_confiuration();
  EXPECT_EQ(std::string(verbs_->ibv_get_device_name(chosen.device)), kRxeDevice);
  EXPECT_EQ(chosen.port, kRxePort);
  EXPECT_EQ(chosen.gid_index, expected_index);

  const std::string report = selection.ToString();
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // report opens with the chosen slot.
  EXPECT_EQ(report.rfind("Selected device rxe0 port 1 GID index " + std::to_string(expected_index) +
                             " value " + GidOfAddress(ipv4[0]).ToString() + "\n",
                         0),
            0u)
      << report;
  EXPECT_NE(report.find("Device rxe0\n"), std::string::npos) << report;
  EXPECT_NE(report.find("      active, LID: 0, link layer: Ethernet\n"), std::string::npos)
      << report;
  for (const SysfsGid& gid : sysfs) {
    // The line break after the number keeps index 1 from matching index 10, and the one at the end
    // keeps a longer type line from passing.
    const std::string block = "GID index " + std::to_string(gid.index) + "\n         " +
                              gid.value.ToString() + "\n         " + ReportedType(gid) + "\n";
    EXPECT_NE(report.find(block), std::string::npos) << block << "\nin\n" << report;
  }
}

}  // namespace
}  // namespace kelvane::rdma::rdma_guest::rxe_device_test
