// The fast acquisition of a coded segment's lease on six stand-in devices against its peer:
// six bare getFileSize calls, sent at once through the same clients with the same lock
// request and awaited together. The difference is what the holder adds to one acquisition
// round (its bookkeeping, the answers' handling and loading the stripe state). The unlock
// that makes the next acquisition possible is not timed.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.rpc.h"
#include "ec/ec_lease_holder.h"
#include "ec/ec_state_holder.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/async_call.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "rpc/rpc_options.h"
#include "standin/storage_service.h"
#include "threads/rpc_retry_mode.h"
#include "standin_cpu_reporter.h"

namespace kelvane::bench {
namespace {

constexpr int kDataStripes = 4;
constexpr int kStripes = 6;

// Six devices and one client each; lives as long as the process (pool threads may still
// refer to the clients at exit).
struct LeaseDevices {
  LeaseDevices() : cluster(kStripes, nullptr, /*record=*/false) {
    RPCOptions options;
    options.retry_mode = kRetryNever;
    options.request_timeout_s = 30;
    factory.reset(CreateStandaloneRpcChannelFactory(
        RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, options,
        std::make_shared<rpc::SSLOptions>()));
    factory->Start();
    for (int64_t device = 1; device <= kStripes; ++device) {
      clients.push_back(std::make_unique<osd::StorageService>(
          factory->CreateRpcChannel({cluster.DirectTarget(device)})));
    }
    holder = std::make_unique<EcLeaseHolder>(&stripe_state, Stripes(), kDataStripes, "bench", 0,
                                             "bench", nullptr);
  }
  std::vector<EcLeaseStripe> Stripes() const {
    std::vector<EcLeaseStripe> out;
    for (const auto& client : clients) out.push_back(EcLeaseStripe{client.get(), 0});
    return out;
  }

  ScopedGlobalBufferPool buffer_pool;
  standin::StorageCluster cluster;
  std::unique_ptr<RpcChannelFactory> factory;
  std::vector<std::unique_ptr<osd::StorageService>> clients;
  EcStateHolder stripe_state{"bench", 0, 4 * 1000 * 4096, kDataStripes, kStripes - kDataStripes,
                             4096, 4096, 1, 1000, false, 1, nullptr};
  // The peer sends its requests under the holder's owner, so the two never conflict.
  std::unique_ptr<EcLeaseHolder> holder;
};

LeaseDevices& Devices() {
  static LeaseDevices* const devices = new LeaseDevices();
  return *devices;
}

void BM_FastLease_Holder(benchmark::State& state) {
  EcLeaseHolder& holder = *Devices().holder;
  for (auto _ : state) {
    {
      WriteResponses responses(kStripes);
      EcLeaseReference reference = holder.TryAcquireFastLease(/*exclusive=*/true, &responses);
      benchmark::DoNotOptimize(responses.data());
    }
    state.PauseTiming();
    holder.Unlock();
    state.ResumeTiming();
  }
}

// The same six requests the holder sends, with nothing but a counter around them.
void BM_FastLease_BareGetFileSize(benchmark::State& state) {
  LeaseDevices& devices = Devices();
  osd::Lock lock;
  lock.set_owner_id(devices.holder->GetLockOwnerId());
  lock.set_length(-1);
  lock.set_offset(0);
  lock.set_lock_namespace(osd::Lock::EC_LEASE);
  lock.set_exclusive(true);
  std::mutex mutex;
  std::condition_variable answered;
  int outstanding = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      outstanding = kStripes;
    }
    for (const auto& client : devices.clients) {
      auto request = std::make_unique<osd::StorageServiceRequest>();
      request->mutable_get_file_size_request();
      osd::SetLockRequest* set = request->mutable_set_lock_request();
      set->set_wait_for_lock(false);
      *set->add_lock() = lock;
      std::string error;
      SendAsyncCall(client.get(), &osd::StorageService::getFileSize, std::move(request),
                    kRetryOnlyRedirect, "BareGetFileSize",
                    [&](std::unique_ptr<osd::StorageServiceRequest>,
                        std::unique_ptr<osd::StorageServiceResponse> response,
                        std::unique_ptr<RpcControl> control) {
                      benchmark::DoNotOptimize(control->ParseResponse(response.get()));
                      std::lock_guard<std::mutex> guard(mutex);
                      if (--outstanding == 0) answered.notify_one();
                    },
                    &error);
    }
    std::unique_lock<std::mutex> guard(mutex);
    answered.wait(guard, [&] { return outstanding == 0; });
  }
}

BENCHMARK(BM_FastLease_Holder)->UseRealTime();
BENCHMARK(BM_FastLease_BareGetFileSize)->UseRealTime();

}  // namespace
}  // namespace kelvane::bench

KELVANE_BENCHMARK_MAIN_WITH_STANDIN_CPU();
