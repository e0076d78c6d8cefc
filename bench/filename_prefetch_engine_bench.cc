// The file-name prefetch engine against its yardsticks:
//  - NoMatch/engine: RecordOpen of a name the expression does not match; NoMatch/bare: a bare
//    boost::regex_match of the same name and expression (with match results). Target: the
//    engine at most 1.3x the bare match.
//  - Directories/threads:N: N threads recording opens of numbered names, each in a directory
//    of its own, on one engine. Target: 8 threads at least 5x the rate of one.
//  - ReadFiles/engine and ReadFiles/no_pre_open: open and read the first 1 MiB of 200
//    numbered files in order through the path adapter on a stand-in cluster in this process,
//    whose metadata service answers 5 ms late and whose storage reads come 2 ms late, with the
//    volume's file-name pattern configured and with `disable_file_pre_open`. Target: the
//    engine at least 2x faster. Items are files.
// Compare sides of one invocation only.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "cache/read_result.h"
#include "file/file_handle.h"
#include "net/scoped_global_buffer_pool.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "standin/cluster.h"
#include "standin/management_service.h"
#include "standin/metadata_service.h"
#include "standin/storage_service.h"
#include "standin_client_options.h"
#include "inode_bench_support.h"
#include "volume/client_implementation.h"
#include "volume/filename_prefetch_engine.h"
#include "volume/volume_handle_options.h"
#include "standin_cpu_reporter.h"

