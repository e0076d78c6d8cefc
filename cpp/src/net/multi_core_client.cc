/*
 * Sends each request through a pool of connections kept for its target, which the repository finds
 * or creates on demand. Requests that cannot get that far fail through their callback. The
 * constructors build the service, monitor, connection factory and repository in that order and
 * then arm a timer whose callback re-arms itself after each check. Stop ends the timer first and
 * the repository after it.
 */
#include "net/multi_core_client.h"

#include <utility>

#include "base/time_units.h"
#include "net/asio_service.h"
#include "net/client_request.h"
#include "net/client_request_callback.h"
#include "net/connection_handle_factory.h"
#include "net/endpoint_monitor.h"
#include "net/ssl_options.h"
#include "net/target_connection.h"
#include "net/target_connection_pool.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "util/logging.h"

namespace kelvane::rpc {

namespace {

// Replaces missing settings by default ones, so that callers can use the result without a null
// check.
std::shared_ptr<SSLOptions> OrNoTls(std::shared_ptr<SSLOptions> ssl) {
  return ssl != nullptr ? std::move(ssl) : std::make_shared<SSLOptions>();
}

}  // namespace

// Members are initialized in the order the class declares them, and each step uses earlier ones:
// the monitor needs the service, the factory needs both, the repository needs the factory. `ssl`
// is passed as a copy both times, so the second use still sees the caller's settings.
MultiCoreClient::MultiCoreClient(int connect_timeout_s, int check_interval_s,
                                 int linger_timeout_s, std::shared_ptr<SSLOptions> ssl,
                                 std::string backend_name)
    : periodic_timer_(std::make_shared<RegisteredTimer>(
          "MultiCoreClient::RunPeriodicChecks", [this] { RunPeriodicChecks(); },
          /*non_blocking=*/true)),
      check_interval_s_(check_interval_s),
      service_(std::make_shared<AsioService>(OrNoTls(ssl))),
      endpoint_monitor_(std::make_shared<EndpointMonitor>(service_, kEndpointRefreshPeriodMs,
                                                          kEndpointPingTimeoutMs)),
      connection_factory_(std::make_shared<ConnectionHandleFactory>(
          service_, endpoint_monitor_, this, connect_timeout_s, OrNoTls(ssl)->enabled(),
          ConnectionHandleFactory::BackendPreference(backend_name))),
      repository_(linger_timeout_s, connection_factory_) {
  // Armed in the body, when repository_, the last member, exists; the callback uses it through
  // `this`.
  ArmTimer();
}

MultiCoreClient::MultiCoreClient(int connect_timeout_s, int check_interval_s,
                                 int linger_timeout_s, std::shared_ptr<SSLOptions> ssl)
    : MultiCoreClient(connect_timeout_s, check_interval_s, linger_timeout_s, std::move(ssl),
                      "asio") {}

// service_ stays null here, and endpoint_monitor_ may be null too, which IsEndpointDead allows
// for.
MultiCoreClient::MultiCoreClient(int check_interval_s, int linger_timeout_s,
                                 std::shared_ptr<TargetConnectionFactory> factory,
                                 std::shared_ptr<EndpointMonitor> endpoint_monitor)
    : periodic_timer_(std::make_shared<RegisteredTimer>(
          "MultiCoreClient::RunPeriodicChecks", [this] { RunPeriodicChecks(); },
          /*non_blocking=*/true)),
      check_interval_s_(check_interval_s),
      endpoint_monitor_(std::move(endpoint_monitor)),
      connection_factory_(std::move(factory)),
      repository_(linger_timeout_s, connection_factory_) {
  ArmTimer();
}

// Repeats the cancel of Stop, so that no check can reach repository_ while the members are
// destroyed.
MultiCoreClient::~MultiCoreClient() { periodic_timer_->Cancel(); }

void MultiCoreClient::ArmTimer() {
  // Seconds become milliseconds: an interval of 5 gives 5000. Jitter applies to this first run
  // only; RunPeriodicChecks reschedules without it.
  GetDefaultTimer()->ScheduleWithDefaultJitter(periodic_timer_,
                                               check_interval_s_ * kMillisPerSecond);
}

void MultiCoreClient::SendRequest(const std::shared_ptr<ClientRequest>& request) {
  const TargetDescriptor& target = request->target_descriptor();
  // Tested before the pool lookup, so a refused request creates no pool for its target.
  if (target.use_encryption() && !connection_factory_->IsTlsEnabled()) {
    request->callback()->Fail(
        MakeClientError(pbrpc::ACCESS_DENIED,
                        "Target " + target.ToString() + " requires encryption-in-transit, but " +
                            " this client does not have a TLS setup. " +
                            "Provide at least a CA when starting this client."),
        false, false);
    return;
  }
  request->Annotate("MultiCoreClient::sendRequest");
  std::shared_ptr<TargetConnectionPool> pool = repository_.GetOrCreatePool(target);
  // No pool means that the target's address was not usable; the request ends here with its
  // callback told.
  if (pool == nullptr) {
    request->callback()->Fail(
        MakeClientError(pbrpc::NETWORK_ERROR, "Invalid address: " + target.ToString()), true,
        false);
    return;
  }
  // The local shared pointer keeps the pool alive during the call, even if a periodic check drops
  // it from the repository meanwhile.
  pool->SendRequest(request);
}

std::shared_ptr<RpcTargetConnectionPool> MultiCoreClient::GetConnectionPool(
    const TargetDescriptor& target) {
  // May be null for an invalid address, as handled in SendRequest.
  return repository_.GetOrCreatePool(target);
}

void MultiCoreClient::SetRpcChannelFactory(RpcChannelFactory*) {}

std::shared_ptr<EndpointMonitor> MultiCoreClient::GetEndpointMonitor() {
  return endpoint_monitor_;
}

bool MultiCoreClient::IsEndpointDead(const std::string& address, int port) {
  // Without a monitor nothing is known to be dead, so the answer is false. The range test precedes
  // the narrowing cast, which would wrap 65536 to 0.
  if (endpoint_monitor_ == nullptr || port < 0 || port > 65535) return false;
  return endpoint_monitor_->IsDead(address, static_cast<uint16_t>(port));
}

// Nothing to do: the constructor has armed the timer, and pools appear with the first use of a
// target.
void MultiCoreClient::Start() {}

void MultiCoreClient::Stop() {
  // First, so that no periodic check works on the repository while its pools are being stopped.
  periodic_timer_->Cancel();
  repository_.Stop();
}

bool MultiCoreClient::MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                                         const std::string& received_on_details,
                                         const std::string& response_text) {
  return repository_.MaybeCancelRequest(call_id, received_on, received_on_details,
                                        response_text);
}

void MultiCoreClient::RunPeriodicChecks() {
  repository_.RunPeriodicChecks();
  // Set only after the check has finished, so checks never overlap and the real period is the
  // interval plus the time the check took.
  periodic_timer_->Reschedule(check_interval_s_ * kMillisPerSecond);
}

}  // namespace kelvane::rpc
