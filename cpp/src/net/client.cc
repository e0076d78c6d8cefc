#include "net/client.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "base/time_units.h"
#include "metrics/histogram_metric.h"
#include "net/client_connection.h"
#include "net/client_request.h"
#include "net/endpoint_monitor.h"
#include "net/multi_client.h"
#include "net/ssl_options.h"
#include "pbrpc/RPC.pb.h"
#include "threads/thread_name.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane::rpc {

namespace {

std::atomic<bool> fail_next_worker_start{false};

// The client whose ReceiveScope the calling thread (that client's worker) is in.
thread_local Client* receiving_client = nullptr;

}  // namespace

namespace internal {
void FailNextWorkerStartForTesting() { fail_next_worker_start.store(true); }
}  // namespace internal

Client::Client(int connect_timeout_s, int request_timeout_granularity_s, int linger_timeout_s,
               const std::shared_ptr<SSLOptions>& ssl_options, std::string thread_name,
               std::shared_ptr<EndpointMonitor> endpoint_monitor, MultiClient* multi_client)
    : multi_client_(multi_client),
      check_timer_(io_context_),
      request_timeout_granularity_(int64_t{request_timeout_granularity_s} * kNanosPerSecond),
      connect_timeout_(int64_t{connect_timeout_s} * kNanosPerSecond),
      linger_timeout_(int64_t{linger_timeout_s} * kNanosPerSecond),
      ssl_options_(ssl_options),
      thread_name_(std::move(thread_name)),
      endpoint_monitor_(std::move(endpoint_monitor)) {
  connections_.max_load_factor(1.0f);
}

Client::Client(int connect_timeout_s, int request_timeout_granularity_s, int linger_timeout_s,
               const std::shared_ptr<SSLOptions>& ssl_options,
               std::shared_ptr<EndpointMonitor> endpoint_monitor, MultiClient* multi_client)
    : Client(connect_timeout_s, request_timeout_granularity_s, linger_timeout_s, ssl_options,
             kRpcWorkerThreadPrefix, std::move(endpoint_monitor), multi_client) {}

Client::~Client() {
  // The worker uses this object: never leave it running behind a destroyed client.
  if (worker_thread_.joinable()) {
    KLOG_WARNING << "RPC client " << thread_name_ << " destroyed without Stop; stopping it";
    Stop();
  }
}

void Client::SendRequest(const std::shared_ptr<ClientRequest>& request) {
  KCHECK(request != nullptr);
  {
    MutexLock lock(&requests_mutex_);
    if (stopped_) throw ClientStoppedException();
    request->Annotate("Client::sendRequest");
    const bool was_empty = requests_.empty();
    requests_.push_back(request);
    // One drain serves every request queued before it runs.
    if (!was_empty) return;
    if (receiving_client == this) {
      drain_deferred_.store(true);
      return;
    }
    posting_drains_.Increase();
  }
  // Woken with no lock held, neither the queue's nor the loop's: a post would wake the worker
  // from under the loop's lock, and the worker, run at once on this CPU, would sleep on that
  // lock until this thread let go of it (two more switches and a futex wake per call). Stop
  // waits for this wake-up before it ends the loop.
  ScopedCleanup posted([this] { posting_drains_.Decrease(); });
  WakeWorker();
}

