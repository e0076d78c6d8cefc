// The choice of a verbs device, port and GID over a large host: 8 devices of 2 Ethernet ports
// with 256 GID table slots each, of mixed kinds (RoCE v1 and v2, link-local, IPv4-mapped,
// global IPv6, empty). The automatic choice, the lookup of one value and the operator's
// report, whose size is reported as a counter.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rdma/global_id_selection.h"

namespace kelvane::rdma::gid_selection_bench {
namespace {

constexpr int kDevices = 8;
constexpr int kPortsPerDevice = 2;
constexpr int kSlotsPerPort = 256;

GlobalId SlotValue(int device, int port, int slot) {
  GlobalId::Bytes bytes{};
  switch (slot % 4) {
    case 0:  // link-local
      bytes[0] = 0xfe;
      bytes[1] = 0x80;
      break;
    case 1:  // IPv4-mapped
      bytes[10] = 0xff;
      bytes[11] = 0xff;
      bytes[12] = 10;
      break;
    case 2:  // global IPv6
      bytes[0] = 0x20;
      bytes[1] = 0x01;
      break;
    default:  // an empty slot
      return GlobalId();
  }
  bytes[13] = static_cast<uint8_t>(device);
  bytes[14] = static_cast<uint8_t>(port);
  bytes[15] = static_cast<uint8_t>(slot / 4);
  return GlobalId(bytes);
}

std::vector<GlobalIdSelection::Device> LargeHost() {
  std::vector<GlobalIdSelection::Device> devices(kDevices);
  for (int d = 0; d < kDevices; ++d) {
    devices[d].name = "mlx5_" + std::to_string(d);
    devices[d].ports.resize(kPortsPerDevice);
    for (int p = 0; p < kPortsPerDevice; ++p) {
      auto& port = devices[d].ports[p];
      port.active = true;
      port.link_layer = GlobalIdSelection::kLinkLayerEthernet;
      port.gids.resize(kSlotsPerPort);
      for (int s = 0; s < kSlotsPerPort; ++s) {
        port.gids[s].gid = SlotValue(d, p, s);
        port.gids[s].is_roce_v2 = (s / 4) % 2 == 1;
      }
    }
  }
  return devices;
}

RdmaConfig AutomaticConfig() { return RdmaConfig(true, "", -1, -1, FlowLabelConfig{}); }

void BM_AutoSelectConfiguration(benchmark::State& state) {
  GlobalIdSelection selection(LargeHost(), AutomaticConfig());
  for (auto _ : state) {
    selection.AutoSelectConfiguration();
    benchmark::DoNotOptimize(selection.success());
  }
  if (!selection.success()) state.SkipWithError("no GID chosen");
}
BENCHMARK(BM_AutoSelectConfiguration)->Unit(benchmark::kMicrosecond);

void BM_SelectConfigurationForGid(benchmark::State& state) {
  GlobalIdSelection selection(LargeHost(), AutomaticConfig());
  const GlobalId wanted = SlotValue(kDevices - 1, kPortsPerDevice - 1, kSlotsPerPort - 3);
  for (auto _ : state) {
    selection.SelectConfigurationForGid(wanted, GlobalIdSelection::kLinkLayerEthernet);
    benchmark::DoNotOptimize(selection.success());
  }
  if (!selection.success()) state.SkipWithError("value not found");
}
BENCHMARK(BM_SelectConfigurationForGid)->Unit(benchmark::kMicrosecond);

void BM_Report(benchmark::State& state) {
  GlobalIdSelection selection(LargeHost(), AutomaticConfig());
  selection.AutoSelectConfiguration();
  size_t size = 0;
  for (auto _ : state) {
    std::string report = selection.ToString();
    size = report.size();
    benchmark::DoNotOptimize(report);
  }
  state.counters["report_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_Report)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvane::rdma::gid_selection_bench

BENCHMARK_MAIN();
