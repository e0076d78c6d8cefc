// A `TargetConnection` and its factory for tests of the multi-core client's pools: the
// connection keeps every request it is given "in flight" until the test finishes or closes
// it, answers MaybeCancelRequest from those, and reports its close either at once or when the
// test releases it (from any thread). Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/target_connection.h"
#include "net/target_descriptor.h"
#include "threads/mutex.h"

namespace kelvane::testing {

class FakeTargetConnection : public rpc::TargetConnection {
 public:
  // `hold_close_callback`: Close keeps `on_closed` until ReleaseCloseCallback.
  FakeTargetConnection(rpc::TargetDescriptor target, std::function<void()> on_closed,
                       bool hold_close_callback);

  // Fails the requests in flight with `error` and `reason`; the first Close reports the
  // close (at once, or when released).
  void Close(pbrpc::ErrorType error, const std::string& reason) override;
  // A closed connection fails the request with NETWORK_ERROR.
  void SendRequest(const std::shared_ptr<rpc::ClientRequest>& request) override;
  bool MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                          const std::string& received_on_details,
                          const std::string& response_text) override;
  bool IsFull() override;
  std::string GetTransportName() override { return "fake"; }
  // Last request sent strictly before the threshold (the creation time when none was), and
  // nothing in flight.
  bool IsIdleSince(int64_t steady_coarse_ns) override;
  void CloseIdle() override;
  bool IsClosed() override;
  void CheckKeepAlive() override;
  void CheckRequestTimeouts() override;

  // Runs the held close callback; false when there is none (yet).
  bool ReleaseCloseCallback();
  // Runs `hook` (outside the connection's lock) at each CheckRequestTimeouts, as a failing
  // request's callback would.
  void SetCheckHook(std::function<void()> hook);
  // Blocks until Close has been called at least once.
  void WaitForClose();
  // Completes every request in flight with a NETWORK_ERROR "done" failure.
  void FinishAll();

  const rpc::TargetDescriptor& target() const { return target_; }
  size_t in_flight();
  int close_calls();
  std::string close_reason();
  int cancel_asks();
  int checks();  // CheckKeepAlive and CheckRequestTimeouts calls, as pairs

 private:
  void FailAll(pbrpc::ErrorType error, const std::string& reason);

  const rpc::TargetDescriptor target_;
  const bool hold_close_callback_;
  Mutex mutex_;
  ConditionVariable closed_;  // waited on with mutex_
  std::function<void()> on_closed_;  // guarded by mutex_; emptied once run
  std::vector<std::shared_ptr<rpc::ClientRequest>> in_flight_;  // guarded by mutex_
  int64_t last_activity_ns_;                                    // guarded by mutex_
  int close_calls_ = 0;                                         // guarded by mutex_
  std::string close_reason_;                                    // guarded by mutex_
  int cancel_asks_ = 0;                                         // guarded by mutex_
  int keep_alive_checks_ = 0;                                   // guarded by mutex_
  int timeout_checks_ = 0;                                      // guarded by mutex_
  std::function<void()> check_hook_;                            // guarded by mutex_
};

class FakeTargetConnectionFactory : public rpc::TargetConnectionFactory {
 public:
  explicit FakeTargetConnectionFactory(bool tls_enabled = false) : tls_enabled_(tls_enabled) {}

  std::shared_ptr<rpc::TargetConnection> CreateConnection(
      const rpc::TargetDescriptor& target, std::function<void()> on_closed) override;
  bool IsTlsEnabled() override { return tls_enabled_; }

  // Connections made from now on hold their close callback until released.
  void set_hold_close_callbacks(bool hold);
  // From now on CreateConnection returns nothing (fails) or throws.
  void set_refuse(bool refuse);
  void set_throw(bool throw_on_create);

  // Every connection made, oldest first; null for those already destroyed. The factory
  // holds none, so that a pool's share can be the only one.
  std::vector<std::shared_ptr<FakeTargetConnection>> connections();
  size_t created();

 private:
  const bool tls_enabled_;
  Mutex mutex_;
  bool hold_close_callbacks_ = false;  // guarded by mutex_
  bool refuse_ = false;                // guarded by mutex_
  bool throw_ = false;                 // guarded by mutex_
  std::vector<std::weak_ptr<FakeTargetConnection>> connections_;  // guarded by mutex_
};

}  // namespace kelvane::testing
