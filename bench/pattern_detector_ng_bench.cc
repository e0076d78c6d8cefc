// The rule-based access-pattern detector.
//  - RecordRead/{RuleBased,Classic}: one 4 KiB read recorded by PatternDetectorNg against the
//    classic PatternDetector's RecordRead of the same read (reads walk the file
//    sequentially; prefetch handles are released unstarted). RuleBasedHandles: 8 threads on 8
//    handles of one detector (one read mutex per file); RuleBasedFiles: 8 threads on 8
//    detectors.
//  - SequentialFile/{0,1,2}: a fresh open of a 512 MiB file on the in-process stand-in
//    storage, every storage read answered 2 ms late, read in 1 MiB calls: prefetch switched
//    off by the IO policy (0), the classic detector (1), the rule-based detector (2).
//  - SequentialAdapter/{0,1,2}: the same three ways through the path adapter on a whole
//    stand-in cluster in this process: the file written through one adapter, then opened
//    afresh and read through another at each iteration; "storage_reads_per_pass" counts the
//    storage reads of a pass (every object comes from the storage each time).
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/feature_flag.h"
#include "cache/read_result.h"
#include "file/file_handle.h"
#include "file/file_options.h"
#include "file/file_size_updater.h"
#include "file/pattern_detector.h"
#include "file/pattern_detector_ng.h"
#include "file/pattern_detector_ng_config.h"
#include "file/plain_file.h"
#include "file/read_latency.h"
#include "inode_bench_support.h"
#include "io/credentials_holder.h"
#include "io/delete_file_limiter.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "standin/cluster.h"
#include "standin/metadata_service.h"
#include "standin/storage_service.h"
#include "standin_client_options.h"
#include "standin_file_services.h"
#include "standin_cpu_reporter.h"
#include "volume/client_implementation.h"

