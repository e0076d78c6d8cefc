// Sequential 1 MiB writes of a 256 MiB file through PlainFile, with a flush at the end, on
// stand-in devices on loopback; each run writes a new file (created, written, flushed,
// closed; only the writes and the flush are timed) and deletes its data afterwards:
//  - Coded/k:4: 4+2 (r = 1, 1 MiB objects, 4 KiB blocks) on six devices, against
//    Plain/stripes:4: four stripes, replication 1, 4 KiB blocks, on the same devices;
//  - Coded/k:8: 8+3 on eleven devices, against Plain/stripes:8;
//  - Replicated: one stripe, replication 3.
// The coded file sends 1.5x (4+2) or 1.375x (8+3) the bytes and commits each row.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/kelvane_exception.h"
#include "base/range.h"
#include "file/plain_file.h"
#include "standin/metadata_service.h"
#include "standin_file_services.h"
#include "standin_cpu_reporter.h"

namespace kelvane::bench {
namespace {

constexpr int64_t kFileBytes = 256 << 20;
constexpr int64_t kWriteBytes = 1 << 20;
constexpr int64_t kObjectBytes = 1 << 20;
constexpr int32_t kBlockBytes = 4096;
constexpr int kDevices = 11;

// The services of the process; kept until exit (pool threads may still reach them).
StandinFileServices& Services() {
  static StandinFileServices* const services =
      new StandinFileServices("sequential_write_bench", kDevices, /*record=*/false);
  return *services;
}

// Writes one new file of `layout` and answers the seconds the writes and the flush took;
// an error text in `error` when a call failed.
double WriteOneFile(const standin::MetadataService::SegmentLayout& layout, std::string* error) {
  static int files = 0;
  StandinFileServices& services = Services();
  standin::MetadataService::StorageLayout storage;
  storage.segments = {layout};
  services.metadata.SetStorageLayout(storage);
  const pbrpc::openResponse answer = services.metadata_client->Open(
      standin::MetadataService::kRootId, "sequential-" + std::to_string(files++),
      pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
  // Kept until exit: pool threads may still reach a closed file's parts.
  auto* opened = new OpenedPlainFile();
  PlainFile* file = opened->Open(services, answer);
  const std::string data(kWriteBytes, 's');
  double seconds = 0;
  try {
    const auto start = std::chrono::steady_clock::now();
    for (int64_t offset = 0; offset < kFileBytes; offset += kWriteBytes) {
      const int64_t written =
          file->Write(data.data(), Range(offset, kWriteBytes), /*sync=*/false, /*direct=*/false,
                      FileIoCallback(), /*deallocate=*/false, false, std::nullopt, 0);
      if (written != kWriteBytes) {
        *error = "a write answered " + std::to_string(written);
        break;
      }
    }
    file->Flush(/*report=*/true);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    file->Close();
    file->DeleteData();
  } catch (const KelvaneException& e) {
    *error = e.what();
  }
  return seconds;
}

void RunLayout(benchmark::State& state, const standin::MetadataService::SegmentLayout& layout) {
  for (auto _ : state) {
    std::string error;
    const double seconds = WriteOneFile(layout, &error);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

standin::MetadataService::SegmentLayout BlockLayout(int32_t stripes, int32_t code_stripes,
                                                    int32_t replication) {
  standin::MetadataService::SegmentLayout layout;
  layout.length = kFileBytes;
  layout.stripe_count = stripes;
  layout.code_stripe_count = code_stripes;
  layout.required_code_stripe_writes = code_stripes > 0 ? 1 : 0;
  layout.replication_factor = replication;
  layout.block_size = kBlockBytes;
  layout.object_size = kObjectBytes;
  return layout;
}

void BM_Coded(benchmark::State& state) {
  const auto k = static_cast<int32_t>(state.range(0));
  RunLayout(state, BlockLayout(k, k == 4 ? 2 : 3, 1));
}

void BM_Plain(benchmark::State& state) {
  RunLayout(state, BlockLayout(static_cast<int32_t>(state.range(0)), 0, 1));
}

void BM_Replicated(benchmark::State& state) { RunLayout(state, BlockLayout(1, 0, 3)); }

BENCHMARK(BM_Coded)->ArgName("k")->Arg(4)->Arg(8)->UseManualTime()->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plain)->ArgName("stripes")->Arg(4)->Arg(8)->UseManualTime()->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Replicated)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvane::bench

KELVANE_BENCHMARK_MAIN_WITH_STANDIN_CPU();
