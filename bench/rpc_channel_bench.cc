// What the RPC channel adds to a call: a generated-client call (TimeSource::getGlobalTime)
// through the channel, waited for on its RpcControl, against the same request sent through the
// bare network client (rpc::Client) by a caller that builds the request record itself and
// waits on a condition variable. Both run one call at a time against the stand-in server on
// loopback; compare the two in one run (per-call time and the p50 latency counters).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "latency_counters.h"
#include "net/client.h"
#include "net/client_request.h"
#include "net/client_request_callback.h"
#include "net/client_request_data.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "net/target_descriptor.h"
#include "registry/TIMESOURCE.pb.h"
#include "registry/TIMESOURCE.rpc.h"
#include "rpc/call_id.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "rpc/target_resolver.h"
#include "standin/rpc_server.h"
#include "standin/scripted_reply.h"
#include "standin_cpu_reporter.h"

namespace kelvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kTimeSourceInterface = 11001;
constexpr uint32_t kGetGlobalTimeProc = 1;
constexpr int kOnlyRedirectRetries = 4;

std::unique_ptr<standin::RpcServer> MakeTimeSource() {
  standin::RpcServerOptions options;
  options.keep_alive_period = std::chrono::milliseconds(0);
  options.record = false;
  auto server = std::make_unique<standin::RpcServer>(options);
  dir::GetGlobalTimeResponse response;
  response.set_time_in_milliseconds(1765700000000);
  server->SetHandler(kTimeSourceInterface, kGetGlobalTimeProc,
                     standin::RpcServer::FixedHandler(
                         standin::ScriptedReply::Answer(response.SerializeAsString())));
  return server;
}

std::shared_ptr<rpc::Client> StartClient() {
  auto client = std::make_shared<rpc::Client>(10, 1, 600, std::make_shared<rpc::SSLOptions>(),
                                              /*endpoint_monitor=*/nullptr, nullptr);
  client->Start();
  return client;
}

// Runs `call` once to connect, then once per iteration, timing each; reports the latency
// counters. `call` returns false when the call failed.
template <typename Call>
void MeasureCalls(benchmark::State& state, const Call& call) {
  if (!call()) state.SkipWithError("warm-up call failed");
  std::vector<double> round_trips_us;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (!call()) {
      state.SkipWithError("call failed");
      break;
    }
    round_trips_us.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  bench::ReportLatency(state, round_trips_us);
}

// The bare caller's completion: parses the response and wakes the caller.
class BlockingCallback : public rpc::ClientRequestCallback {
 public:
  void Finish(BufferView*, BufferView* message, BufferView*, bool) override {
    const bool parsed = response_.ParseFromArray(message->data(), static_cast<int>(message->size()));
    Done(parsed);
  }
  bool HandleInterimResponse(BufferView*, BufferView*, BufferView*, bool) override {
    return true;
  }
  void Fail(const pbrpc::RPCHeader::ErrorResponse&, bool, bool) override { Done(false); }

  bool Wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return finished_; });
    finished_ = false;
    return ok_;
  }

 private:
  void Done(bool ok) {
    std::lock_guard lock(mutex_);
    ok_ = ok;
    finished_ = true;
    done_.notify_one();
  }

  dir::GetGlobalTimeResponse response_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;  // guarded by mutex_
  bool ok_ = false;        // guarded by mutex_
};

void BM_BareClientCall(benchmark::State& state) {
  ScopedGlobalBufferPool pool;
  const auto server = MakeTimeSource();
  const auto client = StartClient();
  const std::string target_name = "direct:127.0.0.1:" + std::to_string(server->port());
  const rpc::TargetDescriptor target("127.0.0.1", server->port(), target_name, false, false);
  BlockingCallback callback;
  const dir::GetGlobalTimeRequest request;
  const auto call = [&] {
    const uint32_t call_id = rpc::NextCallId();
    rpc::ClientRequestData data(kTimeSourceInterface, kGetGlobalTimeProc, call_id, call_id,
                                nullptr, &request, {}, 0, false, 0);
    data.SetRpcTarget(target_name);
    if (!data.SerializeToInternalBuffer()) return false;
    client->SendRequest(std::make_shared<rpc::ClientRequest>(
        target, call_id, 0, false, data.GetSendBuffers(), 600'000, &callback, nullptr));
    const bool ok = callback.Wait();
    data.ReleaseBuffers();
    return ok;
  };
  MeasureCalls(state, call);
  client->Stop();
}
BENCHMARK(BM_BareClientCall)->UseRealTime();

void BM_ChannelGeneratedClientCall(benchmark::State& state) {
  ScopedGlobalBufferPool pool;
  const auto server = MakeTimeSource();
  const auto client = StartClient();
  rpc::DirectOnlyTargetResolver resolver;
  {
    dir::TimeSource time_source(new rpc::RpcChannel(
        client, &resolver, {"direct:127.0.0.1:" + std::to_string(server->port())},
        RPCOptions()));
    const dir::GetGlobalTimeRequest request;
    dir::GetGlobalTimeResponse response;
    const auto call = [&] {
      RpcControl control;
      control.SetRetryMode(kOnlyRedirectRetries);
      time_source.getGlobalTime(&control, &request, &response);
      try {
        control.Wait();
      } catch (const KelvaneException&) {
        return false;
      }
      return true;
    };
    MeasureCalls(state, call);
  }
  client->Stop();
}
BENCHMARK(BM_ChannelGeneratedClientCall)->UseRealTime();

}  // namespace
}  // namespace kelvane

KELVANE_BENCHMARK_MAIN_WITH_STANDIN_CPU();
