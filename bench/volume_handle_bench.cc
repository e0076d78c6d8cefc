// The volume's open-file tables under load, on a started VolumeHandle over the stand-in
// services on loopback:
//  - OpenFromOpenFile: the open of a file already open here (table hit, handle from the
//    stored open state, another handle keeps the FileIO) plus the close of the handle; each
//    thread has a file of its own; 1, 8 and 64 threads;
//  - Tmpfs: open(2) + close(2) of a file in /dev/shm, one file per thread, same thread counts;
//  - RenewalPass: one RenewAllCredentials(1000) over 100,000 open files (without FileIO), while
//    another thread opens an open file (table hit) and creates and releases new files in a
//    loop: pass_ms is the pass, hit_max_us / create_max_us the slowest open begun during it.
// Compare sides of one invocation only (run-bench.sh --threads).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "file/file_handle.h"
#include "file/file_info.h"
#include "file/file_info_interface.h"
#include "foundation/RESOLVER.pb.h"
#include "inode_bench_support.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "options/options.h"
#include "standin/metadata_service.h"
#include "standin/resolver_service.h"
#include "standin_file_services.h"
#include "tmpfs_open_close.h"
#include "volume/inode_operations.h"
#include "volume/volume_handle.h"
#include "volume/volume_handle_options.h"
#include "standin_cpu_reporter.h"

namespace kelvane::bench {
namespace {

constexpr char kUser[] = "bench-user";
constexpr char kVolume[] = "bench-volume";
constexpr int kOpenFiles = 64;  // one per thread of the largest run
constexpr int kRenewedFiles = 100000;
constexpr uint32_t kCreateFlags = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
constexpr uint32_t kReadFlags = pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;

std::string GlobalId(int64_t file_id) {
  return std::string(kVolume) + ":" + std::to_string(file_id);
}

// The services and one started volume; kept until exit (pool threads may still reach them).
class Stack {
 public:
  Stack() {
    standin::MetadataService::StorageLayout layout;
    layout.segments.front().replication_factor = 1;
    services_.metadata.SetStorageLayout(layout);
    services_.resolver.SetTarget(
        std::string("volume:") + kVolume, resolver::RESOLVED,
        {standin::ResolverService::Endpoint("127.0.0.1", services_.metadata_server.port())});
    // No periodic pass or collection of its own during a run.
    kPeriodicVolumeTasksIntervalS.Set(24 * 3600);
    volume_ =
        std::make_shared<VolumeHandle>(nullptr, "bench-client", services_.channel_factory.get(),
                                       kVolume, &options_, "registry-client:", "", nullptr);
    volume_->Start("bench");
    ScopedExplicitNamesContext context(kUser);
    for (int i = 0; i < kOpenFiles; ++i) {
      pbrpc::Stat stat;
      handles_.push_back(volume_->GetInodeOperations()->Create(
          0, file_id_t(standin::MetadataService::kRootId), "open-" + std::to_string(i),
          kCreateFlags, false, 0644, 022, InodeOperations::InvalidateEntryCallback(), &stat,
          nullptr));
      open_ids_.push_back(handles_.back()->GetFileId());
    }
  }

  VolumeHandle* volume() { return volume_.get(); }
  // Closes the files and stops the volume, which waits for the renewals in flight, so that
  // none runs into the exit.
  void Stop() {
    renewed_.clear();
    for (std::unique_ptr<FileHandle>& handle : handles_) handle->Close();
    handles_.clear();
    volume_->Stop();
  }
  file_id_t open_id(int index) const { return open_ids_[static_cast<size_t>(index)]; }

  // The FileInfo of a new file of the stand-in, made by the volume as an open by id makes it
  // and given its capability; kept open by the caller's pointer.
  std::shared_ptr<FileInfo> NewOpenFile(const std::string& name) {
    const int64_t id = services_.metadata.CreateFile(standin::MetadataService::kRootId, name);
    auto file_info = std::static_pointer_cast<FileInfo>(volume_->GetFileInfoOrCreate(
        GlobalId(id), file_id_t(standin::MetadataService::kRootId), nullptr, false, name, false,
        VolumeInterface::PrefetchCallback(), false, false, false,
        VolumeInterface::InvalidateEntryCallback()));
    pbrpc::openResponse response;
    *response.mutable_file_storage_descriptor() =
        services_.metadata.StorageDescriptor(kVolume, id, /*writable=*/true);
    file_info->UpdateCredentialsFromOpenResponse(response);
    return file_info;
  }

  // Opens kRenewedFiles files once.
  void FillForRenewal() {
    if (!renewed_.empty()) return;
    renewed_.reserve(kRenewedFiles);
    for (int i = 0; i < kRenewedFiles; ++i) {
      renewed_.push_back(NewOpenFile("renewed-" + std::to_string(i)));
    }
  }

