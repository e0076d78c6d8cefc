/*
 * Sends calls to the current one of several targets and remembers the connection last resolved.
 * SendRequest wraps each call in a RetryContext, which comes back through SendViaCachedConnection:
 * with a cached connection the attempt goes out directly, otherwise the target is resolved and
 * OnTargetResolved builds, caches and uses a new one. Methods that move the selector to another
 * target or endpoint also drop the cache, so that the next attempt resolves again. The cached
 * connection is shared by the channel's calls and guarded by mutex_; a user takes its own
 * reference and works without the lock.
 */
#include "rpc/rpc_channel.h"

#include <atomic>
#include <utility>

#include "base/global_constant.h"
#include "metrics/counter_metric.h"
#include "net/client_request_data.h"
#include "net/rpc_client.h"
#include "net/target_descriptor.h"
#include "rpc/call_id.h"
#include "rpc/retry_context.h"
#include "rpc/rpc_control.h"
#include "rpc/rpc_target_selector.h"
#include "rpc/target_resolver.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane::rpc {

namespace {

// Settings and metrics are never destroyed: resolver and network threads may still use them
// while the process exits.
GlobalConstant<bool>& ForceUnencryptedTrafficToRegistry() {
  static auto* const constant = new GlobalConstant<bool>(
      "force-unencrypted-traffic-to-registry", true,
      "Force connections to Registry to be unencrypted");
  return *constant;
}

CounterMetric& ResolvedAsRdmaAndEncrypted() {
  static auto* const metric = new CounterMetric(
      "/rpc/resolved_as_rdma_and_encrypted",
      "Number of times the resolver answered that a connection should use both RDMA and "
      "encrpytion. That is not supported in this version of the client.");
  return *metric;
}

// Runs both accessors during static initialization, so that the setting and the metric exist from
// load on and not only after the first registry target or RDMA conflict.
[[maybe_unused]] const bool kRpcChannelAtLoad =
    (ForceUnencryptedTrafficToRegistry(), ResolvedAsRdmaAndEncrypted(), true);

bool IsRegistryTarget(const std::string& target) {
  return target == kRegistryTarget || target == kRegistryClientTarget;
}

// Endpoints that state no encryption follow the channel's TLS setting, except that the
// registry may be reached in the clear when so configured. With TLS on, an answer saying
// "plain" never lowers the channel's setting: such answers come from the network and must not
// be able to switch encryption off.
bool DecideEncryption(const std::string& target, const ServiceEndpoint& endpoint,
                      bool tls_enabled) {
  // For a registry target with TLS on and the setting true, this is false and the endpoint's own
  // answer decides. For other targets TLS alone settles it. With TLS off, an endpoint that asks
  // for encryption still gets it.
  const bool by_default =
      tls_enabled && !(IsRegistryTarget(target) && ForceUnencryptedTrafficToRegistry().Get());
  return by_default || endpoint.UseEncryption(false);
}

// The RDMA-with-encryption warning is logged once per process.
std::atomic<bool> rdma_and_encryption_warned{false};

}  // namespace

RpcChannel::CachedConnection::CachedConnection(ServiceEndpoint endpoint,
                                               TargetDescriptor descriptor,
                                               std::shared_ptr<RpcTargetConnectionPool> pool)
    : endpoint(std::move(endpoint)), descriptor(std::move(descriptor)), pool(std::move(pool)) {}

RpcChannel::RpcChannel(std::shared_ptr<RpcClient> client, TargetResolverInterface* resolver,
                       const std::vector<std::string>& targets, const RPCOptions& options)
    : client_(std::move(client)),
      selector_(std::make_unique<RpcTargetSelector>(resolver, targets)),
      options_(options) {}

// A clone shares the network client and copies the options, the prepare callback and the selector.
// It starts without a cached connection, and the error and logging-details callbacks are not
// carried over.
RpcChannel::RpcChannel(const RpcChannel* other, bool keep_order)
    : prepare_cb_(other->prepare_cb_),
      client_(other->client_),
      selector_(keep_order ? std::make_unique<RpcTargetSelector>(*other->selector_,
                                                                 RpcTargetSelector::KeepOrder{})
                           : std::make_unique<RpcTargetSelector>(*other->selector_)),
      options_(other->options_) {}

