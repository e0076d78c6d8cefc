// Multi-stripe operations of a 4+2 coded segment on six stand-in devices against their peers
// through the same clients: a commit against six bare commitEcState calls sent at once and
// awaited together; the write-back of one row of 1 MiB objects against six bare 1 MiB writes
// sent at once (only the requests are timed; refilling the row is not). A refused request
// ends its benchmark with an error, so that no figure times refusals. And the stripe
// state's per-call costs at 4+2 and at 64+64 stripes of 10,000 rows (ReflectWrite,
// GetRestorePlan, ValidateStripesAreCommitable).
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/access_pattern.h"
#include "base/kelvane_exception.h"
#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/file_size_sink.h"
#include "cache/object_cache_io.h"
#include "cache/storage_io.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.rpc.h"
#include "ec/ec_commit_operation.h"
#include "ec/ec_lease_holder.h"
#include "ec/ec_retry_loop.h"
#include "ec/ec_state_holder.h"
#include "ec/ec_writeback_operation.h"
#include "io/base_file.h"
#include "io/file_stripe.h"
#include "net/buffer_view.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/async_call.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "rpc/rpc_options.h"
#include "standin/storage_service.h"
#include "threads/rpc_retry_mode.h"
#include "threads/thread_pool_executor.h"
#include "standin_cpu_reporter.h"

namespace kelvane::bench {
namespace {

constexpr int kOpDataStripes = 4;
constexpr int kOpStripes = 6;
constexpr int64_t kOpObject = 1 << 20;
constexpr int32_t kOpBlock = 4096;
constexpr int64_t kOpRows = 16;

class NoSegment : public FileSizeSinkWithSource {
 public:
  bool MarkFileSizeDirty() override { return true; }
  void HandleNewDataStripeFileSizeRecord(
      int64_t, const pbrpc::UpdateFileSizeRequest_FileSizeRecord&) override {}
  void HandleNewCodingStripeFileSizeRecord(
      int64_t, const pbrpc::UpdateFileSizeRequest_FileSizeRecord&) override {}
};

// Six stand-in devices and the clients' channel factory, shared by the coded files of the
// process; lives as long as the process (pool threads may still refer to the clients at exit).
struct Devices {
  Devices() : cluster(kOpStripes, nullptr, /*record=*/false) {
    RPCOptions options;
    options.retry_mode = kRetryNever;
    options.request_timeout_s = 30;
    factory.reset(CreateStandaloneRpcChannelFactory(
        RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, options,
        std::make_shared<rpc::SSLOptions>()));
    factory->Start();
    config = std::make_unique<CacheConfiguration>(pbrpc::IoPolicy(), false, 0, false);
    format.set_block_size_bytes(kOpBlock);
    format.set_object_size_bytes(kOpObject);
    config->ApplyOnDiskFormat(format);
  }

