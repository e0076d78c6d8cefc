// Multi-stripe operations of a 4+2 coded segment on six stand-in devices against their peer,
// six bare commitEcState calls sent at once through the same clients and awaited together;
// and the stripe state's per-call costs at 4+2 and at 64+64 stripes of 10,000 rows
// (ReflectWrite, GetRestorePlan, ValidateStripesAreCommitable).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cache/cache_configuration.h"
#include "cache/file_size_sink.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.rpc.h"
#include "ec/ec_commit_operation.h"
#include "ec/ec_lease_holder.h"
#include "ec/ec_retry_loop.h"
#include "ec/ec_state_holder.h"
#include "io/base_file.h"
#include "io/file_stripe.h"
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

namespace kelvane::bench {
namespace {

constexpr int kOpDataStripes = 4;
constexpr int kOpStripes = 6;

class NoSegment : public FileSizeSinkWithSource {
 public:
  bool MarkFileSizeDirty() override { return true; }
  void HandleNewDataStripeFileSizeRecord(
      int64_t, const pbrpc::UpdateFileSizeRequest_FileSizeRecord&) override {}
  void HandleNewCodingStripeFileSizeRecord(
      int64_t, const pbrpc::UpdateFileSizeRequest_FileSizeRecord&) override {}
};

// Six devices, one stripe client each and a held lease; lives as long as the process (pool
// threads may still refer to the clients at exit).
struct CodedStripes {
  CodedStripes() : cluster(kOpStripes, nullptr, /*record=*/false) {
    RPCOptions options;
    options.retry_mode = kRetryNever;
    options.request_timeout_s = 30;
    factory.reset(CreateStandaloneRpcChannelFactory(
        RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, options,
        std::make_shared<rpc::SSLOptions>()));
    factory->Start();
    config = std::make_unique<CacheConfiguration>(pbrpc::IoPolicy(), false, 0, false);
    pbrpc::OnDiskFormat format;
    format.set_block_size_bytes(4096);
    format.set_object_size_bytes(128 * 1024);
    config->ApplyOnDiskFormat(format);
    std::vector<EcLeaseStripe> lease_stripes;
    for (int32_t stripe = 0; stripe < kOpStripes; ++stripe) {
      auto file = std::make_unique<BaseFile>(
          "", 0, stripe, format, config.get(), nullptr,
          std::make_unique<osd::StorageService>(
              factory->CreateRpcChannel({cluster.DirectTarget(stripe + 1)})),
          true, nullptr, StorageRequestCallback());
      owned.push_back(std::make_unique<FileStripe>(stripe, kOpDataStripes, 128 * 1024,
                                                   std::move(file), &segment,
                                                   [](const FileSizeRecord&) {},
                                                   StripeObjectCallback(),
                                                   PagecacheStoreCallback()));
      stripes.push_back(owned.back().get());
      lease_stripes.push_back(EcLeaseStripe{stripes.back()->GetBaseFile()->GetOsdClient(), 0});
    }
    auto fresh = std::make_unique<StripeStates>(kOpStripes);
    for (StripeState& s : *fresh) s.health = StripeHealth::HEALTHY;
    state.Update(&fresh);
    leases = std::make_unique<EcLeaseHolder>(&state, std::move(lease_stripes), kOpDataStripes,
                                             "bench", 0, "bench", nullptr);
    WriteResponses responses(kOpStripes);
    lease = std::make_unique<EcLeaseReference>(leases->TryAcquireFastLease(true, &responses));
  }

  ScopedGlobalBufferPool buffer_pool;
  standin::StorageCluster cluster;
  std::unique_ptr<RpcChannelFactory> factory;
  std::unique_ptr<CacheConfiguration> config;
  NoSegment segment;
  std::vector<std::unique_ptr<FileStripe>> owned;
  std::vector<FileStripe*> stripes;
  EcStateHolder state{"bench", 0, 4 * 1000 * 128 * 1024, kOpDataStripes,
                      kOpStripes - kOpDataStripes, 4096, 128 * 1024, 1, 1000, false, 1,
                      nullptr};
  std::unique_ptr<EcLeaseHolder> leases;
  std::unique_ptr<EcLeaseReference> lease;
  ThreadPoolExecutor executor{"ec_stripes_bench", 8};
};

CodedStripes& Stripes() {
  static CodedStripes* const stripes = new CodedStripes();
  return *stripes;
}

void BM_Commit_Operation(benchmark::State& state) {
  CodedStripes& s = Stripes();
  int64_t commit_id = 1;
  for (auto _ : state) {
    EcCommitOperation commit(&s.executor, &s.state, s.leases.get(), &s.stripes, "bench",
                             {0, 1, 2, 3, 4, 5}, kOpStripes, commit_id++, false, false);
    EcRetryLoop("bench").Run(commit);
  }
}

// The same six requests, with nothing but a counter around them.
void BM_Commit_BareCommitEcState(benchmark::State& state) {
  CodedStripes& s = Stripes();
  std::mutex mutex;
  std::condition_variable answered;
  int outstanding = 0;
  int64_t commit_id = 1;
  for (auto _ : state) {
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
                      benchmark::DoNotOptimize(control->ParseResponse(response.get()));
                      std::lock_guard<std::mutex> guard(mutex);
                      if (--outstanding == 0) answered.notify_one();
                    },
                    &error);
    }
    ++commit_id;
    std::unique_lock<std::mutex> guard(mutex);
    answered.wait(guard, [&] { return outstanding == 0; });
  }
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
BENCHMARK(BM_State_ReflectWrite)->Arg(4)->Arg(64);
BENCHMARK(BM_State_GetRestorePlan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_State_ValidateStripesAreCommitable)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvane::bench

BENCHMARK_MAIN();
