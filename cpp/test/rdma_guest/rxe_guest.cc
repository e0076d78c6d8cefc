/*
 * Reads the state of one soft-RoCE port from sysfs and matches it with the host's network
 * interfaces. PortDirectory is the root of the port's sysfs paths; ReadFirstLine and ListDirectory
 * turn a missing file or directory into an empty result, which lets ReadRxeGids and RxeInterface
 * pass over unreadable slots. No result is cached here, so each call reads the GID table anew.
 */
#include "rxe_guest.h"

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace kelvane::rdma::rdma_guest {

namespace {

std::string PortDirectory() {
  return std::string("/sys/class/infiniband/") + kRxeDevice + "/ports/" +
         std::to_string(kRxePort);
}

}  // namespace

bool HasRxeDevice() {
  std::error_code error;
  return std::filesystem::exists(PortDirectory(), error);
}

std::string NoRxeDeviceMessage() {
  return std::string("no soft-RoCE device ") + kRxeDevice +
         " here: these tests run in the guest of scripts/rdma-guest-test.sh (as root)";
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  std::error_code error;
  // A directory that can't be opened sets error and gives the end iterator, so the loop does
  // nothing and the list stays empty.
  for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<SysfsGid> ReadRxeGids() {
  std::vector<SysfsGid> gids;
  for (const std::string& name : ListDirectory(PortDirectory() + "/gids")) {
    const std::string text = ReadFirstLine(PortDirectory() + "/gids/" + name);
    GlobalId::Bytes bytes{};
    // An unreadable slot comes back as empty text, which is no IPv6 address, so it is skipped like
    // a malformed one.
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) continue;
    const GlobalId value(bytes);
    if (value.IsZero()) continue;
    gids.push_back({std::stoi(name), value,
                    ReadFirstLine(PortDirectory() + "/gid_attrs/types/" + name)});
  }
  // The names came sorted as text, where 10 stands before 2, so the order is redone by number.
  std::sort(gids.begin(), gids.end(),
            [](const SysfsGid& a, const SysfsGid& b) { return a.index < b.index; });
  return gids;
}

NetworkInterface RxeInterface() {
  // Every GID slot in use names the network device it came from.
  std::string device;
  for (const SysfsGid& gid : ReadRxeGids()) {
    device = ReadFirstLine(PortDirectory() + "/gid_attrs/ndevs/" + std::to_string(gid.index));
    if (!device.empty()) break;
  }
  for (const NetworkInterface& interface : GetNetworkInterfaces()) {
    if (interface.name == device) return interface;
  }
  return {};
}

GlobalId GidOfAddress(const rpc::IpAddress& address) {
  return GlobalId(address.ToIpv6Address().bytes());
}

int RoceV2IndexOf(const std::vector<SysfsGid>& gids, const GlobalId& value) {
  for (const SysfsGid& gid : gids) {
    if (gid.value == value && gid.type == "RoCE v2") return gid.index;
  }
  return -1;
}

}  // namespace kelvane::rdma::rdma_guest
