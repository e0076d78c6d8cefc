/*
 * Hands each request to a connection of its priority, opens connections on demand and winds the
 * pool down. The mutex guards the table and the stopped flag, while an atomic count of users
 * tracks closes still outstanding. That count starts at one for the pool, rises before a
 * connection is made and falls when the connection reports its close. An explicit stop and a
 * periodic check that finds the table empty end alike: the flag is set under the mutex, then the
 * count is awaited without it.
 */
#include "net/target_connection_pool.h"

#include <exception>
#include <vector>
#include <utility>

#include "metrics/histogram_metric.h"
#include "net/client_request.h"
#include "net/client_request_callback.h"
#include "net/rpc_client_metrics.h"
#include "util/logging.h"

namespace kelvane::rpc {

namespace {

std::vector<int64_t> ConnectionCountBounds() {
  std::vector<int64_t> bounds;
  for (int64_t b = 1; b <= 30; ++b) bounds.push_back(b);
  return bounds;
}

// Created on first use and never destroyed: pools may be dropped at exit.
HistogramMetric& ConnectionsPerService() {
  static HistogramMetric* const metric = new HistogramMetric(
      "/rpc/connections_per_service", "Number of connections used per service",
      metrics::MetricDescription::NO_UNIT, ConnectionCountBounds());
  return *metric;
}

// Makes the metric exist from program load instead of from the first connection.
[[maybe_unused]] HistogramMetric& kConnectionsPerServiceAtLoad = ConnectionsPerService();

// One pool's connection count moved from `before` to `after`.
void RecordConnectionCount(size_t before, size_t after) {
  if (before == after) return;
  // Zero is not recorded: 0 to 1 only adds a 1, 2 to 3 takes out a 2 and adds a 3, 1 to 0 only
  // removes the 1.
  if (before > 0) ConnectionsPerService().Remove(static_cast<int64_t>(before), 1);
  if (after > 0) ConnectionsPerService().Add(static_cast<int64_t>(after), 1);
}

}  // namespace

TargetConnectionPool::TargetConnectionPool(const TargetDescriptor& target,
                                           std::shared_ptr<TargetConnectionFactory> factory)
    : target_(target), factory_(std::move(factory)) {}

TargetConnectionPool::~TargetConnectionPool() {
  // The count starts at 1, so even a pool that never opened a connection has to be stopped first.
  KCHECK(num_users_ == 0)
      << "TargetConnectionPool needs to be stopped before being deleted";
}

void TargetConnectionPool::SendRequest(const std::shared_ptr<ClientRequest>& request) {
  request->Annotate("TargetConnectionPool::sendRequest");
  // Comes before the lookup, so time spent opening a connection counts against the request's
  // timeout.
  request->RequestSent();
  std::shared_ptr<TargetConnection> connection = GetOrCreateConnection(request->priority());
  if (connection == nullptr) {
    // An empty result has two causes, and the flag is read again only to choose the error text.
    if (IsStopped()) {
      FailStopped(*request);
    } else {
      request->callback()->Fail(
          MakeClientError(pbrpc::NETWORK_ERROR,
                          "Could not open a connection to " + target_.ToString()),
          true, false);
    }
    return;
  }
  // Runs without the mutex, so senders can overshoot the limit: with 99 requests in flight, two
  // threads may both find the connection not full and both use it.
  connection->SendRequest(request);
}

std::shared_ptr<TargetConnection> TargetConnectionPool::GetOrCreateConnection(int32_t priority) {
  MutexLock lock(&mutex_);
  if (stopped_) return nullptr;
  // Creates an empty list for a priority not seen before; the failure path below removes it again.
  ConnectionList& list = connections_[priority];
  for (const std::shared_ptr<TargetConnection>& connection : list) {
    if (!connection->IsFull()) return connection;
  }
  const size_t before = ConnectionCountUnlocked();
  // The callback holds the pool weakly, so a connection does not keep its pool alive, and a close
  // reported after the pool is gone is ignored.
  std::weak_ptr<TargetConnectionPool> weak_pool = weak_from_this();
  // Counted before the factory runs: a connection that fails at once may report its close
  // from inside CreateConnection.
  RegisterUser();
  std::shared_ptr<TargetConnection> connection;
  try {
    // The mutex stays held here, so concurrent senders wait rather than each opening a connection.
    // The callback takes no lock, which lets it run inside this call.
    connection = factory_->CreateConnection(target_, [weak_pool] {
      if (std::shared_ptr<TargetConnectionPool> pool = weak_pool.lock()) pool->UnregisterUser();
    });
  } catch (const std::exception& e) {
    KLOG_WARNING << "Could not open a connection to " << target_.ToString() << ": " << e.what();
  }
  if (connection == nullptr) {
    UnregisterUser();
    // A list that still holds full connections stays.
    if (list.empty()) connections_.erase(priority);
    return nullptr;
  }
  // Inserting at the front keeps the list newest first, the order the search above relies on.
  list.insert(list.begin(), connection);
  RecordConnectionCount(before, before + 1);
  GetRpcClientMetrics().no_connections.Increment();
  return connection;
}

void TargetConnectionPool::RegisterUser() {
  const int32_t previous_num_users_ = num_users_.fetch_add(1);
  // Users may join only while the pool's own user is counted. The caller has seen stopped_ false
  // under mutex_, and that user leaves only after the flag is set.
  KCHECK(previous_num_users_ > 0) << previous_num_users_;
}

void TargetConnectionPool::UnregisterUser() {
  const int32_t previous_num_users = num_users_.fetch_sub(1);
  if (previous_num_users < 1) {
    // A connection reporting its close twice: keep the count where it was.
    num_users_.fetch_add(1);
    KLOG_ERROR << "Connection pool to " << target_.ToString()
               << " was told of a close it did not expect (users " << previous_num_users << ")";
    return;
  }
  // Only the step from 1 to 0 posts. With two connections the count is 3; stopping makes it 2, and
  // the second close to be reported wakes the waiter.
  if (previous_num_users == 1) users_gone_.Post();
}

bool TargetConnectionPool::RunPeriodicChecks(int64_t threshold_ns) {
  // The checks may fail requests, and their callbacks may send again through this pool: they
  // run on a snapshot, without the mutex.
  for (const std::shared_ptr<TargetConnection>& connection : Snapshot()) {
    // CloseIdle may already leave the connection closed, hence the test that follows.
    if (connection->IsIdleSince(threshold_ns)) connection->CloseIdle();
    if (connection->IsClosed()) continue;
    connection->CheckKeepAlive();
    connection->CheckRequestTimeouts();
  }
  bool first_stop = false;
  ConnectionList stopping;
  {
    MutexLock lock(&mutex_);
    if (stopped_) return true;
    const size_t before = ConnectionCountUnlocked();
    for (auto it = connections_.begin(); it != connections_.end();) {
      ConnectionList& list = it->second;
      std::erase_if(list, [](const std::shared_ptr<TargetConnection>& connection) {
        // A count of 1 means that only the table holds it. The snapshot above must be gone by now,
        // as its copies would keep every count at 2 or more.
        return connection.use_count() == 1 && connection->IsClosed();
      });
      it = list.empty() ? connections_.erase(it) : std::next(it);
    }
    const size_t after = ConnectionCountUnlocked();
    // The lists only shrink in this block, so the unsigned difference cannot wrap: 5 connections
    // cut to 3 gives 2.
    GetRpcClientMetrics().no_connections.DecrementBy(static_cast<int64_t>(before - after));
    RecordConnectionCount(before, after);
    if (after > 0) return false;
    // Done under the same lock that found the table empty, so no sender can add a connection in
    // between.
    stopping = BeginStopUnlocked(&first_stop);
  }
  if (first_stop) FinishStop(stopping);
  return true;
}

bool TargetConnectionPool::MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                                              const std::string& received_on_details,
                                              const std::string& response_text) {
  // A match resets that connection, which fails its requests: no mutex of ours held.
  for (const std::shared_ptr<TargetConnection>& connection : Snapshot()) {
    if (connection->MaybeCancelRequest(call_id, received_on, received_on_details,
                                       response_text)) {
      return true;
    }
  }
  return false;
}