RpcChannel::~RpcChannel() { DropCachedConnection(); }

void RpcChannel::SendRequest(const char* method_name, uint32_t interface_id, uint32_t proc_id,
                             const google::protobuf::Message& request,
                             const std::vector<BufferView>& data, kelvane::RpcControl* control,
                             uint32_t estimated_response_data_size) {
  KCHECK(control != nullptr);
  const uint32_t call_id = NextCallId();
  // Unique per call even for two calls of one message object in the same nanosecond.
  const int64_t request_id =
      Clock::Get()->GetRealtimeNanos() ^
      static_cast<int64_t>(reinterpret_cast<uintptr_t>(&request)) ^
      static_cast<int64_t>(call_id);
  auto request_data = std::make_shared<ClientRequestData>(
      interface_id, proc_id, call_id, request_id, control->delegation_credentials(), &request,
      data, control->priority(), /*trace=*/false, estimated_response_data_size);
  // The context deletes itself once it has completed the control.
  auto* context =
      new RetryContext(this, method_name, std::move(request_data), control, logging_details_cb_);
  // The call may already have completed and deleted the context when this returns, so nothing may
  // touch the pointer afterwards.
  context->Call();
}

std::unique_ptr<kelvane::RpcChannel> RpcChannel::Clone() {
  return std::unique_ptr<kelvane::RpcChannel>(new RpcChannel(this, /*keep_order=*/false));
}

std::unique_ptr<kelvane::RpcChannel> RpcChannel::CloneInSameOrder() {
  return std::unique_ptr<kelvane::RpcChannel>(new RpcChannel(this, /*keep_order=*/true));
}

void RpcChannel::SetTargets(std::vector<std::string> targets) {
  // The cached connection survives only when the selector answers true; otherwise it could belong
  // to a target that is no longer current.
  if (!selector_->SetTargets(std::move(targets))) DropCachedConnection();
}

int RpcChannel::GetNumberOfTargets() { return selector_->GetNumberOfTargets(); }

void RpcChannel::MoveToNextTarget() {
  // The selector moves before the cache is dropped. In the opposite order an attempt in between
  // could resolve the old target and cache it again, and the channel would keep using it after the
  // move. AbsorbRedirect and MoveToNextEndpoint keep the same order.
  selector_->MoveToNextTarget();
  DropCachedConnection();
}

void RpcChannel::SetPrepareCallback(PrepareCallback callback) {
  prepare_cb_ = std::move(callback);
}

void RpcChannel::SetLoggingDetailsCallback(LoggingDetailsCallback callback) {
  logging_details_cb_ = std::move(callback);
}

std::string RpcChannel::GetLoggingDetails(const google::protobuf::Message& request) {
  KCHECK(logging_details_cb_);
  return logging_details_cb_(request);
}

void RpcChannel::SetErrorCallback(ErrorCallback callback) { error_cb_ = std::move(callback); }

bool RpcChannel::IsEndpointDead(const std::string& address, uint16_t port) {
  return client_->IsEndpointDead(address, port);
}

int RpcChannel::GetEndpointCount() { return selector_->GetEndpointCount(); }

bool RpcChannel::AbsorbRedirect(const std::string& target) {
  // Without further knowledge the redirect is treated as having come over an unencrypted
  // connection.
  return AbsorbRedirect(target, /*from_encrypted=*/false);
}

bool RpcChannel::AbsorbRedirect(const std::string& target, bool from_encrypted) {
  const bool back_to_failed = selector_->AbsorbRedirect(target, from_encrypted);
  DropCachedConnection();
  return back_to_failed;
}

void RpcChannel::MoveToNextEndpoint(const ConnectionKey& failed, bool invalidate) {
  // Target and endpoint come from the key of the failed connection, not from the channel's present
  // state, which another call may have changed since the attempt was sent.
  selector_->MoveToNextEndpoint(failed.target_descriptor_.rpc_target(), ServiceEndpoint(failed),
                                invalidate);
  DropCachedConnection();
}

