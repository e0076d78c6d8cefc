#include "demo_remote_calls.h"

#include <chrono>
#include <memory>
#include <string>

#include "base/kelvane_exception.h"
#include "net/ssl_options.h"
#include "registry/TIMESOURCE.pb.h"
#include "registry/TIMESOURCE.rpc.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "rpc/rpc_status_page.h"
#include "rpc/target_resolver_interface.h"
#include "standin/rpc_server.h"
#include "standin/scripted_reply.h"
#include "standin/resolver_service.h"
#include "standin/time_source_service.h"
#include "time/time_sync.h"
#include "util/logging.h"

namespace kelvane::demo {
namespace {

constexpr int kNeverRetry = 5;

// One call with a one-second time-out and no retries; true when it ended as `expect_ok` says.
// The factory's network client checks time-outs every 10 s, so an unanswered call ends at the
// first check after its second.
bool CallOnce(dir::TimeSource* time_source, const char* what, bool expect_ok) {
  RpcControl control;
  control.SetRetryMode(kNeverRetry);
  control.SetTimeoutMs(1000);
  dir::GetGlobalTimeRequest request;
  dir::GetGlobalTimeResponse response;
  time_source->getGlobalTime(&control, &request, &response);
  try {
    control.Wait();
    KLOG_INFO << "Call " << what << ": answered in " << control.GetOverallDurationNs() / 1000
              << " us, global time " << response.time_in_milliseconds() << " ms (via "
              << control.GetLatestTargetAndAddress() << ")";
    return expect_ok;
  } catch (const KelvaneException& e) {
    KLOG_INFO << "Call " << what << ": failed after " << control.GetOverallDurationNs() / 1000000
              << " ms: " << e.what();
    return !expect_ok;
  }
}

// A client with a registry: the stand-in registry runs the resolver and the time source on one
// server and resolves the service name "timesource" to itself. The factory's resolver finds the
// registry from its configured address, the global clock follows the registry's (set 5 s
// ahead), and a call to the service name goes through the resolver and its cache.
bool UseRegistry() {
  standin::RpcServer registry;
  standin::ResolverService resolver_service(&registry);
  standin::TimeSourceService time_source_service(&registry);
  time_source_service.SetOffsetMs(5000);
  resolver_service.SetTarget(
      "timesource", resolver::RESOLVED,
      {standin::ResolverService::Endpoint("127.0.0.1", registry.port())});
  const std::string registry_address = "127.0.0.1:" + std::to_string(registry.port());
  KLOG_INFO << "Stand-in registry on " << registry_address;

  std::unique_ptr<RpcChannelFactory> factory(CreateRpcChannelFactory(
      "demo_client", {registry_address},
      RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, RPCOptions(),
      std::make_shared<rpc::SSLOptions>(), /*resolve_for_client=*/true));
  factory->Start();
  bool as_expected = true;
  TimeSync* clock = TimeSync::GetInstance();
  try {
    clock->Initialize(factory.get());
    const int64_t wall_ms = time_source_service.NowMs() - time_source_service.offset_ms();
    const int64_t ahead_ms = clock->GetGlobalTimeMs() - wall_ms;
    KLOG_INFO << "Global clock follows the registry: " << ahead_ms
              << " ms ahead of the local wall clock (the registry is 5000 ms ahead)";
  } catch (const KelvaneException& e) {
    KLOG_INFO << "Time synchronisation failed: " << e.what();
    as_expected = false;
  }
  {
    dir::TimeSource time_source(factory->CreateRpcChannel({"timesource"}));
    as_expected &= CallOnce(&time_source, "4 (service name via the registry)", true);
  }
  clock->Stop();
  factory->Stop();
  return as_expected;
}

}  // namespace

bool MakeRemoteCalls() {
  // The stand-in time source answers the first call with its clock, fails the second with
  // "no such file" and leaves the third unanswered.
  standin::RpcServer server;
  standin::TimeSourceService time_source_service(&server);
  pbrpc::RPCHeader::ErrorResponse no_clock;
  no_clock.set_error_type(pbrpc::ERRNO);
  no_clock.set_posix_errno(pbrpc::POSIX_ERROR_ENOENT);
  no_clock.set_error_message("the demo's time source has no clock today");
  time_source_service.Answer();
  time_source_service.Fail(no_clock);
  time_source_service.Reply(standin::ScriptedReply::Silence());
  KLOG_INFO << "Stand-in time source on 127.0.0.1:" << server.port();

  // The whole stack as a client without registry builds it: factory, network client,
  // direct-only resolver, channel, generated client.
  std::unique_ptr<RpcChannelFactory> factory(CreateStandaloneRpcChannelFactory(
      RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, RPCOptions(),
      std::make_shared<rpc::SSLOptions>()));
  factory->Start();
  bool as_expected = true;
  {
    dir::TimeSource time_source(
        factory->CreateRpcChannel({"direct:127.0.0.1:" + std::to_string(server.port())}));
    as_expected &= CallOnce(&time_source, "1 (answered)", true);
    as_expected &= CallOnce(&time_source, "2 (service error)", false);
    as_expected &= CallOnce(&time_source, "3 (no answer)", false);
  }
  // Stopping the factory clears the RPC page's table of calls: show it while it has them.
  KLOG_INFO << "The calls on the RPC page before the factory stops: "
            << rpc::RpcStatusPage::GetInstance()->GenerateJson("");
  factory->Stop();
  return UseRegistry() && as_expected;
}

}  // namespace kelvane::demo