void Client::WakeWorker() {
  const uint64_t one = 1;
  while (::write(wake_event_.native_handle(), &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

void Client::ArmWakeEvent() {
  // A read, not a wait: reading resets the counter, and the loop's first attempt at the read
  // needs no change of its epoll registration (a wait would re-arm it on every turn).
  wake_event_.async_read_some(asio::buffer(&wake_count_, sizeof(wake_count_)),
                              [this](const std::error_code& error, size_t) {
                                if (error) return;
                                // Armed again before the drain: a sender that finds the queue
                                // empty after the drain then completes this read.
                                ArmWakeEvent();
                                SendInternalRequest();
                              });
}

Client::ReceiveScope::ReceiveScope(Client* client) : client_(client) {
  // Only the outermost scope drains.
  if (client_ == nullptr || receiving_client != nullptr) {
    client_ = nullptr;
    return;
  }
  receiving_client = client_;
}

Client::ReceiveScope::~ReceiveScope() {
  if (client_ == nullptr) return;
  receiving_client = nullptr;
  // Without the queue's lock: every receive ends here, and a sender that holds the lock just
  // then would make the worker sleep on it and the sender wake it.
  if (client_->drain_deferred_.exchange(false)) client_->SendInternalRequest();
}

void Client::SendInternalRequest() {
  if (shutting_down_) return;
  // Every request waiting now is queued on its connection first and the connections move on
  // afterwards, so that requests queued together leave in one write per connection.
  std::vector<std::shared_ptr<ClientConnection>> touched = std::move(touched_connections_);
  touched.clear();
  const auto queue = [&touched](const std::shared_ptr<ClientConnection>& connection,
                                std::shared_ptr<ClientRequest> request) {
    connection->QueueRequest(std::move(request), /*process=*/false);
    if (std::find(touched.begin(), touched.end(), connection) == touched.end()) {
      touched.push_back(connection);
    }
  };
  for (;;) {
    std::shared_ptr<ClientRequest> request;
    {
      MutexLock lock(&requests_mutex_);
      if (requests_.empty()) break;
      request = std::move(requests_.front());
      requests_.pop_front();
    }
    request->Annotate("rpc::Client::sendInternalRequest");
    request->RequestSent();
    // The request outlives every use of its key below.
    const ConnectionKey& key = request->connection_key();
    auto it = connections_.find(key);
    if (it != connections_.end()) {
      if (!it->second->IsClosingOrClosed()) {
        queue(it->second, std::move(request));
        continue;
      }
      MutexLock lock(&connections_mutex_);
      closing_connections_.push_back(std::move(it->second));
      connections_.erase(it);
    }
    if (key.target_descriptor_.use_encryption() &&
        (ssl_options_ == nullptr || !ssl_options_->enabled())) {
      const pbrpc::RPCHeader::ErrorResponse error = MakeClientError(
          pbrpc::ACCESS_DENIED, "Target " + key.target_descriptor_.ToString() +
                                    " requires encryption-in-transit, but " +
                                    " this client does not have a TLS setup. " +
                                    "Provide at least a CA when starting this client.");
      if (request->callback() != nullptr) request->callback()->Fail(error, false, false);
      continue;
    }
    auto connection = std::make_shared<ClientConnection>(
        key, &io_context_, connect_timeout_, connect_timeout_, ssl_options_, endpoint_monitor_,
        this);
    {
      MutexLock lock(&connections_mutex_);
      connections_[key] = connection;
    }
    queue(connection, std::move(request));
  }
  for (const std::shared_ptr<ClientConnection>& connection : touched) {
    connection->ProcessQueuedRequests();
  }
  touched.clear();
  touched_connections_ = std::move(touched);
}

void Client::ArmCheckTimer() {
  check_timer_.expires_at(SteadyTimePointAfter(request_timeout_granularity_));
  check_timer_.async_wait(
      [this](const std::error_code& error) { CheckRequestsAndConnections(error); });
}

void Client::Run() {
  MaybeSetThreadName("", thread_name_, "");
  ArmCheckTimer();
  worker_started_.Decrease();
  io_context_.run();
  std::deque<std::shared_ptr<ClientRequest>> left;
  {
    MutexLock lock(&requests_mutex_);
    left.swap(requests_);
  }
  for (const std::shared_ptr<ClientRequest>& request : left) {
    AbortRequest(request, "Request aborted since RPC client was stopped.");
  }
}

void Client::AbortRequest(const std::shared_ptr<ClientRequest>& request,
                          const std::string& text) {
  KLOG_ERROR << "Request aborted call_id=" << request->call_id();
  if (request->callback() != nullptr) {
    request->callback()->Fail(MakeClientError(pbrpc::CANCELLED, text), false, false);
  }
}

void Client::CheckRequestsAndConnections(const std::error_code& error) {
  if (error == asio::error::operation_aborted || shutting_down_) return;
  const int64_t now = Clock::Get()->SteadyCoarseNow();
  try {
    for (auto it = connections_.begin(); it != connections_.end();) {
      std::shared_ptr<ClientConnection> connection = it->second;
      if (multi_client_ != nullptr) {
        connection->FailUnknownResponses(multi_client_->GetUnknownResponseCallIds());
      }
      connection->RefreshUtilization();
      if (connection->IsInactiveSince(now - linger_timeout_)) connection->CloseInactive();
      if (!connection->IsClosingOrClosed()) {
        connection->CheckKeepAlive();
        connection->CheckTimeouts();
        ++it;
        continue;
      }
      MutexLock lock(&connections_mutex_);
      closing_connections_.push_back(std::move(connection));
      it = connections_.erase(it);
    }
  } catch (const std::exception& e) {
    KLOG_ERROR << "An exception occurred while checking for timed out requests and "
                  "connections: "
               << e.what();
  }
  try {
    MutexLock lock(&connections_mutex_);
    for (size_t i = 0; i < closing_connections_.size();) {
      if (closing_connections_[i]->IsFullyClosed()) {
        closing_connections_[i] = std::move(closing_connections_.back());
        closing_connections_.pop_back();
      } else {
        ++i;
      }
    }
  } catch (const std::exception& e) {
    KLOG_ERROR << "An exception occurred while checking for timed out requests and "
                  "connections: "
               << e.what();
  }
  ArmCheckTimer();
}

void Client::ShutdownConnections() {
  // Requests queued before Stop reach their connections first, as their wake-ups may not have
  // been read yet: they end with the connections' shutdown, as requests sent earlier do.
  SendInternalRequest();
  for (auto& [key, connection] : connections_) {
    connection->Close(pbrpc::CANCELLED, "Cancelled during shutdown");
  }
  shutting_down_ = true;
  check_timer_.cancel();
  std::error_code ignored;
  wake_event_.close(ignored);
}

void Client::Start() {
  worker_started_.Increase();
  try {
    if (fail_next_worker_start.exchange(false)) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) throw std::system_error(errno, std::generic_category());
    std::error_code error;
    wake_event_.assign(wake_fd, error);
    if (error) {
      ::close(wake_fd);
      throw std::system_error(error);
    }
    // Armed before any sender can reach it: a wake-up that finds no wait is lost.
    ArmWakeEvent();
    std::thread worker([this] { Run(); });
    if (worker_thread_.joinable()) worker_thread_.detach();
    worker_thread_ = std::move(worker);
  } catch (const std::system_error& e) {
    // No worker will lower the handshake: lower it here so that Stop can return.
    worker_started_.Decrease();
    throw std::system_error(e.code(), "thread");
  }
  MutexLock lock(&requests_mutex_);
  stopped_ = false;
}

void Client::Stop() {
  worker_started_.WaitForNoReferences();
  bool was_stopped = false;
  {
    MutexLock lock(&requests_mutex_);
    was_stopped = stopped_;
    stopped_ = true;
  }
  if (was_stopped) {
    KLOG_WARNING << "Tried to stop the RPC client although it was already stopped.";
    return;
  }
  // A send that passed the stopped check has woken the worker before the shutdown is posted,
  // and no sender still reaches the worker's loop once Stop returned.
  posting_drains_.WaitForNoReferences();
  asio::post(io_context_, [this] { ShutdownConnections(); });
  if (worker_thread_.joinable()) worker_thread_.join();
  std::unordered_map<ConnectionKey, std::shared_ptr<ClientConnection>, hash<ConnectionKey>>
      connections;
  std::vector<std::shared_ptr<ClientConnection>> closing;
  {
    MutexLock lock(&connections_mutex_);
    for (const auto& connection : connections_) KCHECK(connection.second->IsFullyClosed());
    for (const auto& connection : closing_connections_) KCHECK(connection->IsFullyClosed());
    connections.swap(connections_);
    closing.swap(closing_connections_);
  }
}

std::shared_ptr<RpcTargetConnectionPool> Client::GetConnectionPool(const TargetDescriptor&) {
  return nullptr;
}

void Client::SetRpcChannelFactory(RpcChannelFactory*) {}

std::shared_ptr<EndpointMonitor> Client::GetEndpointMonitor() {
  KLOG_ERROR << "No implemented: GetEndpointMonitor of the single socket client "
             << thread_name_ << "; the multi-client owns the monitor";
  return endpoint_monitor_;
}

bool Client::IsEndpointDead(const std::string& address, int port) {
  if (endpoint_monitor_ == nullptr || port < 0 || port > 65535) return false;
  return endpoint_monitor_->IsDead(address, static_cast<uint16_t>(port));
}

void Client::RegisterUnknownResponse(int32_t call_id, std::string connection,
                                     std::string details, std::string response) {
  if (multi_client_ == nullptr) return;
  multi_client_->AddUnknownResponse(call_id, std::move(connection), std::move(details),
                                    std::move(response));
}

void Client::FoundUnknownResponse(const ClientRequest* request, const std::string& connection,
                                  const std::string& details) {
  if (multi_client_ == nullptr) return;
  multi_client_->MatchUnknownResponse(*request, connection, details);
}

int32_t Client::UpdateWorkerLoad(HistogramMetric* connection_load) {
  int64_t sum = 0;
  int64_t count = 0;
  {
    MutexLock lock(&connections_mutex_);
    for (const auto& [key, connection] : connections_) {
      const int64_t utilization = connection->GetUtilization();
      sum += utilization;
      ++count;
      if (connection_load != nullptr) connection_load->Add((utilization * 100) >> 10, 1);
    }
  }
  worker_load_ = static_cast<int32_t>((sum * 100 / std::max<int64_t>(count, 1)) >> 10);
  return worker_load_;
}

size_t Client::GetConnectionCount() {
  MutexLock lock(&connections_mutex_);
  return connections_.size();
}

}  // namespace kelvane::rpc
