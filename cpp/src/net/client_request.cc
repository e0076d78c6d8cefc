/*
 * Holds what a network client needs to send one attempt and to judge when it is late. The two
 * public constructors funnel into one private template that fills the members. RequestSent then
 * starts the clock; until it has run, the deadline is 0 and the time-out test means nothing.
 * Cancel raises a flag and does no more: whoever holds the request has to poll it.
 */
#include "net/client_request.h"

#include <utility>

#include "net/rpc_frame.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane::rpc {

ClientRequest::ClientRequest() = default;

ClientRequest::ClientRequest(const TargetDescriptor& target_descriptor, uint32_t call_id,
                             int32_t priority, bool is_fifo, std::vector<BufferView> send_buffers,
                             int32_t request_timeout_ms, ClientRequestCallback* callback,
                             RequestTrace* trace)
    : ClientRequest(Built{}, target_descriptor, call_id, priority, is_fifo, std::move(send_buffers),
                    request_timeout_ms, callback, trace) {}

ClientRequest::ClientRequest(TargetDescriptor&& target_descriptor, uint32_t call_id,
                             int32_t priority, bool is_fifo, std::vector<BufferView> send_buffers,
                             int32_t request_timeout_ms, ClientRequestCallback* callback,
                             RequestTrace* trace)
    : ClientRequest(Built{}, std::move(target_descriptor), call_id, priority, is_fifo,
                    std::move(send_buffers), request_timeout_ms, callback, trace) {}

// The Built tag keeps this template out of overload resolution for ordinary calls. An lvalue
// descriptor is copied into the key, an rvalue is moved.
template <typename Descriptor>
ClientRequest::ClientRequest(Built, Descriptor&& target_descriptor, uint32_t call_id,
                             int32_t priority, bool is_fifo, std::vector<BufferView> send_buffers,
                             int32_t request_timeout_ms, ClientRequestCallback* callback,
                             RequestTrace* trace)
    : connection_key_{std::forward<Descriptor>(target_descriptor), priority, is_fifo},
      callback_(callback),
      trace_(trace),
      call_id_(call_id),
      send_buffers_(std::move(send_buffers)),
      request_timeout_ms_(request_timeout_ms) {
  KCHECK(request_timeout_ms_ >= 1000) << request_timeout_ms_;
}

ClientRequest::~ClientRequest() = default;

void ClientRequest::RequestSent() {
  send_time_ns_ = Clock::Get()->SteadyNow();
  // Sent at 5,000,000,000 ns with a timeout of 1000 ms, the deadline is 5000 + 1000 = 6000 ms.
  // Another call moves it.
  deadline_ms_ = send_time_ns_ / 1000000 + request_timeout_ms_;
}

bool ClientRequest::IsTimedOut() const {
  // The comparison is strict: with a deadline of 6000 the request is still in time at 6000 and
  // late at 6001.
  return !HasInterimResponse() && deadline_ms_ < Clock::Get()->GetSteadyCoarseMillis();
}

void ClientRequest::Cancel() {
  MutexLock lock(&mutex_);
  cancelled_ = true;
}

bool ClientRequest::IsCancelled() const {
  MutexLock lock(&mutex_);
  return cancelled_;
}

void ClientRequest::Annotate(const char* label) {
  if (trace_ != nullptr) MarkRequestTrace(trace_, label);
}

void ClientRequest::MergeTrace(const std::vector<std::pair<int64_t, int64_t>>& entries) {
  if (trace_ != nullptr) MergeRequestTrace(trace_, entries);
}

std::string ClientRequest::GetRPCHeaderAsString() const {
  // The qualifier is needed: unqualified, the name would find this member, which takes no
  // arguments.
  return rpc::GetRPCHeaderAsString(send_buffers_);
}

}  // namespace kelvane::rpc
