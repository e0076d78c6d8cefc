// Decoding global inode numbers, which every operation of the inode adapter does at least once:
// GetPartitionedAddress from 1, 8 and 64 threads over 64 registered volumes (short names, so
// that the copy of the name allocates nothing). Rates are totals over all threads at wall-clock
// time (items_per_second); decoders take no lock, so the rate should grow with the cores.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "volume/multivolume_address_translator.h"

namespace kelvane {
namespace {

constexpr uint64_t kVolumes = 64;

MultiVolumeAddressTranslator& Translator() {
  static MultiVolumeAddressTranslator* const translator = [] {
    auto* created = new MultiVolumeAddressTranslator(
        ~uint64_t{0}, MultiVolumeAddressTranslator::kPartitionCount, 0);
    for (uint64_t i = 0; i < kVolumes; ++i) {
      created->UpdateVolumeMapping("vol" + std::to_string(i), "uuid" + std::to_string(i), 0);
    }
    return created;
  }();
  return *translator;
}

void BM_GetPartitionedAddress(benchmark::State& state) {
  MultiVolumeAddressTranslator& translator = Translator();
  global_ino_t inodes[kVolumes];
  for (uint64_t i = 0; i < kVolumes; ++i) {
    inodes[i] = translator.GetGlobalAddress((i + state.thread_index()) % kVolumes,
                                            file_id_t(static_cast<int64_t>(1000 + i)));
  }
  std::string name;
  int64_t snapshot_version = 0;
  file_id_t file_id;
  uint64_t next = 0;
  for (auto _ : state) {
    translator.GetPartitionedAddress(inodes[next++ % kVolumes], &name, &snapshot_version, &file_id);
    benchmark::DoNotOptimize(name.data());
    benchmark::DoNotOptimize(file_id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetPartitionedAddress)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
