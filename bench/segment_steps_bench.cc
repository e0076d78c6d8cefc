// The striped segment's step loop against its peers, over stand-in devices on loopback.
//
// A 1 MiB read of a block-level segment of four stripes with 4 KiB chunks is 256 steps, each
// a 4 KiB cache hit. It runs through StripedSegment::Read, next to the same 256 cache reads
// issued straight on the stripe caches (what the segment hands down, without its loop) and a
// memcpy of the same bytes: the difference between the first two, per step, is what the
// segment adds to each step. An object-level segment of four stripes with 1 MiB objects reads
// 1 MiB in one step; it runs next to the single-stripe hit of the stripe cache alone, for the
// throughput ratio. Every object is cached and pinned before the runs, so every read is a hit
// and no request leaves the process while they run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/access_pattern.h"
#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_io.h"
#include "base/range.h"
#include "cache/read_result.h"
#include "io/base_file.h"
#include "io/credentials_holder.h"
#include "io/file_stripe.h"
#include "io/striped_segment.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_options.h"
#include "standin/metadata_service.h"
#include "standin/metadata_service_client.h"
#include "standin/resolver_service.h"
#include "standin/rpc_server.h"
#include "standin/storage_service.h"
#include "standin_stripe.h"
#include "threads/rpc_retry_mode.h"
#include "standin_cpu_reporter.h"

