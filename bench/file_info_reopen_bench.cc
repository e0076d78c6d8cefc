// The open of a file already open on this client, served from its stored open state, against
// the kernel's open(2) and close(2) of a file on tmpfs:
//  - FromOpenState/live: MaybeCreateFileHandleFromOpenState over the live FileIO (another
//    handle keeps it) and the close of the handle, 1 and 8 threads;
//  - FromOpenState/lazily_closed: the same on a file without handles, so every open re-creates
//    the FileIO from the stored state and every close releases it (1 thread);
//  - Tmpfs: open(2) + close(2) of a file in /dev/shm, 1 and 8 threads.
// The FileInfo runs over the stand-in services on loopback; a file kept open without handles
// sends nothing on reopen.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/kelvane_exception.h"
#include "file/file_handle.h"
#include "file/file_info.h"
#include "file/volume_interface.h"
#include "inode_bench_support.h"
#include "io/base_file.h"
#include "io/delete_file_limiter.h"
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
#include "tmpfs_open_close.h"
#include "util/open_file_info.h"
#include "standin_cpu_reporter.h"

namespace kelvane::bench {
namespace {

constexpr char kUser[] = "bench-user";

pbrpc::UserCredentials Caller() {
  pbrpc::UserCredentials credentials;
  credentials.set_username(kUser);
  credentials.add_groups("bench");
  return credentials;
}

// What an open file asks of its volume; every thread serves the same caller.
class BenchVolume : public QuietVolume {
 public:
  std::optional<pbrpc::UserCredentials> GetCallerCredentials() override { return Caller(); }
};

// The services and one FileInfo per file, wired as the volume wires them; kept until exit.
class Stack {
 public:
  Stack() {
    standin::MetadataService::StorageLayout layout;
    layout.segments.clear();
    standin::MetadataService::SegmentLayout segment;
    segment.stripe_count = 1;
    segment.replication_factor = 1;
    segment.object_size = 128 * 1024;
    segment.block_size = 4096;
    layout.segments.push_back(segment);
    services_.metadata.SetStorageLayout(layout);
  }

  // A FileInfo of a new file `name` opened once read-write by the caller; `keep` receives
  // that open's handle (none: closed again, the file stays open without handles).
  std::shared_ptr<FileInfo> OpenFile(const std::string& name, std::unique_ptr<FileHandle>* keep) {
    const uint32_t flags = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
    const auto answer = std::make_shared<const pbrpc::openResponse>(
        services_.metadata_client->Open(standin::MetadataService::kRootId, name, flags));
    auto* info = new FileInfo(
        &volume_, services_.mrc_client.get(), services_.client_factory.get(), &limiter_,
        answer->file_storage_descriptor().access_capability().global_file_id(), name,
        file_id_t(standin::MetadataService::kRootId), "bench-client", "/" + name,
        CredentialsHolder::TriggerRenewalCallback(), std::make_shared<OpenFileInfo>(),
        [](file_id_t, const pbrpc::OSDWriteResponse&, int64_t) {}, false, false,
        FileIOFactory::InvalidateEntryCallback());
    std::shared_ptr<FileInfo> shared(info, [](FileInfo* file_info) {
      file_info->CloseFileInfo();
      delete file_info;
    });
    std::unique_ptr<FileHandle> handle = shared->CreateFileHandle(
        answer, flags, false, 0, Caller(), false, false, nullptr, PagecacheStoreFunction());
    if (keep != nullptr) *keep = std::move(handle);
    return shared;
  }

 private:
  StandinFileServices services_{"file_info_reopen_bench", 3};
  BenchVolume volume_;
  DeleteFileLimiter limiter_;
};

Stack& GetStack() {
  static Stack* const stack = new Stack();  // servers and pools live until exit
  return *stack;
}

void ReopenAndClose(benchmark::State& state, FileInfo* info, bool ignore_other_holders) {
  for (auto _ : state) {
    std::unique_ptr<FileHandle> handle = info->MaybeCreateFileHandleFromOpenState(
        kUser, pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY, false, PagecacheStoreFunction(),
        ignore_other_holders);
    if (handle == nullptr) {
      state.SkipWithError("the stored open state served no handle");
      break;
    }
    handle->Close();
    handle.reset();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FromOpenStateLive(benchmark::State& state) {
  // One file for every thread; the handle of its first open keeps the FileIO alive.
  static std::unique_ptr<FileHandle>* const kept = new std::unique_ptr<FileHandle>();
  static FileInfo* const info = GetStack().OpenFile("live", kept).get();
  ReopenAndClose(state, info, /*ignore_other_holders=*/true);
}
BENCHMARK(BM_FromOpenStateLive)->Name("FromOpenState/live")->Threads(1)->Threads(8)->UseRealTime();

void BM_FromOpenStateLazilyClosed(benchmark::State& state) {
  static FileInfo* const info = [] {
    std::shared_ptr<FileInfo> shared = GetStack().OpenFile("lazily_closed", nullptr);
    new std::shared_ptr<FileInfo>(shared);  // the volume's table: kept until exit
    return shared.get();
  }();
  ReopenAndClose(state, info, /*ignore_other_holders=*/false);
}
BENCHMARK(BM_FromOpenStateLazilyClosed)->Name("FromOpenState/lazily_closed")->Threads(1)->UseRealTime();

void BM_Tmpfs(benchmark::State& state) {
  static const std::string path = [] {
    const std::string made = TmpfsPath("file_info_reopen_bench", 0);
    MakeTmpfsFile(made);
    return made;
  }();
  OpenAndCloseTmpfsFile(state, path);
}
BENCHMARK(BM_Tmpfs)->Name("Tmpfs")->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace kelvane::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kelvane::bench::RunBenchmarksWithStandinCpu();
  benchmark::Shutdown();
  unlink(kelvane::bench::TmpfsPath("file_info_reopen_bench", 0).c_str());
  return 0;
}
