// `rpc::TargetConnectionPool`: the connections of the multi-core client to one target,
// grouped by request priority. A request goes to the newest connection of its priority that
// is not full; when every one is full (or there is none) the pool opens another. A periodic
// check closes connections idle past the linger time, drops closed ones, and reports the pool
// for removal once it has none left. A stopped pool refuses requests with NETWORK_ERROR, so
// that an RPC channel still holding it drops it and asks the client for a fresh one.
// All public methods are thread-safe. No lock of the pool is held while a connection is
// checked, closed or asked about a call id: those may fail requests, and a request's callback
// may send again through this pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/target_connection.h"
#include "net/target_descriptor.h"
#include "threads/mutex.h"
#include "threads/semaphore.h"

namespace kelvane::rpc {

class TargetConnectionPool : public RpcTargetConnectionPool,
                             public std::enable_shared_from_this<TargetConnectionPool> {
 public:
  // Starts with no connection and one user (the pool itself). Always owned by a shared_ptr.
  TargetConnectionPool(const TargetDescriptor& target,
                       std::shared_ptr<TargetConnectionFactory> factory);
  // The pool must have been stopped.
  ~TargetConnectionPool() override;

  TargetConnectionPool(const TargetConnectionPool&) = delete;
  TargetConnectionPool& operator=(const TargetConnectionPool&) = delete;

  // Starts the request's timeout clock and hands it to a connection of its priority. Fails
  // it with NETWORK_ERROR when the pool is stopped or no connection can be made.
  void SendRequest(const std::shared_ptr<ClientRequest>& request) override;

  // The newest connection of `priority` that is not full, else a new one. Empty when the
  // pool is stopped or the factory made none.
  std::shared_ptr<TargetConnection> GetOrCreateConnection(int32_t priority);

  // One more (less) connection that has not finished closing; the last user gone wakes Stop.
  void RegisterUser();
  void UnregisterUser();

  // Closes idle connections, checks keep-alives and request time-outs of the others, then
  // drops closed ones nobody else holds. True when no connection was left: the pool is then
  // stopped (as by Stop) and its owner drops it.
  bool RunPeriodicChecks(int64_t threshold_ns);

  // Asks the connections in turn; true at the first that had `call_id` in flight.
  bool MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                          const std::string& received_on_details,
                          const std::string& response_text);

  // Closes every connection with NETWORK_ERROR "Shutdown" and returns once each has reported
  // its close. Later requests fail with NETWORK_ERROR. A second Stop does nothing.
  void Stop();

  bool IsStopped();
  const TargetDescriptor& target() const { return target_; }
  // Connections in the table, over all priorities.
  size_t ConnectionCount();
  int32_t num_users() const { return num_users_.load(); }

 private:
  using ConnectionList = std::vector<std::shared_ptr<TargetConnection>>;

  // The connections of every priority, taken under mutex_.
  ConnectionList Snapshot();
  // Caller holds mutex_.
  size_t ConnectionCountUnlocked() const;
  // Marks the pool stopped and hands out its connections; nothing when already stopped.
  // Caller holds mutex_.
  ConnectionList BeginStopUnlocked(bool* first_stop);
  // Closes `connections`, waits for every user to leave, closes them again.
  void FinishStop(const ConnectionList& connections);
  void FailStopped(ClientRequest& request) const;

  const TargetDescriptor target_;
  const std::shared_ptr<TargetConnectionFactory> factory_;
  Mutex mutex_;
  // Priority -> its connections, newest first. Guarded by mutex_.
  std::unordered_map<int32_t, ConnectionList> connections_;
  bool stopped_ = false;  // guarded by mutex_
  // 1 for the pool itself plus 1 per connection not yet closed for good.
  std::atomic<int32_t> num_users_{1};
  Semaphore users_gone_{0};
};

}  // namespace kelvane::rpc