namespace kelvane::bench {
namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kCacheBudget = 512LL << 20;
constexpr int32_t kStripes = 4;
constexpr int64_t kSegmentBytes = 16 * kMiB;  // 4 MiB per stripe

// One file of one segment over the stand-in services, built as the file layer builds it,
// its data written, synced and every stripe object cached and pinned. Lives as long as the
// process (stripe caches may still be referenced by pool threads at exit).
class HitSegment {
 public:
  HitSegment(pbrpc::DistributionSchema::StripingMethod striping, int32_t block_size,
             int64_t object_size, const std::string& name)
      : object_size_(object_size), bytes_(Pattern(kSegmentBytes)) {
    standin::MetadataService::SegmentLayout segment;
    segment.start_offset = 0;
    segment.stripe_count = kStripes;
    segment.replication_factor = 1;
    segment.striping_method = striping;
    segment.block_size = block_size;
    segment.object_size = object_size;
    segment.crc_method = pbrpc::OnDiskFormat::CRC_32C;
    standin::MetadataService::StorageLayout layout;
    layout.segments = {segment};
    metadata_.SetStorageLayout(layout);

    RPCOptions options;
    options.retry_mode = kRetryNever;
    channel_factory_.reset(CreateRpcChannelFactory(
        "segment_steps_bench", {"127.0.0.1:" + std::to_string(registry_server_.port())},
        RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, options,
        std::make_shared<rpc::SSLOptions>(), /*resolve_for_client=*/true));
    channel_factory_->Start();
    client_factory_ = std::make_unique<OsdClientFactory>(channel_factory_.get());
    metadata_client_ =
        std::make_unique<standin::MetadataServiceClient>(metadata_server_.port(), "bench");
    const pbrpc::openResponse open = metadata_client_->Open(
        standin::MetadataService::kRootId, name,
        pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
    credentials_ = std::make_unique<CredentialsHolder>(nullptr);
    credentials_->UpdateFromOpenResponse(open);

    const pbrpc::Segment& layout_segment = open.file_storage_descriptor().file_layout().segment(0);
    const pbrpc::OnDiskFormat& format = layout_segment.on_disk_format();
    config_ = std::make_unique<CacheConfiguration>(open.effective_io_policy(), false, 0, false);
    config_->ApplyOnDiskFormat(format);
    base_file_factory_ = std::make_unique<BaseFileFactory>(
        client_factory_.get(), credentials_.get(), format, config_.get(), nullptr);
    segment_ = std::make_unique<StripedSegment>(
        *base_file_factory_, open.file_storage_descriptor().access_capability().global_file_id(),
        0, std::numeric_limits<int64_t>::max(), object_size, block_size, 1,
        layout_segment.distribution(), /*writeable=*/true, nullptr, nullptr);
    segment_->SetFileHasJustBeenCreated();

    // Through the segment: every step of the write is a step of a later read.
    for (int64_t offset = 0; offset < kSegmentBytes; offset += object_size) {
      segment_->Write(offset / object_size, Range(0, object_size), bytes_.data() + offset,
                      /*sync=*/false, /*odirect=*/false, IoCallback(), /*deallocate=*/false,
                      std::nullopt, AccessPattern::kSequential);
    }
    segment_->Sync();
    segment_->DropCachedObjects();
    const int64_t stripe_objects = kSegmentBytes / kStripes / object_size;
    for (int32_t s = 0; s < kStripes; ++s) {
      for (int64_t n = 0; n < stripe_objects; ++n) {
        CacheAndPin(segment_->stripe(s)->GetObjectCacheIO(), n, object_size);
      }
    }
  }

  StripedSegment* segment() { return segment_.get(); }
  int64_t object_size() const { return object_size_; }
  int64_t objects() const { return kSegmentBytes / object_size_; }
  const std::string& bytes() const { return bytes_; }

 private:
  const int64_t object_size_;
  const std::string bytes_;
  standin::RpcServer registry_server_;
  standin::ResolverService resolver_{&registry_server_};
  standin::StorageCluster cluster_{kStripes, &resolver_};
  standin::RpcServer metadata_server_;
  standin::MetadataService metadata_{&metadata_server_};
  std::unique_ptr<standin::MetadataServiceClient> metadata_client_;
  std::unique_ptr<RpcChannelFactory> channel_factory_;
  std::unique_ptr<OsdClientFactory> client_factory_;
  std::unique_ptr<CredentialsHolder> credentials_;
  std::unique_ptr<CacheConfiguration> config_;
  std::unique_ptr<BaseFileFactory> base_file_factory_;
  std::unique_ptr<StripedSegment> segment_;
};

// Block level, 4 KiB chunks in 1 MiB objects: 256 steps per segment object.
HitSegment* BlockLevel() {
  static HitSegment* const segment =
      new HitSegment(pbrpc::DistributionSchema::BLOCK_LEVEL, 4096, kMiB, "block-level");
  return segment;
}

// Object level, 1 MiB objects: one step per segment object.
HitSegment* ObjectLevel() {
  static HitSegment* const segment =
      new HitSegment(pbrpc::DistributionSchema::OBJECT_LEVEL, 4096, kMiB, "object-level");
  return segment;
}

void SegmentRead(benchmark::State& state, HitSegment* hits) {
  std::vector<uint8_t> buffer(kMiB);
  int64_t object_no = 0;
  for (auto _ : state) {
    ReadResultCollector collector(kMiB, buffer.data());
    const int64_t bytes =
        hits->segment()->Read(object_no, Range(0, kMiB), collector.GetView(), false,
                              IoCallback(), AccessPattern::kSequential, nullptr);
    if (bytes != kMiB) {
      state.SkipWithError("short read");
      break;
    }
    object_no = (object_no + 1) % hits->objects();
  }
  state.SetBytesProcessed(state.iterations() * kMiB);
}

void BM_SegmentReadBlockLevel256Steps(benchmark::State& state) {
  SegmentRead(state, BlockLevel());
  state.counters["steps"] = 256;
}
BENCHMARK(BM_SegmentReadBlockLevel256Steps)->UseRealTime();

// The 256 cache reads the segment issues for one segment object, planned before the run.
void BM_StepsStraightOnTheCaches(benchmark::State& state) {
  HitSegment* hits = BlockLevel();
  StripedSegment* segment = hits->segment();
  struct Step {
    ObjectCacheIO* cache;
    int64_t stripe_object_no;
    Range range;
    int64_t done;
  };
  std::vector<std::vector<Step>> plans(hits->objects());
  for (int64_t object_no = 0; object_no < hits->objects(); ++object_no) {
    for (int64_t done = 0; done < kMiB;) {
      int32_t stripe_no = 0;
      Range op_range;
      segment->CalculateOperationParameters(object_no, Range(0, kMiB), done, &stripe_no,
                                            &op_range, kStripes);
      plans[object_no].push_back({segment->stripe(stripe_no)->GetObjectCacheIO(),
                                  object_no / kStripes, op_range, done});
      done += op_range.size();
    }
  }
  std::vector<uint8_t> buffer(kMiB);
  int64_t object_no = 0;
  for (auto _ : state) {
    ReadResultCollector collector(kMiB, buffer.data());
    int64_t total = 0;
    for (const Step& step : plans[object_no]) {
      total += step.cache->Read(step.stripe_object_no, step.range,
                                ReadResultView(*collector.GetView(), step.done, step.range.size()),
                                false, 0, IoCallback(), AccessPattern::kSequential, nullptr);
    }
    if (total != kMiB) {
      state.SkipWithError("short read");
      break;
    }
    object_no = (object_no + 1) % hits->objects();
  }
  state.SetBytesProcessed(state.iterations() * kMiB);
}
BENCHMARK(BM_StepsStraightOnTheCaches)->UseRealTime();

void BM_Memcpy1MiB(benchmark::State& state) {
  const std::string& bytes = BlockLevel()->bytes();
  std::vector<char> buffer(kMiB);
  int64_t object_no = 0;
  for (auto _ : state) {
    std::memcpy(buffer.data(), bytes.data() + object_no * kMiB, kMiB);
    benchmark::ClobberMemory();
    object_no = (object_no + 1) % (kSegmentBytes / kMiB);
  }
  state.SetBytesProcessed(state.iterations() * kMiB);
}
BENCHMARK(BM_Memcpy1MiB)->UseRealTime();

void BM_SegmentReadObjectLevelOneStep(benchmark::State& state) {
  SegmentRead(state, ObjectLevel());
}
BENCHMARK(BM_SegmentReadObjectLevelOneStep)->UseRealTime();

// The single-stripe hit of the stripe cache alone: a 1 MiB buffer-backed read of one of 16
// cached and pinned objects, as the stripe cache's own benchmark reads them.
class SingleStripe {
 public:
  static SingleStripe* Get() {
    static SingleStripe* const stripe = new SingleStripe();
    return stripe;
  }
  ObjectCacheIO* cache() { return stripe_.cache(); }