namespace kelvane::bench {
namespace {

constexpr char kFramePattern[] = "(.*_)([0-9]+)(\\.dat)";
constexpr char kNoMatchName[] = "checkpoint_00017.tmp";

pbrpc::VolumePrefetchConfiguration FrameConfiguration() {
  pbrpc::VolumePrefetchConfiguration configuration;
  configuration.set_file_name_regex(kFramePattern);
  configuration.set_regex_match_index(2);
  return configuration;
}

// Kept until exit: its collection timer may still be on the wheel.
FilenamePrefetchEngine& SharedEngine() {
  static FilenamePrefetchEngine* const engine =
      new FilenamePrefetchEngine(FrameConfiguration(), "bench");
  return *engine;
}

void BM_NoMatch_Engine(benchmark::State& state) {
  FilenamePrefetchEngine& engine = SharedEngine();
  const std::string name = kNoMatchName;
  int64_t handed_out = 0;
  const FilenamePrefetchEngine::PrefetchCallback callback =
      [&](const FilenamePrefetchCandidates& candidates, file_id_t) {
        handed_out += static_cast<int64_t>(candidates.size());
      };
  for (auto _ : state) {
    engine.RecordOpen(file_id_t(7), name, false, callback);
  }
  benchmark::DoNotOptimize(handed_out);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NoMatch_Engine)->Name("NoMatch/engine");

void BM_NoMatch_Bare(benchmark::State& state) {
  const boost::regex expression(kFramePattern, boost::regex::perl);
  const std::string name = kNoMatchName;
  int64_t matches = 0;
  for (auto _ : state) {
    boost::smatch match;
    matches += boost::regex_match(name, match, expression) ? 1 : 0;
  }
  benchmark::DoNotOptimize(matches);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NoMatch_Bare)->Name("NoMatch/bare");

void BM_Directories(benchmark::State& state) {
  FilenamePrefetchEngine& engine = SharedEngine();
  // A directory per thread; numbers go on from where the thread's last run stopped.
  static std::atomic<int64_t> next_directory{1000};
  const int64_t directory = next_directory.fetch_add(1);
  std::vector<std::string> names;
  for (int number = 1; number <= 4096; ++number) {
    names.push_back(MakeSequenceFilename("frame_", number, true, 5, ".dat"));
  }
  int64_t handed_out = 0;
  const FilenamePrefetchEngine::PrefetchCallback callback =
      [&](const FilenamePrefetchCandidates& candidates, file_id_t) {
        handed_out += static_cast<int64_t>(candidates.size());
      };
  size_t next = 0;
  for (auto _ : state) {
    engine.RecordOpen(file_id_t(directory), names[next], false, callback);
    if (++next == names.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["names_per_open"] = benchmark::Counter(static_cast<double>(handed_out),
                                                        benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Directories)->Name("Directories")->Threads(1)->Threads(8)->UseRealTime();

// ---- Reading numbered files through the path adapter ----

constexpr char kUser[] = "bench-user";
constexpr int kFiles = 200;
constexpr int64_t kFileSize = 4 << 20;
constexpr int64_t kReadSize = 1 << 20;

// A cluster with one volume of 200 numbered files and a started adapter, made once per side;
// kept until exit (the client's threads may still reach them).
class ReadStack {
 public:
  explicit ReadStack(bool disable_pre_open) {
    standin::ClusterOptions options;
    options.storage_devices = 3;
    options.volume_owner = kUser;
    options.record_requests = false;
    cluster_ = std::make_unique<standin::Cluster>(options);
    uuid_ = cluster_->CreateVolume("alpha");
    standin::MetadataService* metadata = cluster_->metadata(uuid_);
    const standin::MetadataService::StorageLayout layout;
    const standin::MetadataService::SegmentLayout& segment = layout.segments[0];
    metadata->SetStorageLayout(layout);
    const int64_t directory = metadata->MakeDirectory(standin::MetadataService::kRootId, "seq");
    for (int number = 1; number <= kFiles; ++number) {
      const int64_t id =
          metadata->CreateFile(directory, MakeSequenceFilename("frame_", number, true, 5, ".dat"));
      // Sparse: the last byte alone is stored; the storage's size record makes the size.
      cluster_->storage().Store({1, 2, 3}, uuid_ + ":" + std::to_string(id) + "#0,0",
                                segment.object_size,
                                segment.block_size, segment.crc_method, kFileSize - 1, "x");
      metadata->SetWrittenSize(id, kFileSize);
    }
    pbrpc::VolumeConfiguration configuration;
    *configuration.mutable_prefetch_configuration() = FrameConfiguration();
    cluster_->management(uuid_)->SetConfiguration(configuration);
    kDisableFilePreOpen.Set(disable_pre_open);
    UseStandinRegistry(&options_, cluster_->registry_address());
    ScopedExplicitNamesContext context(kUser);
    adapter_ = std::make_unique<HighlevelAdapter>("bench_adapter", &options_, kServiceTypeClient,
                                                  nullptr, nullptr);
    adapter_->CreateClient();
    // The volume opens (and decides on its engine) on first use: here, under the setting.
    pbrpc::Stat stat;
    adapter_->getattr("/alpha/seq", /*force_volume_open=*/true, false, true, true, &stat);
    kDisableFilePreOpen.Set(false);
    metadata->SetReplyDelay(std::chrono::milliseconds(5));
    standin::StorageCluster::Fault slow;
    slow.kind = standin::StorageCluster::FaultKind::kSlow;
    slow.proc_id = standin::StorageCluster::kReadProcId;
    slow.delay = std::chrono::milliseconds(2);
    slow.count = -1;
    cluster_->storage().AddFault(slow);
  }

  // Opens and reads the first MiB of every file in order.
  void ReadAll(std::string* buffer) {
    for (int number = 1; number <= kFiles; ++number) {
      const std::string path =
          "/alpha/seq/" + MakeSequenceFilename("frame_", number, true, 5, ".dat");
      FileHandle* fh = nullptr;
      if (adapter_->open(path.c_str(), O_RDONLY, &fh, nullptr, false, false, nullptr, false) !=
          0) {
        continue;
      }
      ReadResultCollector collector(kReadSize, reinterpret_cast<uint8_t*>(buffer->data()));
      adapter_->read(collector.GetView(), kReadSize, 0, fh, FileIoCallback());
      adapter_->release(0, &fh);
    }
  }

 private:
  std::unique_ptr<standin::Cluster> cluster_;
  std::string uuid_;
  FuseOptions options_;
  std::unique_ptr<HighlevelAdapter> adapter_;
};

void RunReadFiles(benchmark::State& state, bool disable_pre_open) {
  // One pool per process, for both stacks.
  static ScopedGlobalBufferPool* const buffer_pool = new ScopedGlobalBufferPool();
  (void)buffer_pool;
  static ReadStack* stacks[2] = {nullptr, nullptr};
  ReadStack*& stack = stacks[disable_pre_open ? 1 : 0];
  if (stack == nullptr) stack = new ReadStack(disable_pre_open);
  ScopedExplicitNamesContext context(kUser);
  std::string buffer(static_cast<size_t>(kReadSize), '\0');
  // One pass over fresh files: a second would find them open and cached.
  for (auto _ : state) stack->ReadAll(&buffer);
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_ReadFiles_Engine(benchmark::State& state) { RunReadFiles(state, false); }
void BM_ReadFiles_NoPreOpen(benchmark::State& state) { RunReadFiles(state, true); }
BENCHMARK(BM_ReadFiles_Engine)->Name("ReadFiles/engine")->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFiles_NoPreOpen)->Name("ReadFiles/no_pre_open")->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvane::bench

KELVANE_BENCHMARK_MAIN_WITH_STANDIN_CPU();
