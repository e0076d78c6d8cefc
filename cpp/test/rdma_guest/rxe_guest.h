// What the tests on soft-RoCE read from the guest they run in (scripts/rdma-guest-test.sh): the
// device rxe0, the GID table the kernel publishes for its port, and the network interface it
// runs over. Outside such a guest there is no rxe0 and every test skips with a message.
// Stateless reads of sysfs and route netlink; any thread.
#pragma once

#include <string>
#include <vector>

#include "rdma/global_id.h"
#include "rdma/netlink_interfaces.h"

namespace kelvane::rdma::rdma_guest {

inline constexpr char kRxeDevice[] = "rxe0";
inline constexpr int kRxePort = 1;

// True when the kernel has the soft-RoCE device rxe0.
bool HasRxeDevice();
// Why a test on rxe0 cannot run here.
std::string NoRxeDeviceMessage();

// Skips the calling test where there is no rxe0.
#define SKIP_WITHOUT_RXE()                                                        \
  do {                                                                            \
    if (!::kelvane::rdma::rdma_guest::HasRxeDevice()) {                           \
      GTEST_SKIP() << ::kelvane::rdma::rdma_guest::NoRxeDeviceMessage();          \
    }                                                                             \
  } while (false)

// One non-null slot of rxe0's GID table as sysfs shows it.
struct SysfsGid {
  int index = 0;
  GlobalId value;
  std::string type;  // "RoCE v2" or "IB/RoCE v1"
};

// The non-null slots of port 1, in index order.
std::vector<SysfsGid> ReadRxeGids();
// The first line of a text file; empty when it cannot be read.
std::string ReadFirstLine(const std::string& path);
// The network interface rxe0 runs over, with its addresses (from route netlink).
NetworkInterface RxeInterface();
// The GID a RoCE port holds for `address`: the address in its IPv6 form.
GlobalId GidOfAddress(const rpc::IpAddress& address);
// The index of the RoCE v2 slot holding `value`, or -1.
int RoceV2IndexOf(const std::vector<SysfsGid>& gids, const GlobalId& value);
// The files of a directory, sorted by name; empty when it cannot be read.
std::vector<std::string> ListDirectory(const std::string& path);

}  // namespace kelvane::rdma::rdma_guest