 private:
  static pbrpc::OnDiskFormat Format() {
    pbrpc::OnDiskFormat format;
    format.set_block_size_bytes(4096);
    format.set_object_size_bytes(kMiB);
    format.set_crc_method(pbrpc::OnDiskFormat::CRC_32_ISCSI);
    return format;
  }
  SingleStripe() : stripe_("bench-single", Format(), pbrpc::IoPolicy(), kSegmentBytes) {
    stripe_.cluster()->Store({1}, "bench-single", kMiB, 4096, pbrpc::OnDiskFormat::CRC_32_ISCSI,
                             0, Pattern(kSegmentBytes));
    for (int64_t n = 0; n < kSegmentBytes / kMiB; ++n) CacheAndPin(stripe_.cache(), n, kMiB);
  }
  StandinStripe stripe_;
};

void BM_SingleStripeHit1MiB(benchmark::State& state) {
  ObjectCacheIO* cache = SingleStripe::Get()->cache();
  std::vector<uint8_t> buffer(kMiB);
  int64_t object_no = 0;
  for (auto _ : state) {
    ReadResultCollector collector(kMiB, buffer.data());
    if (cache->Read(object_no, Range(0, kMiB), *collector.GetView(), false, 0, IoCallback(),
                    AccessPattern::kSequential, nullptr) != kMiB) {
      state.SkipWithError("short read");
      break;
    }
    object_no = (object_no + 1) % (kSegmentBytes / kMiB);
  }
  state.SetBytesProcessed(state.iterations() * kMiB);
}
BENCHMARK(BM_SingleStripeHit1MiB)->UseRealTime();

}  // namespace
}  // namespace kelvane::bench

int main(int argc, char** argv) {
  // Buffers may be released by threads still running at exit.
  new kelvane::ScopedGlobalBufferPool();
  kelvane::ObjectCacheAllocator::GetInstance()->SetTotalCacheSize(kelvane::bench::kCacheBudget);
  benchmark::Initialize(&argc, argv);
  kelvane::bench::RunBenchmarksWithStandinCpu();
  benchmark::Shutdown();
  return 0;
}
