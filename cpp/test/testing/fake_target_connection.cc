/*
 * Stands in for pooled connections: sent requests stay queued in a connection until Close or
 * FinishAll fails them through their callbacks. The first Close also sets off the close callback,
 * which is either run there or kept for ReleaseCloseCallback. State is guarded by each object's
 * mutex, and callbacks are taken out under it but run after it is released, so they may call back
 * into the connection. The factory hands out connections and remembers them weakly, which lets a
 * test see when their last owner lets go.
 */
#include "testing/fake_target_connection.h"

#include <stdexcept>
#include <utility>

#include "net/client_request.h"
#include "net/client_request_callback.h"
#include "time/clock.h"

namespace kelvane::testing {

FakeTargetConnection::FakeTargetConnection(rpc::TargetDescriptor target,
                                           std::function<void()> on_closed,
                                           bool hold_close_callback)
    : target_(std::move(target)),
      hold_close_callback_(hold_close_callback),
      on_closed_(std::move(on_closed)),
      last_activity_ns_(Clock::Get()->SteadyCoarseNow()) {}

void FakeTargetConnection::Close(pbrpc::ErrorType error, const std::string& reason) {
  FailAll(error, reason);
  std::function<void()> on_closed;
  {
    // The requests have been failed by now, so their callbacks come before the close callback.
    // Later calls still raise close_calls_, but the reason stays that of the first.
    MutexLock lock(&mutex_);
    ++close_calls_;
    if (close_calls_ == 1) close_reason_ = reason;
    closed_.NotifyAll();
    if (close_calls_ == 1 && !hold_close_callback_) on_closed = std::move(on_closed_);
    // A moved-from std::function has an unspecified state, so it is emptied explicitly;
    // ReleaseCloseCallback relies on empty meaning already taken.
    if (on_closed) on_closed_ = nullptr;
  }
  if (on_closed) on_closed();
}

void FakeTargetConnection::SendRequest(const std::shared_ptr<rpc::ClientRequest>& request) {
  {
    MutexLock lock(&mutex_);
    // Checked under the same lock as the push, so no request is queued once a close has been
    // counted.
    if (close_calls_ == 0) {
      in_flight_.push_back(request);
      last_activity_ns_ = Clock::Get()->SteadyCoarseNow();
      return;
    }
  }
  request->callback()->Fail(rpc::MakeClientError(pbrpc::NETWORK_ERROR, "closed"), true, false);
}

bool FakeTargetConnection::MaybeCancelRequest(uint32_t call_id, const std::string&,
                                              const std::string&, const std::string&) {
  MutexLock lock(&mutex_);
  ++cancel_asks_;
  for (const std::shared_ptr<rpc::ClientRequest>& request : in_flight_) {
    // Only looks the call up: the request stays in flight, and its callback is not run.
    if (request->call_id() == call_id) return true;
  }
  return false;
}

bool FakeTargetConnection::IsFull() {
  MutexLock lock(&mutex_);
  // With 99 requests in flight there is still room; the 100th makes it full.
  return in_flight_.size() >= 100;
}

bool FakeTargetConnection::IsIdleSince(int64_t steady_coarse_ns) {
  MutexLock lock(&mutex_);
  return in_flight_.empty() && last_activity_ns_ < steady_coarse_ns;
}

void FakeTargetConnection::CloseIdle() {
  Close(pbrpc::NETWORK_ERROR, "Connection was inactive for too long");
}

bool FakeTargetConnection::IsClosed() {
  MutexLock lock(&mutex_);
  return close_calls_ > 0;
}

void FakeTargetConnection::CheckKeepAlive() {
  MutexLock lock(&mutex_);
  ++keep_alive_checks_;
}

void FakeTargetConnection::CheckRequestTimeouts() {
  std::function<void()> hook;
  {
    MutexLock lock(&mutex_);
    ++timeout_checks_;
    // Copied rather than moved, so the hook runs again at the next check; the hook itself may call
    // SetCheckHook, as the lock is free by then.
    hook = check_hook_;
  }
  if (hook) hook();
}

void FakeTargetConnection::SetCheckHook(std::function<void()> hook) {
  MutexLock lock(&mutex_);
  check_hook_ = std::move(hook);
}

bool FakeTargetConnection::ReleaseCloseCallback() {
  std::function<void()> on_closed;
  {
    MutexLock lock(&mutex_);
    // False before the first Close and after the callback has been taken, so it runs at most once.
    if (close_calls_ == 0 || !on_closed_) return false;
    on_closed = std::move(on_closed_);
    on_closed_ = nullptr;
  }
  on_closed();
  return true;
}

void FakeTargetConnection::WaitForClose() {
  MutexLock lock(&mutex_);
  while (close_calls_ == 0) closed_.Wait(&lock);
}

void FakeTargetConnection::FinishAll() { FailAll(pbrpc::NETWORK_ERROR, "done"); }

void FakeTargetConnection::FailAll(pbrpc::ErrorType error, const std::string& reason) {
  std::vector<std::shared_ptr<rpc::ClientRequest>> requests;
  {
    MutexLock lock(&mutex_);
    // The swap empties the queue in one step, so two threads failing requests at once never fail
    // the same one twice, and a callback that sends again does not alter the list being walked.
    requests.swap(in_flight_);
  }
  for (const std::shared_ptr<rpc::ClientRequest>& request : requests) {
    request->callback()->Fail(rpc::MakeClientError(error, reason), true, false);
  }
}

size_t FakeTargetConnection::in_flight() {
  MutexLock lock(&mutex_);
  return in_flight_.size();
}

int FakeTargetConnection::close_calls() {
  MutexLock lock(&mutex_);
  return close_calls_;
}

std::string FakeTargetConnection::close_reason() {
  MutexLock lock(&mutex_);
  return close_reason_;
}

int FakeTargetConnection::cancel_asks() {
  MutexLock lock(&mutex_);
  return cancel_asks_;
}

int FakeTargetConnection::checks() {
  MutexLock lock(&mutex_);
  // The two checks are expected in pairs: 3 and 3 give 3, while 3 and 2 give -1, which no real
  // count can equal.
  return keep_alive_checks_ == timeout_checks_ ? keep_alive_checks_ : -1;
}

std::shared_ptr<rpc::TargetConnection> FakeTargetConnectionFactory::CreateConnection(
    const rpc::TargetDescriptor& target, std::function<void()> on_closed) {
  MutexLock lock(&mutex_);
  // Throwing wins when both switches are set. Either way nothing is recorded, and on_closed is
  // never run.
  if (throw_) throw std::runtime_error("no sockets left");
  if (refuse_) return nullptr;
  auto connection =
      std::make_shared<FakeTargetConnection>(target, std::move(on_closed), hold_close_callbacks_);
  connections_.push_back(connection);
  return connection;
}

void FakeTargetConnectionFactory::set_hold_close_callbacks(bool hold) {
  MutexLock lock(&mutex_);
  hold_close_callbacks_ = hold;
}

void FakeTargetConnectionFactory::set_refuse(bool refuse) {
  MutexLock lock(&mutex_);
  refuse_ = refuse;
}

void FakeTargetConnectionFactory::set_throw(bool throw_on_create) {
  MutexLock lock(&mutex_);
  throw_ = throw_on_create;
}

std::vector<std::shared_ptr<FakeTargetConnection>> FakeTargetConnectionFactory::connections() {
  MutexLock lock(&mutex_);
  std::vector<std::shared_ptr<FakeTargetConnection>> connections;
  for (const std::weak_ptr<FakeTargetConnection>& connection : connections_) {
    // Expired entries stay as null, so an index keeps naming the same connection.
    connections.push_back(connection.lock());
  }
  return connections;
}

size_t FakeTargetConnectionFactory::created() {
  MutexLock lock(&mutex_);
  return connections_.size();
}

}  // namespace kelvane::testing
