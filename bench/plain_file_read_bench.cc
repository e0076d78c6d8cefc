// Reads through PlainFile over the stand-in services on loopback.
//  - CachedRead/{PlainFile,Segment}: 4 KiB reads of cached objects through the plain file
//    against the same reads from its FileSegment directly, 1, 8 and 64 threads; the
//    difference is what the file layer adds per call.
//  - CachedRead/{HandleWithRecord,HandleWithoutRecord}: the same reads through one FileHandle
//    of a file of their own, with the open-file record a volume gives it against a handle
//    without one, 1 and 8 threads: the record's cost on the IO path.
//  - ColdSequential/{prefetch:1,prefetch:0}: a fresh open of a 256 MiB file of 4 stripes
//    read in 1 MiB calls, the classic detector prefetching against the IO policy's
//    enable_prefetching false.
//  - SlowStorageSequential/{detector:0,1,2}: the same reads of a 64 MiB file while every
//    storage read is answered 1 ms late: 0 without prefetch (the peer), 1 the classic
//    detector's per-object prefetch, 2 the rule-based detector, whose prefetches go through
//    the stripes' prefetch queues.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/access_pattern.h"
#include "base/feature_flag.h"
#include "cache/read_result.h"
#include "file/file_handle_implementation.h"
#include "file/file_size_updater.h"
#include "file/plain_file.h"
#include "io/base_file.h"
#include "io/credentials_holder.h"
#include "io/delete_file_limiter.h"
#include "io/file_segment.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.rpc.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_options.h"
#include "standin/metadata_service.h"
#include "standin/metadata_service_client.h"
#include "standin/resolver_service.h"
#include "standin/rpc_server.h"
#include "standin/storage_service.h"
#include "standin_file_services.h"
#include "threads/rpc_retry_mode.h"
#include "util/open_file_info.h"
#include "util/open_file_table_status_page.h"
#include "standin_cpu_reporter.h"

namespace kelvane::bench {
namespace {

constexpr int64_t kObjectSize = 128 * 1024;
constexpr int32_t kBlockSize = 4096;
constexpr int32_t kStripes = 4;
constexpr int64_t kColdFileSize = 256LL << 20;
constexpr int64_t kColdReadSize = 1LL << 20;
constexpr int64_t kCachedObjects = 64;

std::string Pattern(int64_t size, int64_t seed) {
  std::string data(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) {
    data[static_cast<size_t>(i)] = static_cast<char>(i * 7 + i / 4096 + seed);
  }
  return data;
}

standin::MetadataService::StorageLayout Layout() {
  standin::MetadataService::StorageLayout layout;
  layout.segments.clear();
  standin::MetadataService::SegmentLayout segment;
  segment.stripe_count = kStripes;
  segment.replication_factor = 1;
  segment.object_size = kObjectSize;
  segment.block_size = kBlockSize;
  layout.segments.push_back(segment);
  return layout;
}

// The services and the client stack of one process, as the file layer wires them.
class Stack {
 public:
  Stack() { services_.metadata.SetStorageLayout(Layout()); }