void RpcChannel::PrepareRequest(const PrepareCallback& per_request_callback,
                                google::protobuf::Message* request, const std::string& target,
                                pbrpc::RPCHeader::ErrorResponse* error) {
  // A callback per request and one per channel exclude each other; setting both is fatal. With
  // neither, the error is left untouched and the request goes out as it is.
  KCHECK(!(per_request_callback && prepare_cb_));
  if (!per_request_callback && !prepare_cb_) return;
  if (per_request_callback) {
    per_request_callback(request, target, error);
  } else {
    prepare_cb_(request, target, error);
  }
  // What the callback prepared is for `target`; a channel that moved on meanwhile must not
  // send it.
  const std::shared_ptr<CachedConnection> cached = cached_connection();
  // An empty cache counts as moved on too. The error set here replaces one from the callback, and
  // being a switch error it leads to a retry that normally does not wait.
  if (cached == nullptr || cached->target() != target) {
    error->set_error_type(pbrpc::RETRY_OTHER_IMMEDIATELY);
    error->set_error_message("Current target " + target + " is no longer valid");
  }
}

void RpcChannel::NotifyError(const google::protobuf::Message& request,
                             const pbrpc::RPCHeader::ErrorResponse& error) {
  if (error_cb_) error_cb_(request, error);
}

void RpcChannel::SendViaCachedConnection(RetryContext* context) {
  // The local reference keeps descriptor and pool alive during the send, even if another thread
  // drops the cached connection meanwhile.
  const std::shared_ptr<CachedConnection> cached = cached_connection();
  if (cached != nullptr) {
    context->SendRpc(cached->descriptor, cached->pool);
    return;
  }
  // The callback holds plain pointers, so channel and context must both live until the resolver
  // has answered.
  selector_->ResolveCurrentTarget(
      [this, context](const std::string& target, const ServiceEndpoint& endpoint) {
        OnTargetResolved(context, target, endpoint);
      },
      /*trace=*/nullptr);
}

void RpcChannel::OnTargetResolved(RetryContext* context, const std::string& target,
                                  const ServiceEndpoint& endpoint) {
  // Nothing is cached on failure, so the next attempt asks the resolver again.
  if (!endpoint.IsValid()) {
    context->OnResolveFailure(target, selector_->AllTargetsUnresolvable());
    return;
  }
  const bool encrypt = DecideEncryption(target, endpoint, options_.tls_enabled);
  bool rdma = endpoint.use_rdma();
  if (encrypt && rdma) {
    // exchange returns false to exactly one thread, which logs; the metric below still counts each
    // occurrence.
    if (!rdma_and_encryption_warned.exchange(true)) {
      KLOG_WARNING << "Endpoint" << endpoint.ToString()
                   << " has both encryption and RDMA enabled. This is not supported. Falling "
                      "back to encryption without RDMA.";
    }
    ResolvedAsRdmaAndEncrypted().Increment();
    rdma = false;
  }
  // The cached endpoint carries the decisions, so that every attempt over it builds the same
  // connection key.
  ServiceEndpoint decided(endpoint.address(), endpoint.port(), encrypt ? 'E' : 'P', rdma,
                          endpoint.qos_settings());
  TargetDescriptor descriptor(decided.address(), decided.port(), target, encrypt, rdma,
                              decided.qos_settings());
  std::shared_ptr<RpcTargetConnectionPool> pool = client_->GetConnectionPool(descriptor);
  // The moves come last because the descriptor was built from the decided endpoint, and the pool
  // was looked up by the descriptor.
  auto connection = std::make_shared<CachedConnection>(std::move(decided), std::move(descriptor),
                                                       std::move(pool));
  {
    // Stored before the send, because a PrepareRequest made during it compares its target with the
    // cached one and would fail on an empty cache. The lock ends before SendRpc, since that path
    // may take mutex_ again through cached_connection.
    MutexLock lock(&mutex_);
    cached_connection_ = connection;
  }
  // Uses the local reference, not the member, which another thread may have cleared or replaced by
  // now.
  context->SendRpc(connection->descriptor, connection->pool);
}

std::shared_ptr<RpcChannel::CachedConnection> RpcChannel::cached_connection() {
  MutexLock lock(&mutex_);
  return cached_connection_;
}

void RpcChannel::DropCachedConnection() {
  // Declared outside the locked block, so that if this is the last reference, the connection and
  // its pool are released after mutex_ has been given up.
  std::shared_ptr<CachedConnection> dropped;
  {
    MutexLock lock(&mutex_);
    dropped.swap(cached_connection_);
  }
}

}  // namespace kelvane::rpc
