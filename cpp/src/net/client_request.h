// `rpc::ClientRequest`: one attempt of one RPC as handed to a network client: where it goes
// (the connection key), the bytes to send (the serialised frame, then the payload views), the
// call id its response will carry, the attempt's timeout and deadline, and the callback that
// receives the outcome. The retry logic makes a fresh request per attempt and shares it (by
// shared pointer) with the network client. Fields are written only at construction, by
// RequestSent (the sending thread) and MarkInterimResponseReceived (the receiving thread), one
// connection at a time; the cancelled flag, set from any thread, is guarded by `mutex_`.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "net/buffer_view.h"
#include "net/client_request_callback.h"
#include "net/target_descriptor.h"
#include "threads/mutex.h"
#include "threads/request_trace.h"

namespace kelvane::rpc {

class ClientRequest {
 public:
  static constexpr int32_t kMinimumTimeoutMs = 1000;

  // A placeholder: empty key, no buffers, call id and timeout -1.
  ClientRequest();
  // Keeps the descriptor (copied, or moved from a caller that spares it) and the send-buffer
  // views (a reference each); callers with views of their own to spare move them in. A
  // timeout below 1000 ms is fatal. `callback` and `trace` (may be null) are not owned and
  // must outlive the request.
  ClientRequest(const TargetDescriptor& target_descriptor, uint32_t call_id, int32_t priority,
                bool is_fifo, std::vector<BufferView> send_buffers, int32_t request_timeout_ms,
                ClientRequestCallback* callback, RequestTrace* trace);
  ClientRequest(TargetDescriptor&& target_descriptor, uint32_t call_id, int32_t priority,
                bool is_fifo, std::vector<BufferView> send_buffers, int32_t request_timeout_ms,
                ClientRequestCallback* callback, RequestTrace* trace);
  ~ClientRequest();
  ClientRequest(const ClientRequest&) = delete;
  ClientRequest& operator=(const ClientRequest&) = delete;

  const ConnectionKey& connection_key() const { return connection_key_; }
  const TargetDescriptor& target_descriptor() const { return connection_key_.target_descriptor_; }
  int32_t priority() const { return connection_key_.priority_; }
  ClientRequestCallback* callback() const { return callback_; }
  uint32_t call_id() const { return call_id_; }
  const std::vector<BufferView>& send_buffers() const { return send_buffers_; }
  int32_t request_timeout_ms() const { return request_timeout_ms_; }

  // Called each time the request is handed to a connection: send time := now, deadline :=
  // send time in ms + timeout.
  void RequestSent();
  int64_t send_time_ns() const { return send_time_ns_; }
  int64_t deadline_ms() const { return deadline_ms_; }
  // The deadline has passed and no interim response came (streaming calls never time out so).
  bool IsTimedOut() const;

  // Takes `mutex_`.
  void Cancel();
  bool IsCancelled() const;

  void MarkInterimResponseReceived() { interim_response_.store(true); }
  bool HasInterimResponse() const { return interim_response_.load(); }

  // Tracing only; nothing is recorded without a trace record.
  void Annotate(const char* label);
  void MergeTrace(const std::vector<std::pair<int64_t, int64_t>>& entries);

  // The RPC header inside the first send buffer, for diagnostics.
  std::string GetRPCHeaderAsString() const;

 private:
  // The two public constructors, with the descriptor copied or moved straight into the key.
  struct Built {};
  template <typename Descriptor>
  ClientRequest(Built, Descriptor&& target_descriptor, uint32_t call_id, int32_t priority,
                bool is_fifo, std::vector<BufferView> send_buffers, int32_t request_timeout_ms,
                ClientRequestCallback* callback, RequestTrace* trace);

  ConnectionKey connection_key_;
  ClientRequestCallback* const callback_ = nullptr;
  RequestTrace* const trace_ = nullptr;
  const uint32_t call_id_ = static_cast<uint32_t>(-1);
  const std::vector<BufferView> send_buffers_;
  const int32_t request_timeout_ms_ = -1;
  int64_t send_time_ns_ = 0;
  int64_t deadline_ms_ = 0;
  mutable Mutex mutex_;
  bool cancelled_ = false;  // guarded by mutex_
  std::atomic<bool> interim_response_{false};
};

}  // namespace kelvane::rpc