  // The answer of an open of `name` (created when new) under `policy`.
  pbrpc::openResponse OpenAnswer(const std::string& name, const pbrpc::IoPolicy& policy) {
    services_.metadata.SetEffectiveIoPolicy(policy);
    return services_.metadata_client->Open(standin::MetadataService::kRootId, name,
                                  pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
  }

  // Block-level striping: stripe s holds every kStripes-th object of the file.
  void Store(const pbrpc::openResponse& answer, int64_t size) {
    const pbrpc::Segment& segment = answer.file_storage_descriptor().file_layout().segment(0);
    const std::string gfid = answer.file_storage_descriptor().access_capability().global_file_id();
    const std::string data = Pattern(kObjectSize, 0);
    for (int64_t object = 0; object * kObjectSize < size; ++object) {
      const int32_t stripe = static_cast<int32_t>(object % kStripes);
      const auto& ids = segment.stripe(stripe).device_id();
      services_.cluster.Store(
          std::vector<int64_t>(ids.begin(), ids.end()), gfid + "#0," + std::to_string(stripe),
          kObjectSize, kBlockSize, pbrpc::OnDiskFormat::CRC_32C, (object / kStripes) * kObjectSize,
          data.substr(0, static_cast<size_t>(std::min(kObjectSize, size - object * kObjectSize))));
    }
  }

  // Every storage read from now on is answered `delay` late; zero answers at once again.
  void SetReadLatency(std::chrono::milliseconds delay) {
    services_.cluster.ClearFaults();
    if (delay.count() == 0) return;
    standin::StorageCluster::Fault fault;
    fault.kind = standin::StorageCluster::FaultKind::kSlow;
    fault.proc_id = standin::StorageCluster::kReadProcId;
    fault.count = -1;
    fault.delay = delay;
    services_.cluster.AddFault(fault);
  }

  // A plain file opened from `answer`, and what it needs.
  struct File {
    std::unique_ptr<CredentialsHolder> credentials;
    std::shared_ptr<FileSizeUpdater> updater;
    std::unique_ptr<DeleteFileLimiter> limiter;
    std::shared_ptr<FileIO> io;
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
  StandinFileServices services_{"plain_file_read_bench", kStripes};
};

Stack& GetStack() {
  static Stack* const stack = new Stack();  // servers and pools live until exit
  return *stack;
}

// A file of kCachedObjects objects, the first half of each read once; opened by the first
// thread that asks, kept until exit. `name` tells the files apart.
Stack::File* OpenCachedFile(const std::string& name) {
  Stack& stack = GetStack();
  const pbrpc::openResponse answer = stack.OpenAnswer(name, pbrpc::IoPolicy());
  stack.Store(answer, kCachedObjects * kObjectSize);
  Stack::File* opened = stack.OpenFile(answer).release();
  std::string data(static_cast<size_t>(kObjectSize / 2), '\0');
  for (int64_t object = 0; object < kCachedObjects; ++object) {
    ReadResultCollector collector(kObjectSize / 2, reinterpret_cast<uint8_t*>(data.data()));
    opened->plain->Read(collector.GetView(), Range(object * kObjectSize, kObjectSize / 2), false,
                        FileIoCallback(), 0, nullptr);
  }
  return opened;
}

Stack::File* CachedFile() {
  static Stack::File* const file = OpenCachedFile("cached");
  return file;
}

PlainFile* CachedPlainFile() { return CachedFile()->plain; }

// The handles' file, apart from the one above: threads reading different objects of one file
// make its detector take their reads for random ones (every switch between objects counts as
// a new object of little use), and random reads go around the cache to the storage.
Stack::File* HandlesFile() {
  static Stack::File* const file = OpenCachedFile("cached-handles");
  return file;
}

// Every handle reader reads in the first half of this one object: the detector then never
// leaves Undecided and every read is a cached read.
constexpr int64_t kHandleObject = 0;

// A read-only handle of the handles' file, with a record registered in an open-file table of
// its own (as a volume's open does) or without one; made once, kept until exit.
FileHandle* CachedFileHandle(bool with_record) {
  static FileHandle* const handles[2] = {
      new FileHandleImplementation(pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY, nullptr, HandlesFile()->io,
                                   nullptr, nullptr),
      new FileHandleImplementation(
          pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY, nullptr, HandlesFile()->io, nullptr,
          (new OpenFileTableStatusPage())
              ->RegisterOpenFile("bench-volume:1", 0, std::string("/cached"), false, {}))};
  return handles[with_record ? 1 : 0];
}

// `through_file`: PlainFile::Read; else FileSegment::Read of the same segment.
void CachedRead(benchmark::State& state, bool through_file) {
  PlainFile* plain = CachedPlainFile();
  FileSegment* segment = plain->GetAndFetchSegment(0, false, false, false).second;
  std::string buffer(kBlockSize, '\0');
  ReadResultCollector collector(kBlockSize, reinterpret_cast<uint8_t*>(buffer.data()));
  // The first half of one object per thread: an object whose every block was consumed may
  // leave the cache, so the reads never reach the second half.
  const int64_t blocks_per_object = kObjectSize / kBlockSize;
  const int64_t object = state.thread_index() % kCachedObjects;
  int64_t index = 0;
  for (auto _ : state) {
    const Range range(object * kObjectSize + (index % (blocks_per_object / 2)) * kBlockSize,
                      kBlockSize);
    int64_t result;
    if (through_file) {
      result = plain->Read(collector.GetView(), range, false, FileIoCallback(), 0, nullptr);
    } else {
      result = segment->Read(range, *collector.GetView(), false, IoCallback(),
                             AccessPattern::kUndecided, nullptr);
    }
    benchmark::DoNotOptimize(result);
    ++index;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CachedReadPlainFile(benchmark::State& state) { CachedRead(state, true); }
void BM_CachedReadSegment(benchmark::State& state) { CachedRead(state, false); }

// 4 KiB reads through a FileHandle shared by the threads, all in the first half of
// kHandleObject.
void CachedReadThroughHandle(benchmark::State& state, bool with_record) {
  FileHandle* handle = CachedFileHandle(with_record);
  std::string buffer(kBlockSize, '\0');
  ReadResultCollector collector(kBlockSize, reinterpret_cast<uint8_t*>(buffer.data()));
  const int64_t blocks_per_object = kObjectSize / kBlockSize;
  const int64_t object = kHandleObject;
  int64_t index = 0;
  for (auto _ : state) {
    const Range range(object * kObjectSize + (index % (blocks_per_object / 2)) * kBlockSize,
                      kBlockSize);
    const int32_t result = handle->Read(collector.GetView(), range, FileIoCallback(), nullptr);
    if (result < 0) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(result);
    ++index;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CachedReadHandleWithRecord(benchmark::State& state) {
  CachedReadThroughHandle(state, true);
}
void BM_CachedReadHandleWithoutRecord(benchmark::State& state) {
  CachedReadThroughHandle(state, false);
}
BENCHMARK(BM_CachedReadHandleWithoutRecord)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CachedReadHandleWithRecord)->Threads(1)->Threads(8)->UseRealTime();
// Fixed lengths for instruction counts under callgrind: the difference of the two forms'
// counts over 100,000 is the cost of one read.
BENCHMARK(BM_CachedReadHandleWithoutRecord)->Iterations(20000);
BENCHMARK(BM_CachedReadHandleWithoutRecord)->Iterations(120000);
BENCHMARK(BM_CachedReadHandleWithRecord)->Iterations(20000);
BENCHMARK(BM_CachedReadHandleWithRecord)->Iterations(120000);

BENCHMARK(BM_CachedReadPlainFile)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_CachedReadSegment)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

// One timed pass: a fresh open of `name` (not timed), then `size` bytes read front to back
// in reads of kColdReadSize, then the close (not timed). False after a short read.
bool ReadFreshOpenInOrder(benchmark::State& state, Stack* stack, const std::string& name,
                          const pbrpc::IoPolicy& policy, int64_t size, std::string* buffer) {
  state.PauseTiming();
  std::unique_ptr<Stack::File> file = stack->OpenFile(stack->OpenAnswer(name, policy));
  state.ResumeTiming();
  bool complete = true;
  for (int64_t offset = 0; offset < size; offset += kColdReadSize) {
    ReadResultCollector collector(kColdReadSize, reinterpret_cast<uint8_t*>(buffer->data()));
    const int32_t result = file->plain->Read(collector.GetView(), Range(offset, kColdReadSize),
                                             false, FileIoCallback(), 0, nullptr);
    if (result != kColdReadSize) {
      state.SkipWithError("short read");
      complete = false;
      break;
    }
  }
  state.PauseTiming();
  file.reset();
  state.ResumeTiming();
  return complete;
}

void BM_ColdSequential(benchmark::State& state) {
  const bool prefetch = state.range(0) != 0;
  Stack& stack = GetStack();
  pbrpc::IoPolicy policy;
  policy.set_enable_prefetching(prefetch);
  const std::string name = prefetch ? "cold-prefetch" : "cold-no-prefetch";
  const pbrpc::openResponse first = stack.OpenAnswer(name, policy);
  static bool stored[2] = {false, false};
  if (!stored[prefetch ? 1 : 0]) {
    stack.Store(first, kColdFileSize);
    stored[prefetch ? 1 : 0] = true;
  }
  std::string buffer(static_cast<size_t>(kColdReadSize), '\0');
  for (auto _ : state) {
    if (!ReadFreshOpenInOrder(state, &stack, name, policy, kColdFileSize, &buffer)) break;
  }
  state.SetBytesProcessed(state.iterations() * kColdFileSize);
}
BENCHMARK(BM_ColdSequential)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

constexpr int64_t kSlowFileSize = 64LL << 20;

void BM_SlowStorageSequential(benchmark::State& state) {
  const int64_t detector = state.range(0);
  Stack& stack = GetStack();
  pbrpc::IoPolicy policy;
  policy.set_enable_prefetching(detector != 0);
  const std::string name = "slow-" + std::to_string(detector);
  const pbrpc::openResponse first = stack.OpenAnswer(name, policy);
  stack.Store(first, kSlowFileSize);
  // The detector is chosen when a file is opened.
  if (detector == 2) {
    SetFeatureByName("pattern_detector_ng");
  } else {
    DisableFeature("pattern_detector_ng");
  }
  stack.SetReadLatency(std::chrono::milliseconds(1));
  std::string buffer(static_cast<size_t>(kColdReadSize), '\0');
  for (auto _ : state) {
    if (!ReadFreshOpenInOrder(state, &stack, name, policy, kSlowFileSize, &buffer)) break;
  }
  stack.SetReadLatency(std::chrono::milliseconds(0));
  DisableFeature("pattern_detector_ng");
  state.SetBytesProcessed(state.iterations() * kSlowFileSize);
}
BENCHMARK(BM_SlowStorageSequential)
    ->ArgName("detector")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace kelvane::bench

KELVANE_BENCHMARK_MAIN_WITH_STANDIN_CPU();
