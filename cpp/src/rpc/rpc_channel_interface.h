// `kelvane::RpcChannel`: the road of every call of a generated service client. A channel sends
// each call to one of its targets, retrying and moving between targets and endpoints as the
// errors say, and completes the caller's RpcControl with the outcome. The only implementation
// is rpc::RpcChannel (rpc/rpc_channel.h); channels come from a channel factory and are owned by
// exactly one generated client.
//
// SendRequest may be called from any thread. The callbacks and the target list are set by the
// channel's owner before calls are made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/buffer_view.h"
#include "pbrpc/RPC.pb.h"

namespace google::protobuf {
class Message;
}

namespace kelvane {

class RpcControl;

namespace rpc {
struct ConnectionKey;
}

class RpcChannel {
 public:
  // Prepares `request` for `target` before an attempt is sent there; may change the request
  // or set `error` (any error type set fails the attempt).
  using PrepareCallback =
      std::function<void(google::protobuf::Message* request, const std::string& target,
                         pbrpc::RPCHeader::ErrorResponse* error)>;
  // Text appended to the retry logic's log lines about `request`.
  using LoggingDetailsCallback = std::function<std::string(const google::protobuf::Message&)>;
  // Told about every failed attempt.
  using ErrorCallback = std::function<void(const google::protobuf::Message& request,
                                           const pbrpc::RPCHeader::ErrorResponse& error)>;

  virtual ~RpcChannel() = default;

  // Starts one call. `method_name` ("Service::method", never sent) and `request` must stay
  // valid until the call completes; `data` is copied. Completion reaches `control`.
  virtual void SendRequest(const char* method_name, uint32_t interface_id, uint32_t proc_id,
                           const google::protobuf::Message& request,
                           const std::vector<BufferView>& data, RpcControl* control,
                           uint32_t estimated_response_data_size) = 0;
  // A new channel with the same client, options, prepare callback and a copy of the target
  // selection; no cached connection, no logging-details or error callback.
  virtual std::unique_ptr<RpcChannel> Clone() = 0;
  // Clone, keeping the target order this channel holds instead of having it ordered again;
  // for a clone made on the thread that ordered this channel's targets just before.
  virtual std::unique_ptr<RpcChannel> CloneInSameOrder() { return Clone(); }
  // Replaces the target list; an empty list changes nothing. By value: a caller done with its
  // list moves it in.
  virtual void SetTargets(std::vector<std::string> targets) = 0;
  virtual int GetNumberOfTargets() = 0;
  // Leaves the current target for the next one.
  virtual void MoveToNextTarget() = 0;
  virtual void SetPrepareCallback(PrepareCallback callback) = 0;
  virtual void SetLoggingDetailsCallback(LoggingDetailsCallback callback) = 0;
  // The logging-details callback's text; the callback must be set.
  virtual std::string GetLoggingDetails(const google::protobuf::Message& request) = 0;
  virtual void SetErrorCallback(ErrorCallback callback) = 0;
  // Whether the network client's endpoint monitor holds the endpoint dead.
  virtual bool IsEndpointDead(const std::string& address, uint16_t port) = 0;
  // Endpoints known for the current target.
  virtual int GetEndpointCount() = 0;
  // Follows a redirect to `target`; true when it leads back to the target that failed last.
  virtual bool AbsorbRedirect(const std::string& target) = 0;
  // The attempt on `failed` (its address, port and rpc_target) failed: move on to the next
  // endpoint or target; `invalidate` makes the resolver forget the failed target.
  virtual void MoveToNextEndpoint(const rpc::ConnectionKey& failed, bool invalidate) = 0;
  // Runs the per-request callback of the control or the channel's prepare callback (at most
  // one of them may be set) before a send to `target`; sets `error` when the target is no
  // longer the channel's current one.
  virtual void PrepareRequest(const PrepareCallback& per_request_callback,
                              google::protobuf::Message* request, const std::string& target,
                              pbrpc::RPCHeader::ErrorResponse* error) = 0;
  // Calls the error callback, if one is set.
  virtual void NotifyError(const google::protobuf::Message& request,
                           const pbrpc::RPCHeader::ErrorResponse& error) = 0;
};

}  // namespace kelvane