  ScopedGlobalBufferPool buffer_pool;
  standin::StorageCluster cluster;
  std::unique_ptr<RpcChannelFactory> factory;
  std::unique_ptr<CacheConfiguration> config;
  pbrpc::OnDiskFormat format;
};

Devices& SharedDevices() {
  static Devices* const devices = new Devices();
  return *devices;
}

// One coded file on the six devices: a stripe client per device and a held lease. Each
// benchmark family has a file of its own, because the devices check a commit's expected
// object commit ids against the ones they hold: a write of one family would make every
// commit of the other refused, and the commit operation would retry that refusal for ever.
// Ids come from one increasing sequence per file, however often a benchmark is started.
struct CodedStripes {
  explicit CodedStripes(const std::string& file_id) : devices(SharedDevices()) {
    std::vector<EcLeaseStripe> lease_stripes;
    for (int32_t stripe = 0; stripe < kOpStripes; ++stripe) {
      rpc::RpcChannel* channel =
          devices.factory->CreateRpcChannel({devices.cluster.DirectTarget(stripe + 1)});
      // Requests carry the on-disk format, as the file layer's do: without it the device
      // assumes its default object size and refuses every block beyond it. The lease's
      // requests, sent straight through the client, get the file id here.
      channel->SetPrepareCallback([format = devices.format, file_id](
                                      google::protobuf::Message* message, const std::string&,
                                      pbrpc::RPCHeader::ErrorResponse*) {
        auto* request = dynamic_cast<osd::StorageServiceRequest*>(message);
        if (request == nullptr) return;
        *request->mutable_on_disk_format() = format;
        if (request->storage_file_id().empty()) request->set_storage_file_id(file_id);
      });
      auto file = std::make_unique<BaseFile>(
          file_id, 0, stripe, devices.format, devices.config.get(), nullptr,
          std::make_unique<osd::StorageService>(channel), true, nullptr,
          StorageRequestCallback());
      owned.push_back(std::make_unique<FileStripe>(stripe, kOpDataStripes, kOpObject,
                                                   std::move(file), &segment,
                                                   [](const FileSizeRecord&) {},
                                                   StripeObjectCallback(),
                                                   PagecacheStoreCallback()));
      stripes.push_back(owned.back().get());
      // A new stripe file: its size is known to be empty.
      pbrpc::OSDWriteResponse empty;
      empty.set_size_in_bytes(0);
      empty.set_truncate_epoch(0);
      stripes.back()->GetObjectCacheIO()->file_size_holder()->SetFromResponse(empty);
      lease_stripes.push_back(EcLeaseStripe{stripes.back()->GetBaseFile()->GetOsdClient(), 0});
    }
    auto fresh = std::make_unique<StripeStates>(kOpStripes);
    for (StripeState& s : *fresh) s.health = StripeHealth::HEALTHY;
    state.Update(&fresh);
    leases = std::make_unique<EcLeaseHolder>(&state, std::move(lease_stripes), kOpDataStripes,
                                             file_id, 0, file_id, nullptr);
    WriteResponses responses(kOpStripes);
    lease = std::make_unique<EcLeaseReference>(leases->TryAcquireFastLease(true, &responses));
  }

