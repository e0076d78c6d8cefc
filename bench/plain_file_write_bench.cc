// What the plain file adds to a write: 4 KiB writes that hit cached objects, through
// PlainFile::Write next to the same writes handed straight to the file's FileSegment, on 1, 8
// and 64 threads. The file has one segment of one stripe over a stand-in device on loopback;
// every object of the 1 MiB region written is in the cache before the runs, so no write
// waits for a storage request (write-back runs in the background either way).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/access_pattern.h"
#include "base/range.h"
#include "file/file_size_updater.h"
#include "file/plain_file.h"
#include "io/credentials_holder.h"
#include "io/delete_file_limiter.h"
#include "io/file_segment.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.rpc.h"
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
#include "standin_file_services.h"
#include "standin_cpu_reporter.h"

namespace kelvane::bench {
namespace {

constexpr int64_t kWrite = 4096;
constexpr int64_t kRegion = 1 << 20;
constexpr int64_t kSlots = kRegion / kWrite;

// One open plain file over the stand-in services, built as the file layer builds it. Lives
// as long as the process (pool threads may still reach it at exit).
class WriteTarget {
 public:
  WriteTarget() : bytes_(Pattern(kRegion)) {
    standin::MetadataService::SegmentLayout segment;
    segment.start_offset = 0;
    segment.stripe_count = 1;
    segment.replication_factor = 1;
    standin::MetadataService::StorageLayout layout;
    layout.segments = {segment};
    services_.metadata.SetStorageLayout(layout);

    const uint32_t flags = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
    const pbrpc::openResponse open =
        services_.metadata_client->Open(standin::MetadataService::kRootId, "written", flags);
    credentials_ = std::make_unique<CredentialsHolder>(nullptr);
    credentials_->UpdateFromOpenResponse(open);
    updater_ = std::make_shared<FileSizeUpdater>(
        services_.mrc_client.get(), [](uint64_t, const pbrpc::OSDWriteResponse&, int64_t) {});
    updater_->SetCredentialsUpdater(credentials_.get());
    delete_limiter_ = std::make_unique<DeleteFileLimiter>();

    FileIOCreationContext context;
    context.mrc_service = services_.mrc_client.get();
    context.osd_client_factory = services_.client_factory.get();
    context.credentials_holder = credentials_.get();
    context.file_size_updater = updater_.get();
    context.delete_file_limiter = delete_limiter_.get();
    file_io_ = CreatePlainFile(context, open, /*direct_io_requested=*/false,
                               /*file_size_validation_mode=*/0, PagecacheStoreFunction());
    file_ = static_cast<PlainFile*>(file_io_.get());
    file_->OpenWithPrefetch(flags, open, /*may_retry_open=*/false, nullptr,
                            /*preopen_prefetch=*/false, nullptr);
    // Quiet now: no lookup runs beside this one.
    segment_ = file_->FindSegment(0).second;
    // Brings every object of the region into the cache.
    file_->Write(bytes_.data(), Range(0, kRegion), /*sync=*/true, /*direct=*/false,
                 FileIoCallback(), false, false, std::nullopt, 0);
  }

  PlainFile* file() { return file_; }
  FileSegment* segment() { return segment_; }
  const char* data(int64_t slot) const { return bytes_.data() + slot * kWrite; }

 private:
  const std::string bytes_;
  StandinFileServices services_{"plain_file_write_bench", 1};
  std::unique_ptr<CredentialsHolder> credentials_;
  std::shared_ptr<FileSizeUpdater> updater_;
  std::unique_ptr<DeleteFileLimiter> delete_limiter_;
  std::unique_ptr<FileIO> file_io_;
  PlainFile* file_ = nullptr;
  FileSegment* segment_ = nullptr;
};

WriteTarget* Target() {
  static WriteTarget* const target = new WriteTarget();
  return target;
}

// Each thread walks its own slots of the region, 4 KiB at a time.
template <typename WriteFn>
void RunWrites(benchmark::State& state, WriteFn write) {
  WriteTarget* target = Target();
  int64_t slot = state.thread_index() % kSlots;
  for (auto _ : state) {
    write(target, slot);
    slot = (slot + state.threads()) % kSlots;
  }
  state.SetBytesProcessed(state.iterations() * kWrite);
}

void BM_PlainFileWrite4K(benchmark::State& state) {
  RunWrites(state, [](WriteTarget* target, int64_t slot) {
    const int64_t result = target->file()->Write(
        target->data(slot), Range(slot * kWrite, kWrite), /*sync=*/false, /*direct=*/false,
        FileIoCallback(), /*deallocate=*/false, false, std::nullopt, 0);
    benchmark::DoNotOptimize(result);
  });
}
BENCHMARK(BM_PlainFileWrite4K)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

void BM_FileSegmentWrite4K(benchmark::State& state) {
  RunWrites(state, [](WriteTarget* target, int64_t slot) {
    target->segment()->Write(Range(slot * kWrite, kWrite), target->data(slot), /*sync=*/false,
                             /*odirect=*/false, IoCallback(), /*deallocate=*/false,
                             std::nullopt, AccessPattern::kRandom);
  });
}
BENCHMARK(BM_FileSegmentWrite4K)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

}  // namespace
}  // namespace kelvane::bench

KELVANE_BENCHMARK_MAIN_WITH_STANDIN_CPU();
