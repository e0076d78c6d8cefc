// A 4 KiB O_SYNC write through PlainFile into a coded 4+2 file (1 MiB objects, 4 KiB blocks,
// six stand-in devices on loopback): each write lands in a row of its own, so it is one
// encode, the k + m stripe writes and a commit before it returns. Against it, the same write
// into a plain file of one stripe without replication: one storage round trip. The ratio of
// the times is the write's cost in round trips; "device_requests" counts the storage
// requests per write.
#include <benchmark/benchmark.h>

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

constexpr int64_t kWrite = 4096;
constexpr int64_t kObject = 1 << 20;
constexpr int32_t kData = 4;
constexpr int64_t kRows = 512;
constexpr int64_t kRowBytes = kData * kObject;

StandinFileServices& Services() {
  static StandinFileServices* const services =
      new StandinFileServices("coded_sync_write_bench", kData + 2);
  return *services;
}

// Opens a new file of `layout`; its parts are kept until exit (pool threads may still reach
// them after it was closed).
PlainFile* OpenNew(const standin::MetadataService::SegmentLayout& layout) {
  static int files = 0;
  StandinFileServices& services = Services();
  standin::MetadataService::StorageLayout storage;
  storage.segments = {layout};
  services.metadata.SetStorageLayout(storage);
  const pbrpc::openResponse answer = services.metadata_client->Open(
      standin::MetadataService::kRootId, "sync-" + std::to_string(files++),
      pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
  auto* opened = new OpenedPlainFile();
  return opened->Open(services, answer);
}

// 4 KiB O_SYNC writes, the i-th at i * `stride`.
void RunSyncWrites(benchmark::State& state, PlainFile* file, int64_t stride) {
  const std::string data(kWrite, 'o');
  Services().cluster.ClearRequests();
  int64_t i = 0;
  for (auto _ : state) {
    try {
      const int64_t written =
          file->Write(data.data(), Range(i * stride, kWrite), /*sync=*/true, /*direct=*/false,
                      FileIoCallback(), /*deallocate=*/false, false, std::nullopt, 0);
      if (written != kWrite) {
        state.SkipWithError("a write answered short");
        break;
      }
    } catch (const KelvaneException& e) {
      state.SkipWithError(e.what());
      break;
    }
    ++i;
  }
  state.counters["device_requests"] = benchmark::Counter(
      static_cast<double>(Services().cluster.requests().size()) / static_cast<double>(i));
  // Closed with its data gone, so that the next run's rows do not wait for the cache memory
  // this run's rows still hold.
  try {
    file->Close();
    file->DeleteData();
  } catch (const KelvaneException& e) {
    state.SkipWithError(e.what());
  }
}

void BM_CodedSyncWrite4K(benchmark::State& state) {
  standin::MetadataService::SegmentLayout layout;
  layout.length = kRows * kRowBytes;
  layout.stripe_count = kData;
  layout.code_stripe_count = 2;
  layout.required_code_stripe_writes = 1;
  layout.replication_factor = 1;
  layout.block_size = kWrite;
  layout.object_size = kObject;
  RunSyncWrites(state, OpenNew(layout), kRowBytes);
}

void BM_PlainSyncWrite4K(benchmark::State& state) {
  standin::MetadataService::SegmentLayout layout;
  layout.stripe_count = 1;
  layout.replication_factor = 1;
  layout.block_size = kWrite;
  layout.object_size = kObject;
  RunSyncWrites(state, OpenNew(layout), kRowBytes);
}

// Each run writes a new file, never more rows than the coded file has.
BENCHMARK(BM_CodedSyncWrite4K)->Iterations(kRows)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainSyncWrite4K)->Iterations(kRows)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvane::bench

KELVANE_BENCHMARK_MAIN_WITH_STANDIN_CPU();
