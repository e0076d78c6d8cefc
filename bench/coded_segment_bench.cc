// A full stripe-state refresh of a coded segment (CodedSegment::UpdateEcState) of a 4+2 file
// over six stand-in devices on loopback:
//  - UpdateEcState/late:0: every device answers at once;
//  - UpdateEcState/late:50: device 6 answers every getEcState 50 ms late. All six calls go
//    out before the first wait, so a refresh costs about the late answer, not six of them:
//    the ratio to 50 ms is the figure to watch.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "file/coded_segment.h"
#include "file/plain_file.h"
#include "io/file_segment.h"
#include "standin/metadata_service.h"
#include "standin/storage_service.h"
#include "standin_file_services.h"
#include "threads/mutex.h"
#include "standin_cpu_reporter.h"

namespace kelvane::bench {
namespace {

constexpr int32_t kBenchData = 4;
constexpr int32_t kBenchStripes = 6;
constexpr int64_t kBenchObject = 128 * 1024;

// The coded file, opened once and kept until exit (pool threads may still reach it).
struct CodedFile {
  StandinFileServices services{"coded_segment_bench", kBenchStripes};
  OpenedPlainFile file;
  CodedSegment* segment = nullptr;

  CodedFile() {
    standin::MetadataService::StorageLayout layout;
    standin::MetadataService::SegmentLayout coded;
    coded.length = 10 * kBenchData * kBenchObject;
    coded.stripe_count = kBenchData;
    coded.code_stripe_count = kBenchStripes - kBenchData;
    coded.required_code_stripe_writes = 1;
    coded.replication_factor = 1;
    coded.object_size = kBenchObject;
    layout.segments = {coded};
    services.metadata.SetStorageLayout(layout);
    const uint32_t create = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
    services.metadata_client->Open(standin::MetadataService::kRootId, "coded", create);
    // Opened again as an existing file: its stripes are asked, not assumed unused.
    const pbrpc::openResponse answer = services.metadata_client->Open(
        standin::MetadataService::kRootId, "coded", pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
    const std::string gfid = answer.file_storage_descriptor().access_capability().global_file_id();
    osd::EcState committed;
    committed.set_commit_id(1);
    committed.set_dirty(false);
    for (int32_t s = 0; s < kBenchStripes; ++s) {
      services.cluster.SetEcState(s + 1, gfid + "#0," + std::to_string(s), committed);
    }
    PlainFile* plain = file.Open(services, answer);
    FileSegment* found = plain->GetAndFetchSegment(0, false, false, false).second;
    segment = dynamic_cast<CodedSegment*>(found->base_segment());
  }
};

CodedFile& GetCodedFile() {
  static CodedFile* const file = new CodedFile();
  return *file;
}

void BM_UpdateEcState(benchmark::State& state) {
  CodedFile& file = GetCodedFile();
  if (file.segment == nullptr) {
    state.SkipWithError("the file has no coded segment");
    return;
  }
  const int64_t late_ms = state.range(0);
  file.services.cluster.ClearFaults();
  if (late_ms > 0) {
    standin::StorageCluster::Fault late;
    late.kind = standin::StorageCluster::FaultKind::kSlow;
    late.device_id = kBenchStripes;
    late.proc_id = standin::StorageCluster::kGetEcStateProcId;
    late.delay = std::chrono::milliseconds(late_ms);
    late.count = -1;
    file.services.cluster.AddFault(late);
  }
  for (auto _ : state) file.segment->UpdateEcState();
  file.services.cluster.ClearFaults();
}

BENCHMARK(BM_UpdateEcState)->ArgName("late")->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kelvane::bench

KELVANE_BENCHMARK_MAIN_WITH_STANDIN_CPU();
