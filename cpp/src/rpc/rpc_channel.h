// `rpc::RpcChannel`: the implementation of kelvane::RpcChannel. It starts each call (call id,
// request id, request record, one RetryContext per call) and gives the retry context a
// connection for each attempt: the connection last resolved (`CachedConnection`) while it is
// still valid, else a fresh resolution of the selector's current target. Channels are built by
// a channel factory and owned by exactly one generated client.
//
// SendRequest, SendViaCachedConnection and the selector slots are thread-safe; `mutex_` guards
// only the cached connection (the selector has its own lock, taken without `mutex_` held).
// The callbacks and the target list are set by the owner before calls are made. No call may
// be in flight when a channel is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/target_descriptor.h"
#include "rpc/rpc_channel_interface.h"
#include "rpc/rpc_options.h"
#include "rpc/service_endpoint.h"
#include "threads/mutex.h"

namespace kelvane::rpc {

class RetryContext;
class RpcClient;
class RpcTargetConnectionPool;
class RpcTargetSelector;
class TargetResolverInterface;

class RpcChannel : public kelvane::RpcChannel {
 public:
  // The connection of the last resolved target. Immutable once built; attempts in flight
  // keep theirs alive through their own shared pointers when the channel drops it.
  struct CachedConnection {
    CachedConnection(ServiceEndpoint endpoint, TargetDescriptor descriptor,
                     std::shared_ptr<RpcTargetConnectionPool> pool);

    const std::string& target() const { return descriptor.rpc_target(); }

    const ServiceEndpoint endpoint;
    // The target, `endpoint` and its decisions as every attempt's request carries them: built
    // (and hashed) once per resolution, copied per attempt.
    const TargetDescriptor descriptor;
    // When set, attempts go straight to this pool instead of through the network client.
    const std::shared_ptr<RpcTargetConnectionPool> pool;
  };

  // `resolver` is not owned and must outlive the channel (the factory owns it); `client` is
  // shared with the factory and every channel of it.
  RpcChannel(std::shared_ptr<RpcClient> client, TargetResolverInterface* resolver,
             const std::vector<std::string>& targets, const RPCOptions& options);
  // Waits for the selector's resolutions in flight.
  ~RpcChannel() override;
  RpcChannel(const RpcChannel&) = delete;
  RpcChannel& operator=(const RpcChannel&) = delete;

  // Starts one call: takes a call id, builds the request and hands it to a new retry context.
  // Never waits; every outcome, resolution failures included, reaches `control`. Throws
  // PosixErrorException (EINVAL) when the payload is larger than a frame can carry.
  void SendRequest(const char* method_name, uint32_t interface_id, uint32_t proc_id,
                   const google::protobuf::Message& request, const std::vector<BufferView>& data,
                   kelvane::RpcControl* control, uint32_t estimated_response_data_size) override;
  std::unique_ptr<kelvane::RpcChannel> Clone() override;
  std::unique_ptr<kelvane::RpcChannel> CloneInSameOrder() override;
  void SetTargets(std::vector<std::string> targets) override;
  int GetNumberOfTargets() override;
  void MoveToNextTarget() override;
  void SetPrepareCallback(PrepareCallback callback) override;
  void SetLoggingDetailsCallback(LoggingDetailsCallback callback) override;
  // Fatal when no logging-details callback is set.
  std::string GetLoggingDetails(const google::protobuf::Message& request) override;
  void SetErrorCallback(ErrorCallback callback) override;
  bool IsEndpointDead(const std::string& address, uint16_t port) override;
  int GetEndpointCount() override;
  bool AbsorbRedirect(const std::string& target) override;
  // The same for a redirect answered over an encrypted connection when `from_encrypted`:
  // the endpoint it leads to is encrypted too.
  bool AbsorbRedirect(const std::string& target, bool from_encrypted);
  void MoveToNextEndpoint(const ConnectionKey& failed, bool invalidate) override;
  // Fatal when both `per_request_callback` and the channel's prepare callback are set.
  void PrepareRequest(const PrepareCallback& per_request_callback,
                      google::protobuf::Message* request, const std::string& target,
                      pbrpc::RPCHeader::ErrorResponse* error) override;
  void NotifyError(const google::protobuf::Message& request,
                   const pbrpc::RPCHeader::ErrorResponse& error) override;

  const RPCOptions& options() const { return options_; }
  const std::shared_ptr<RpcClient>& client() const { return client_; }

  // The retry context's send step: SendRpc over the cached connection, or resolve the current
  // target first and continue in OnTargetResolved (possibly on the resolver's thread).
  void SendViaCachedConnection(RetryContext* context);
  // Continues an attempt once `target` resolved to `endpoint` (invalid when it did not):
  // reports a resolution failure to `context`, or caches the connection and sends.
  void OnTargetResolved(RetryContext* context, const std::string& target,
                        const ServiceEndpoint& endpoint);

  // The cached connection, or empty. Takes `mutex_`.
  std::shared_ptr<CachedConnection> cached_connection();

 private:
  // For Clone: same client, options and prepare callback, a copy of the selector (its
  // targets ordered again unless `keep_order`).
  RpcChannel(const RpcChannel* other, bool keep_order);

  // Empties the cached connection under `mutex_`.
  void DropCachedConnection();

  PrepareCallback prepare_cb_;
  const std::shared_ptr<RpcClient> client_;
  Mutex mutex_;
  const std::unique_ptr<RpcTargetSelector> selector_;
  std::shared_ptr<CachedConnection> cached_connection_;  // guarded by mutex_
  const RPCOptions options_;
  LoggingDetailsCallback logging_details_cb_;
  ErrorCallback error_cb_;
};

}  // namespace kelvane::rpc
