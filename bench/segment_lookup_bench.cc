// The plain file's segment lookup on hits: PlainFile::GetAndFetchSegment (shared layout lock,
// binary search over the segment table) over files of 1, 100 and 1,000 segments, next to
// std::lower_bound over a sorted vector of segment starts under an uncontended
// pthread_rwlock_rdlock, the floor of what a lookup can cost.
//
// The files are built as the file layer builds them: a stand-in metadata service answers the
// open with a layout of N segments of one stripe (replication 1) and CreatePlainFile applies
// it. The file is never opened, so no request reaches a storage device while the runs last.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "file/plain_file.h"
#include "io/base_file.h"
#include "io/credentials_holder.h"
#include "io/delete_file_limiter.h"
#include "io/file_segment.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_options.h"
#include "standin/metadata_service.h"
#include "standin/metadata_service_client.h"
#include "standin/rpc_server.h"
#include "standin_cpu_reporter.h"

namespace kelvane::bench {
namespace {

constexpr int64_t kSegmentBytes = 1 << 20;
constexpr int kOffsets = 4096;

// Offsets spread over every segment of a file of `segments`, in a scrambled order.
std::vector<int64_t> Offsets(int segments) {
  std::vector<int64_t> offsets(kOffsets);
  uint64_t x = 88172645463325252ULL;
  for (int64_t& offset : offsets) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    offset = static_cast<int64_t>(x % static_cast<uint64_t>(segments * kSegmentBytes));
  }
  return offsets;
}

// One plain file per segment count over the stand-in metadata service. Lives as long as the
// process (the pools may still hold work at exit).
class LookupFile {
 public:
  explicit LookupFile(int segments) {
    standin::MetadataService::StorageLayout layout;
    layout.segments.clear();
    for (int i = 0; i < segments; ++i) {
      standin::MetadataService::SegmentLayout segment;
      segment.start_offset = i * kSegmentBytes;
      segment.length = kSegmentBytes;
      segment.replication_factor = 1;
      layout.segments.push_back(segment);
    }
    metadata_.SetStorageLayout(layout);
    channel_factory_.reset(CreateStandaloneRpcChannelFactory(
        RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, RPCOptions(),
        std::make_shared<rpc::SSLOptions>()));
    channel_factory_->Start();
    client_factory_ = std::make_unique<OsdClientFactory>(channel_factory_.get());
    const pbrpc::openResponse open = metadata_client_.Open(
        standin::MetadataService::kRootId, "file-" + std::to_string(segments),
        pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
    credentials_.UpdateFromOpenResponse(open);
    FileIOCreationContext context;
    context.osd_client_factory = client_factory_.get();
    context.credentials_holder = &credentials_;
    context.delete_file_limiter = &delete_limiter_;
    file_io_ = CreatePlainFile(context, open, /*direct_io_requested=*/false,
                               /*file_size_validation_mode=*/0, PagecacheStoreFunction());
    file_ = static_cast<PlainFile*>(file_io_.get());
  }

  PlainFile* file() const { return file_; }

 private:
  standin::RpcServer metadata_server_;
  standin::MetadataService metadata_{&metadata_server_};
  standin::MetadataServiceClient metadata_client_{metadata_server_.port(), "bench-volume"};
  std::unique_ptr<RpcChannelFactory> channel_factory_;
  std::unique_ptr<OsdClientFactory> client_factory_;
  CredentialsHolder credentials_{nullptr};
  DeleteFileLimiter delete_limiter_;
  std::unique_ptr<FileIO> file_io_;
  PlainFile* file_ = nullptr;
};

PlainFile* FileOf(int segments) {
  // One buffer pool per process, before the first file's servers and channels.
  static auto* buffer_pool = new ScopedGlobalBufferPool();
  static auto* files = new std::map<int, LookupFile*>();
  (void)buffer_pool;
  auto it = files->find(segments);
  if (it == files->end()) it = files->emplace(segments, new LookupFile(segments)).first;
  return it->second->file();
}

void BM_PlainFileLookupHit(benchmark::State& state) {
  const int segments = static_cast<int>(state.range(0));
  PlainFile* file = FileOf(segments);
  if (file->segment_count() != static_cast<size_t>(segments)) {
    state.SkipWithError("the file does not have the segments of its layout");
    return;
  }
  const std::vector<int64_t> offsets = Offsets(segments);
  size_t i = 0;
  for (auto _ : state) {
    const PlainFile::SegmentLookup found =
        file->GetAndFetchSegment(offsets[i], /*allocate_segment=*/false,
                                 /*adopt_truncate_epoch=*/false,
                                 /*cache_absent_segments=*/true);
    benchmark::DoNotOptimize(found.second);
    i = (i + 1) % offsets.size();
  }
}
BENCHMARK(BM_PlainFileLookupHit)->Arg(1)->Arg(100)->Arg(1000);

void BM_SortedStartsUnderRwlock(benchmark::State& state) {
  const int segments = static_cast<int>(state.range(0));
  std::vector<int64_t> starts(segments);
  for (int i = 0; i < segments; ++i) starts[i] = i * kSegmentBytes;
  const std::vector<int64_t> offsets = Offsets(segments);
  pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
  size_t i = 0;
  for (auto _ : state) {
    pthread_rwlock_rdlock(&lock);
    // The first start at or after the offset; the containing segment starts there or before.
    auto it = std::lower_bound(starts.begin(), starts.end(), offsets[i]);
    if ((it == starts.end() || *it != offsets[i]) && it != starts.begin()) --it;
    benchmark::DoNotOptimize(it);
    pthread_rwlock_unlock(&lock);
    i = (i + 1) % offsets.size();
  }
  pthread_rwlock_destroy(&lock);
}
BENCHMARK(BM_SortedStartsUnderRwlock)->Arg(1)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace kelvane::bench

KELVANE_BENCHMARK_MAIN_WITH_STANDIN_CPU();