namespace kelvane::bench {
namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kSmallRead = 4096;
constexpr int64_t kDetectorFileSize = int64_t{1} << 40;

// ---- The detectors alone ----

PatternDetectorNg& SharedRuleBasedDetector() {
  static PatternDetectorNg* const detector = [] {
    auto* made = new PatternDetectorNg(GetPatternDetectorNgConfig());
    made->SetFileSize(kDetectorFileSize);
    return made;
  }();
  return *detector;
}

// One detector per thread index, for the reads of 8 files.
PatternDetectorNg& RuleBasedDetectorOfFile(int index) {
  static std::vector<PatternDetectorNg*>* const detectors = [] {
    auto* made = new std::vector<PatternDetectorNg*>;
    for (int i = 0; i < 8; ++i) {
      made->push_back(new PatternDetectorNg(GetPatternDetectorNgConfig()));
      made->back()->SetFileSize(kDetectorFileSize);
    }
    return made;
  }();
  return *(*detectors)[static_cast<size_t>(index)];
}

void RecordRuleBased(benchmark::State& state, PatternDetectorNg& detector) {
  // Each thread its own handle and its own stretch of the file.
  const auto handle = static_cast<uint64_t>(state.thread_index() + 1);
  int64_t offset = static_cast<int64_t>(state.thread_index()) << 32;
  for (auto _ : state) {
    // As the read path does: a timer per read, completed when the read is over.
    ReadLatencyTimer latency;
    PatternDetectorNg::ReadDecision decision =
        detector.RecordReadOperation(handle, offset, kSmallRead, latency.GetFuture());
    benchmark::DoNotOptimize(decision.pattern);
    offset += kSmallRead;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RecordReadRuleBasedHandles(benchmark::State& state) {
  RecordRuleBased(state, SharedRuleBasedDetector());
}
BENCHMARK(BM_RecordReadRuleBasedHandles)->Threads(1)->Threads(8)->UseRealTime();

void BM_RecordReadRuleBasedFiles(benchmark::State& state) {
  RecordRuleBased(state, RuleBasedDetectorOfFile(state.thread_index()));
}
BENCHMARK(BM_RecordReadRuleBasedFiles)->Threads(1)->Threads(8)->UseRealTime();

void BM_RecordReadClassic(benchmark::State& state) {
  static PatternDetector* const detector = [] {
    auto* made = new PatternDetector(
        3, kSequentialWindowConsiderFetchedEarlyMs.Get(),
        kSequentialWindowConsiderFetchedLateMs.Get(),
        [](const Range& range) { return range.size(); }, nullptr);
    made->SetObjectSize(128 * 1024);
    made->SetFileSize(kDetectorFileSize);
    return made;
  }();
  int64_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(detector->RecordRead(offset, kSmallRead));
    offset += kSmallRead;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordReadClassic)->Threads(1)->UseRealTime();
// Fixed lengths for instruction counts under callgrind: the difference of the two forms'
// counts over 100,000 is the cost of one read.
BENCHMARK(BM_RecordReadRuleBasedHandles)->Iterations(20000);
BENCHMARK(BM_RecordReadRuleBasedHandles)->Iterations(120000);
BENCHMARK(BM_RecordReadClassic)->Iterations(20000);
BENCHMARK(BM_RecordReadClassic)->Iterations(120000);

// ---- A sequential reader on slow storage ----

constexpr int64_t kObjectSize = kMiB;
constexpr int32_t kBlockSize = 4096;
constexpr int32_t kStripes = 4;
constexpr int64_t kSequentialFileSize = 512 * kMiB;
constexpr int64_t kSequentialReadSize = kMiB;

class SlowStack {
 public:
  SlowStack() {
    standin::MetadataService::StorageLayout layout;
    layout.segments.clear();
    standin::MetadataService::SegmentLayout segment;
    segment.stripe_count = kStripes;
    segment.replication_factor = 1;
    segment.object_size = kObjectSize;
    segment.block_size = kBlockSize;
    layout.segments.push_back(segment);
    services_.metadata.SetStorageLayout(layout);
  }

  pbrpc::openResponse OpenAnswer(const std::string& name, const pbrpc::IoPolicy& policy) {
    services_.metadata.SetEffectiveIoPolicy(policy);
    return services_.metadata_client->Open(
        standin::MetadataService::kRootId, name,
        pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
  }

  // The file's objects, each stored once (block-level striping over kStripes stripes), then
  // every storage read made 2 ms slow.
  void StoreOnce(const pbrpc::openResponse& answer) {
    if (stored_) return;
    stored_ = true;
    const pbrpc::Segment& segment = answer.file_storage_descriptor().file_layout().segment(0);
    const std::string gfid = answer.file_storage_descriptor().access_capability().global_file_id();
    const std::string data(static_cast<size_t>(kObjectSize), 'd');
    for (int64_t object = 0; object * kObjectSize < kSequentialFileSize; ++object) {
      const int32_t stripe = static_cast<int32_t>(object % kStripes);
      const auto& ids = segment.stripe(stripe).device_id();
      services_.cluster.Store(std::vector<int64_t>(ids.begin(), ids.end()),
                              gfid + "#0," + std::to_string(stripe), kObjectSize, kBlockSize,
                              pbrpc::OnDiskFormat::CRC_32C, (object / kStripes) * kObjectSize,
                              data);
    }
    standin::StorageCluster::Fault slow;
    slow.kind = standin::StorageCluster::FaultKind::kSlow;
    slow.proc_id = standin::StorageCluster::kReadProcId;
    slow.count = -1;
    slow.delay = std::chrono::milliseconds(2);
    services_.cluster.AddFault(slow);
  }

  struct File {
    std::unique_ptr<CredentialsHolder> credentials;
    std::shared_ptr<FileSizeUpdater> updater;
    std::unique_ptr<DeleteFileLimiter> limiter;
    std::unique_ptr<FileIO> io;
    PlainFile* plain = nullptr;

    ~File() {
      if (io != nullptr) io->Close();
      if (updater != nullptr) updater->BlockUpdatesAndWait();
      io.reset();
    }
  };

  std::unique_ptr<File> OpenFile(const pbrpc::openResponse& answer) {
    auto file = std::make_unique<File>();
    file->credentials = std::make_unique<CredentialsHolder>(nullptr);
    file->credentials->UpdateFromOpenResponse(answer);
    file->updater = std::make_shared<FileSizeUpdater>(
        services_.mrc_client.get(), [](uint64_t, const pbrpc::OSDWriteResponse&, int64_t) {});
    file->updater->SetCredentialsUpdater(file->credentials.get());
    file->limiter = std::make_unique<DeleteFileLimiter>();
    FileIOCreationContext context;
    context.mrc_service = services_.mrc_client.get();
    context.osd_client_factory = services_.client_factory.get();
    context.credentials_holder = file->credentials.get();
    context.file_size_updater = file->updater.get();
    context.delete_file_limiter = file->limiter.get();
    file->io = CreatePlainFile(context, answer, false, 0, PagecacheStoreFunction());
    file->plain = static_cast<PlainFile*>(file->io.get());
    file->io->OpenWithPrefetch(pbrpc::SYSTEM_V_FCNTL_H_O_RDWR, answer, false, nullptr, false,
                               nullptr);
    return file;
  }

 private:
  StandinFileServices services_{"pattern_detector_ng_bench", kStripes};
  bool stored_ = false;
};

SlowStack& GetSlowStack() {
  static SlowStack* const stack = new SlowStack();  // servers and pools live until exit
  return *stack;
}

void BM_SequentialFile(benchmark::State& state) {
  const int64_t way = state.range(0);
  SlowStack& stack = GetSlowStack();
  pbrpc::IoPolicy policy;
  policy.set_enable_prefetching(way != 0);
  SetFeatureByName(way == 2 ? "pattern_detector_ng" : "nopattern_detector_ng");
  stack.StoreOnce(stack.OpenAnswer("sequential", policy));
  std::string buffer(static_cast<size_t>(kSequentialReadSize), '\0');
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<SlowStack::File> file = stack.OpenFile(stack.OpenAnswer("sequential", policy));
    state.ResumeTiming();
    for (int64_t offset = 0; offset < kSequentialFileSize; offset += kSequentialReadSize) {
      ReadResultCollector collector(kSequentialReadSize,
                                    reinterpret_cast<uint8_t*>(buffer.data()));
      const int32_t result =
          file->plain->Read(collector.GetView(), Range(offset, kSequentialReadSize), false,
                            FileIoCallback(), /*stream_id=*/1, nullptr);
      if (result != kSequentialReadSize) {
        state.SkipWithError("short read");
        break;
      }
    }
    state.PauseTiming();
    file.reset();
    state.ResumeTiming();
  }
  SetFeatureByName("nopattern_detector_ng");
  state.SetBytesProcessed(state.iterations() * kSequentialFileSize);
}
BENCHMARK(BM_SequentialFile)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// ---- The same reader through the path adapter ----

constexpr char kAdapterUser[] = "bench-user";
constexpr char kAdapterPath[] = "/sequential";

// A cluster of kStripes storage devices with the volume "sequential" (1 MiB objects over
// kStripes stripes, one replica each), the file written through a writer adapter, and a
// reader adapter; kept until exit (the clients' threads may still reach them).
class AdapterStack {
 public:
  AdapterStack() {
    uuid_ = cluster_.CreateVolume("sequential");
    standin::MetadataService::StorageLayout layout;
    layout.segments.clear();
    standin::MetadataService::SegmentLayout segment;
    segment.stripe_count = kStripes;
    segment.replication_factor = 1;
    segment.object_size = kObjectSize;
    segment.block_size = kBlockSize;
    layout.segments.push_back(segment);
    metadata()->SetStorageLayout(layout);
    writer_ = MakeAdapter("sequential_writer", &writer_options_);
    reader_ = MakeAdapter("sequential_reader", &reader_options_);
  }

  // Writes the file once through the writer (prefetching as the volume's default has it),
  // then makes every storage read 2 ms slow; false when a step failed.
  bool WriteOnce() {
    if (written_) return true;
    written_ = true;
    ScopedExplicitNamesContext context(kAdapterUser);
    FileHandle* fh = nullptr;
    if (writer_->open(kAdapterPath, O_RDWR | O_CREAT, &fh, nullptr, false, false, nullptr,
                      false) != 0) {
      return false;
    }
    const std::string chunk(static_cast<size_t>(kSequentialReadSize), 's');
    bool ok = true;
    for (int64_t offset = 0; ok && offset < kSequentialFileSize; offset += kSequentialReadSize) {
      ok = writer_->write(chunk.data(), chunk.size(), offset, /*sync=*/false, fh,
                          FileIoCallback()) == kSequentialReadSize;
    }
    ok = writer_->release(0, &fh) == 0 && ok;
    // The written bytes were kept by the request log.
    storage().ClearRequests();
    standin::StorageCluster::Fault slow;
    slow.kind = standin::StorageCluster::FaultKind::kSlow;
    slow.proc_id = standin::StorageCluster::kReadProcId;
    slow.count = -1;
    slow.delay = std::chrono::milliseconds(2);
    storage().AddFault(slow);
    return ok;
  }

  HighlevelAdapter* reader() { return reader_.get(); }
  standin::MetadataService* metadata() { return cluster_.metadata(uuid_); }
  standin::StorageCluster& storage() { return cluster_.storage(); }

 private:
  std::unique_ptr<HighlevelAdapter> MakeAdapter(const std::string& name, FuseOptions* options) {
    UseStandinRegistry(options, cluster_.registry_address());
    options->volume_ = "sequential";
    ScopedExplicitNamesContext context(kAdapterUser);
    auto adapter = std::make_unique<HighlevelAdapter>(name, options, kServiceTypeClient,
                                                      nullptr, nullptr);
    adapter->CreateClient();
    return adapter;
  }

  static standin::ClusterOptions ClusterOptions() {
    standin::ClusterOptions options;
    options.storage_devices = kStripes;
    options.volume_owner = kAdapterUser;
    return options;
  }

  standin::Cluster cluster_{ClusterOptions()};
  std::string uuid_;
  FuseOptions writer_options_;
  FuseOptions reader_options_;
  std::unique_ptr<HighlevelAdapter> writer_;
  std::unique_ptr<HighlevelAdapter> reader_;
  bool written_ = false;
};

AdapterStack& GetAdapterStack() {
  static AdapterStack* const stack = [] {
    // The plain-file stack holds the process's one buffer pool, which the clients use too.
    GetSlowStack();
    return new AdapterStack();
  }();
  return *stack;
}

void BM_SequentialAdapter(benchmark::State& state) {
  const int64_t way = state.range(0);
  AdapterStack& stack = GetAdapterStack();
  if (!stack.WriteOnce()) {
    state.SkipWithError("writing the file through the adapter failed");
    return;
  }
  pbrpc::IoPolicy policy;
  policy.set_enable_prefetching(way != 0);
  stack.metadata()->SetEffectiveIoPolicy(policy);
  SetFeatureByName(way == 2 ? "pattern_detector_ng" : "nopattern_detector_ng");
  ScopedExplicitNamesContext context(kAdapterUser);
  HighlevelAdapter* adapter = stack.reader();
  std::string buffer(static_cast<size_t>(kSequentialReadSize), '\0');
  stack.storage().ClearRequests();
  for (auto _ : state) {
    FileHandle* fh = nullptr;
    if (adapter->open(kAdapterPath, O_RDONLY, &fh, nullptr, false, false, nullptr, false) != 0) {
      state.SkipWithError("open failed");
      break;
    }
    bool ok = true;
    for (int64_t offset = 0; ok && offset < kSequentialFileSize; offset += kSequentialReadSize) {
      ReadResultCollector collector(kSequentialReadSize,
                                    reinterpret_cast<uint8_t*>(buffer.data()));
      ok = adapter->read(collector.GetView(), kSequentialReadSize, offset, fh,
                         FileIoCallback()) == kSequentialReadSize;
    }
    state.PauseTiming();
    ok = adapter->release(0, &fh) == 0 && ok;
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("a read or the release failed");
      break;
    }
  }
  const auto reads = static_cast<double>(
      stack.storage().requests(standin::StorageCluster::kReadProcId).size());
  stack.storage().ClearRequests();
  SetFeatureByName("nopattern_detector_ng");
  stack.metadata()->SetEffectiveIoPolicy(std::nullopt);
  state.counters["storage_reads_per_pass"] = reads / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * kSequentialFileSize);
}
BENCHMARK(BM_SequentialAdapter)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
}  // namespace kelvane::bench

KELVANE_BENCHMARK_MAIN_WITH_STANDIN_CPU();
