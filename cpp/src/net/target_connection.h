// The connection interfaces of the multi-core network client. A `TargetConnection` is one
// self-repairing connection to one target (its implementation is `ConnectionHandle`); a
// `TargetConnectionFactory` makes and connects them; a `RpcTargetConnectionPool` holds the
// connections of one target and is what the RPC channel may keep to send later calls of that
// target directly. All operations are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pbrpc/RPC.pb.h"

namespace kelvane::rpc {

class ClientRequest;
class TargetDescriptor;

class TargetConnection {
 public:
  virtual ~TargetConnection() = default;
  // Closes for good: every request not yet completed fails with `error` and `reason`; the
  // close callback given at creation runs once afterwards.
  virtual void Close(pbrpc::ErrorType error, const std::string& reason) = 0;
  // Completes the request exactly once through its callback.
  virtual void SendRequest(const std::shared_ptr<ClientRequest>& request) = 0;
  // For a response that another connection received but could not match: true, with a reset
  // of this connection, when this connection has `call_id` in flight.
  virtual bool MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                                  const std::string& received_on_details,
                                  const std::string& response_text) = 0;
  // 100 or more requests in flight.
  virtual bool IsFull() = 0;
  virtual std::string GetTransportName() = 0;
  // No activity since `steady_coarse_ns` and nothing queued, being sent or in flight.
  virtual bool IsIdleSince(int64_t steady_coarse_ns) = 0;
  // Close(NETWORK_ERROR, "Connection was inactive for too long").
  virtual void CloseIdle() = 0;
  virtual bool IsClosed() = 0;
  virtual void CheckKeepAlive() = 0;
  virtual void CheckRequestTimeouts() = 0;
};

class TargetConnectionFactory {
 public:
  virtual ~TargetConnectionFactory() = default;
  // A new connection to `target`, already connecting; empty when none can be made.
  // `on_closed` runs once, when the connection has closed for good.
  virtual std::shared_ptr<TargetConnection> CreateConnection(const TargetDescriptor& target,
                                                             std::function<void()> on_closed) = 0;
  virtual bool IsTlsEnabled() = 0;
};

class RpcTargetConnectionPool {
 public:
  virtual ~RpcTargetConnectionPool() = default;
  // Completes the request exactly once through its callback.
  virtual void SendRequest(const std::shared_ptr<ClientRequest>& request) = 0;
};

}  // namespace kelvane::rpc