  Devices& devices;
  NoSegment segment;
  std::vector<std::unique_ptr<FileStripe>> owned;
  std::vector<FileStripe*> stripes;
  EcStateHolder state{"bench", 0, kOpRows * kOpDataStripes * kOpObject, kOpDataStripes,
                      kOpStripes - kOpDataStripes, kOpBlock, kOpObject, 1, kOpRows, false, 1,
                      nullptr};
  std::unique_ptr<EcLeaseHolder> leases;
  std::unique_ptr<EcLeaseReference> lease;
  ThreadPoolExecutor executor{"ec_stripes_bench", 8};
  int64_t next_id = 1;
};

// The commit family's file: nothing is ever written to it, so its object commit id lists
// stay empty on the devices and in the state.
CodedStripes& CommitFile() {
  static CodedStripes* const stripes = new CodedStripes("bench-commit");
  return *stripes;
}

// The write-back family's file: the operation writes row 0, the bare writes object 1.
CodedStripes& WritebackFile() {
  static CodedStripes* const stripes = new CodedStripes("bench-writeback");
  return *stripes;
}

// Interactive retry mode: a refusal ends the benchmark with an error after a few attempts
// instead of retrying for ever.
void BM_Commit_Operation(benchmark::State& state) {
  CodedStripes& s = CommitFile();
  ScopedRpcRetryMode interactive(kRetryInteractive);
  for (auto _ : state) {
    try {
      EcCommitOperation commit(&s.executor, &s.state, s.leases.get(), &s.stripes, "bench",
                               {0, 1, 2, 3, 4, 5}, kOpStripes, s.next_id++, false, false);
      EcRetryLoop("bench").Run(commit);
    } catch (const KelvaneException& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
}

// The same six requests, with nothing but a counter around them.
void BM_Commit_BareCommitEcState(benchmark::State& state) {
  CodedStripes& s = CommitFile();
  std::mutex mutex;
  std::condition_variable answered;
  int outstanding = 0;
  int refused = 0;
  for (auto _ : state) {
    const int64_t commit_id = s.next_id++;
    {
      std::lock_guard<std::mutex> guard(mutex);
      outstanding = kOpStripes;
    }
    for (FileStripe* stripe : s.stripes) {
      auto request = std::make_unique<osd::StorageServiceRequest>();
      request->set_lock_owner_id(s.leases->GetLockOwnerId());
      request->mutable_commit_ec_state_request()->set_commit_id(commit_id);
      std::string error;
      SendAsyncCall(stripe->GetBaseFile()->GetOsdClient(), &osd::StorageService::commitEcState,
                    std::move(request), kRetryOnlyRedirect, "BareCommitEcState",
                    [&](std::unique_ptr<osd::StorageServiceRequest>,
                        std::unique_ptr<osd::StorageServiceResponse> response,
                        std::unique_ptr<RpcControl> control) {
                      const bool accepted = control->ParseResponse(response.get());
                      std::lock_guard<std::mutex> guard(mutex);
                      if (!accepted) ++refused;
                      if (--outstanding == 0) answered.notify_one();
                    },
                    &error);
    }
    std::unique_lock<std::mutex> guard(mutex);
    answered.wait(guard, [&] { return outstanding == 0; });
    // Timing refusals would compare the operation with error answers.
    if (refused > 0) {
      state.SkipWithError("a device refused the commit");
      break;
    }
  }
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Row 0 of every stripe, 1 MiB written to each object and written back under increasing
// object commit ids.
void BM_Writeback_Operation(benchmark::State& state) {
  CodedStripes& s = WritebackFile();
  ScopedRpcRetryMode interactive(kRetryInteractive);
  const std::string data(kOpObject, 'w');
  std::vector<CachedObject*> objects;
  std::set<int32_t> all;
  for (int32_t stripe = 0; stripe < kOpStripes; ++stripe) {
    objects.push_back(s.stripes[stripe]->GetObjectCacheIO()->GetOrCreateEcObject(
        0, false, kOpObject, false, /*pin=*/true, false, std::nullopt,
        AccessPattern::kSequential));
    all.insert(stripe);
  }
  for (auto _ : state) {
    const int64_t commit_id = s.next_id++;
    for (CachedObject* object : objects) object->Write(0, kOpObject, data.data(), false);
    const auto start = std::chrono::steady_clock::now();
    EcWritebackOperation writeback(
        "bench", &s.executor, &s.state, s.leases.get(), all,
        [&s, commit_id](int32_t stripe) { s.state.ReflectWrite(stripe, 0, commit_id); },
        std::set<int32_t>(), &objects, 0, kOpStripes, commit_id, false,
        s.leases->GetLockOwnerId());
    try {
      EcRetryLoop("bench").Run(writeback);
    } catch (const KelvaneException& e) {
      state.SkipWithError(e.what());
      break;
    }
    state.SetIterationTime(SecondsSince(start));
    if (writeback.GetSuccessfulStripes().size() != kOpStripes) {
      state.SkipWithError("a stripe was not written");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kOpStripes * kOpObject);
  for (int32_t stripe = 0; stripe < kOpStripes; ++stripe) {
    s.stripes[stripe]->GetObjectCacheIO()->ReleaseEcObject(0, objects[stripe], 2);
  }
}

// Six 1 MiB writes of the same block list, one per device, sent at once and awaited
// together; object 1, so that the operation's object commit ids stay untouched.
void BM_Writeback_BareWrites(benchmark::State& state) {
  CodedStripes& s = WritebackFile();
  const std::string data(kOpObject, 'w');
  DirectWriteSource source(kOpBlock, 0, 0, kOpObject, data.data(), false);
  google::protobuf::Arena arena;
  BlockMetadataBuilder builder(kOpBlock, s.devices.config.get());
  std::unique_ptr<WriteDataContext> context = builder.Create(kOpObject, &source, &arena);
  context->Process(0);
  const std::vector<BufferView> views = context->data_views();
  for (auto _ : state) {
    const int64_t commit_id = s.next_id++;
    std::vector<osd::StorageServiceRequest> requests(kOpStripes);
    std::vector<osd::StorageServiceResponse> responses(kOpStripes);
    std::vector<RpcControl> controls(kOpStripes);
    for (osd::StorageServiceRequest& request : requests) {
      request.set_lock_owner_id(s.leases->GetLockOwnerId());
      osd::WriteRequest* write = request.mutable_write_request();
      write->set_object_number(1);
      write->mutable_write_ec_options()->set_object_commit_id(commit_id);
      write->mutable_block_metadata()->CopyFrom(*context->block_list());
    }
    const auto start = std::chrono::steady_clock::now();
    for (int32_t stripe = 0; stripe < kOpStripes; ++stripe) {
      s.stripes[stripe]->GetBaseFile()->GetOsdClient()->write(&controls[stripe], &requests[stripe],
                                                              &responses[stripe], views);
    }
    bool refused = false;
    for (RpcControl& control : controls) {
      try {
        control.Wait();
      } catch (const std::exception&) {
        refused = true;
      }
    }
    state.SetIterationTime(SecondsSince(start));
    if (refused) {
      state.SkipWithError("a device refused the write");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kOpStripes * kOpObject);
}

// A state of k + m stripes and `rows` rows, every stripe HEALTHY at commit id 7 with every
// row at object commit id 6.
std::unique_ptr<EcStateHolder> WrittenState(int32_t k, int32_t m, int64_t rows) {
  auto holder = std::make_unique<EcStateHolder>("bench", 0, rows * k * 4096, k, m, 4096, 4096,
                                                1, rows, false, 3, nullptr);
  auto fresh = std::make_unique<StripeStates>(k + m);
  for (StripeState& s : *fresh) {
    s.health = StripeHealth::HEALTHY;
    s.ec_state.set_commit_id(7);
    for (int64_t row = 0; row < rows; ++row) s.ec_state.add_object_commit_ids(6);
  }
  holder->Update(&fresh);
  return holder;
}

void BM_State_ReflectWrite(benchmark::State& state) {
  const auto k = static_cast<int32_t>(state.range(0));
  std::unique_ptr<EcStateHolder> holder = WrittenState(k, k == 4 ? 2 : k, 10000);
  int64_t i = 0;
  for (auto _ : state) {
    holder->ReflectWrite(static_cast<int32_t>(i % k), i % 10000, 8);
    ++i;
  }
}

void BM_State_GetRestorePlan(benchmark::State& state) {
  std::unique_ptr<EcStateHolder> holder = WrittenState(64, 64, 10000);
  const int64_t length = int64_t{10000} * 64 * 4096;
  for (auto _ : state) benchmark::DoNotOptimize(holder->GetRestorePlan(length));
}

void BM_State_ValidateStripesAreCommitable(benchmark::State& state) {
  std::unique_ptr<EcStateHolder> holder = WrittenState(64, 64, 10000);
  std::set<int32_t> all;
  for (int32_t stripe = 0; stripe < 128; ++stripe) all.insert(stripe);
  for (auto _ : state) holder->ValidateStripesAreCommitable(all, 8, false);
}

BENCHMARK(BM_Commit_Operation)->UseRealTime();
BENCHMARK(BM_Commit_BareCommitEcState)->UseRealTime();
BENCHMARK(BM_Writeback_Operation)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Writeback_BareWrites)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_State_ReflectWrite)->Arg(4)->Arg(64);
BENCHMARK(BM_State_GetRestorePlan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_State_ValidateStripesAreCommitable)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvane::bench

KELVANE_BENCHMARK_MAIN_WITH_STANDIN_CPU();