TargetConnectionPool::ConnectionList TargetConnectionPool::Snapshot() {
  // The copied pointers keep the connections alive while the caller uses them, even if the table
  // drops them meanwhile.
  ConnectionList connections;
  MutexLock lock(&mutex_);
  for (const auto& [priority, list] : connections_) {
    connections.insert(connections.end(), list.begin(), list.end());
  }
  return connections;
}

void TargetConnectionPool::Stop() {
  ConnectionList connections;
  bool first_stop = false;
  {
    MutexLock lock(&mutex_);
    connections = BeginStopUnlocked(&first_stop);
  }
  // Waited for without the mutex: a connection's I/O thread may be asking this pool about
  // an unknown response meanwhile.
  if (first_stop) FinishStop(connections);
}

bool TargetConnectionPool::IsStopped() {
  MutexLock lock(&mutex_);
  return stopped_;
}

size_t TargetConnectionPool::ConnectionCount() {
  MutexLock lock(&mutex_);
  return ConnectionCountUnlocked();
}

size_t TargetConnectionPool::ConnectionCountUnlocked() const {
  size_t count = 0;
  for (const auto& [priority, list] : connections_) count += list.size();
  return count;
}

TargetConnectionPool::ConnectionList TargetConnectionPool::BeginStopUnlocked(bool* first_stop) {
  ConnectionList connections;
  *first_stop = !stopped_;
  // Only the caller that flips the flag gets the connections and goes on to FinishStop, so the
  // pool's own user is given up once.
  if (stopped_) return connections;
  stopped_ = true;
  for (auto& [priority, list] : connections_) {
    connections.insert(connections.end(), list.begin(), list.end());
  }
  // The metrics keep the connections: they leave the count only through a periodic check.
  connections_.clear();
  return connections;
}

void TargetConnectionPool::FinishStop(const ConnectionList& connections) {
  // Gives up the pool's own user, without which the count could not reach zero. With no connection
  // outstanding this call posts the semaphore itself and the wait below returns at once.
  UnregisterUser();
  for (const std::shared_ptr<TargetConnection>& connection : connections) {
    connection->Close(pbrpc::NETWORK_ERROR, "Shutdown");
  }
  // Blocks until the outstanding closes are reported, so a thread that must deliver one of them
  // cannot be the one waiting here.
  users_gone_.Wait();
  for (const std::shared_ptr<TargetConnection>& connection : connections) {
    connection->Close(pbrpc::NETWORK_ERROR, "Shutdown");
  }
}

void TargetConnectionPool::FailStopped(ClientRequest& request) const {
  request.callback()->Fail(
      MakeClientError(pbrpc::NETWORK_ERROR,
                      "Connection pool to " + target_.ToString() + " was stopped"),
      true, false);
}

}  // namespace kelvane::rpc