 private:
  StandinFileServices services_{"volume_handle_bench", 1};
  Options options_;
  std::shared_ptr<VolumeHandle> volume_;
  std::vector<std::unique_ptr<FileHandle>> handles_;
  std::vector<file_id_t> open_ids_;
  std::vector<std::shared_ptr<FileInfo>> renewed_;
};

std::atomic<Stack*> made_stack{nullptr};

Stack& GetStack() {
  static Stack* const stack = new Stack();  // servers, pools and the volume live until exit
  made_stack.store(stack);
  return *stack;
}

// One open from the stored state and its close; false when no handle came.
bool OpenAndClose(VolumeHandle* volume, file_id_t file_id) {
  bool found = false;
  std::unique_ptr<FileHandle> handle =
      volume->OpenFromOpenFile(file_id, kUser, kReadFlags, false, &found,
                               VolumeInterface::PrefetchCallback(), PagecacheStoreFunction(),
                               /*ignore_other_holders=*/true);
  if (handle == nullptr) return false;
  handle->Close();
  return true;
}

void BM_OpenFromOpenFile(benchmark::State& state) {
  Stack& stack = GetStack();
  ScopedExplicitNamesContext context(kUser);
  const file_id_t file_id = stack.open_id(state.thread_index());
  for (auto _ : state) {
    if (!OpenAndClose(stack.volume(), file_id)) {
      state.SkipWithError("the open file served no handle");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenFromOpenFile)
    ->Name("OpenFromOpenFile")
    ->Threads(1)
    ->Threads(8)
    ->Threads(64)
    ->UseRealTime();

constexpr char kTmpfsPrefix[] = "volume_handle_bench";

void BM_Tmpfs(benchmark::State& state) {
  static const bool made = [] {
    for (int i = 0; i < kOpenFiles; ++i) {
      if (!MakeTmpfsFile(TmpfsPath(kTmpfsPrefix, i))) return false;
    }
    return true;
  }();
  if (!made) {
    state.SkipWithError("the tmpfs files could not be made");
    return;
  }
  OpenAndCloseTmpfsFile(state, TmpfsPath(kTmpfsPrefix, state.thread_index()));
}
BENCHMARK(BM_Tmpfs)->Name("Tmpfs")->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

int64_t MicrosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Names of the files opened during passes, unique over repeated runs.
std::atomic<int> created_names{0};

void BM_RenewalPass(benchmark::State& state) {
  Stack& stack = GetStack();
  stack.FillForRenewal();
  int64_t pass_us = 0;
  int64_t hit_max_us = 0;
  int64_t create_max_us = 0;
  int64_t opens = 0;
  int round = 0;
  for (auto _ : state) {
    std::atomic<bool> warm{false};
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    // Opens while the pass runs: a hit of an open file, then a new file made and released.
    std::thread opener([&] {
      ScopedExplicitNamesContext context(kUser);
      // An open counts when it overlapped the pass: begun before its end, ended after its
      // start.
      const auto overlapped = [&](bool begun_after_pass) {
        return !begun_after_pass && started.load() && warm.load();
      };
      while (!done.load()) {
        bool begun_after_pass = done.load();
        auto start = std::chrono::steady_clock::now();
        OpenAndClose(stack.volume(), stack.open_id(0));
        if (overlapped(begun_after_pass)) {
          hit_max_us = std::max(hit_max_us, MicrosSince(start));
          ++opens;
        }
        begun_after_pass = done.load();
        start = std::chrono::steady_clock::now();
        stack.NewOpenFile("created-" + std::to_string(created_names.fetch_add(1)));
        if (overlapped(begun_after_pass)) {
          create_max_us = std::max(create_max_us, MicrosSince(start));
          ++opens;
        }
        warm.store(true);
      }
    });
    // The opener's first round (connections, first FileIO) is not measured.
    while (!warm.load()) std::this_thread::yield();
    started.store(true);
    const auto start = std::chrono::steady_clock::now();
    stack.volume()->RenewAllCredentials(1000);
    pass_us += MicrosSince(start);
    done.store(true);
    opener.join();
    ++round;
  }
  state.counters["pass_ms"] =
      static_cast<double>(pass_us) / 1000.0 / static_cast<double>(std::max(1, round));
  state.counters["hit_max_us"] = static_cast<double>(hit_max_us);
  state.counters["create_max_us"] = static_cast<double>(create_max_us);
  state.counters["opens_during"] = static_cast<double>(opens);
}
BENCHMARK(BM_RenewalPass)->Name("RenewalPass/100000")->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvane::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kelvane::bench::RunBenchmarksWithStandinCpu();
  benchmark::Shutdown();
  if (kelvane::bench::Stack* stack = kelvane::bench::made_stack.load()) stack->Stop();
  for (int i = 0; i < kelvane::bench::kOpenFiles; ++i) {
    unlink(kelvane::bench::TmpfsPath(kelvane::bench::kTmpfsPrefix, i).c_str());
  }
  return 0;
}
