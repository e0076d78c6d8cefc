/*
 * Routes each request to one of several inner clients by call id, and keeps the bookkeeping they
 * share. The constructor builds the monitor, the socket clients and, given verbs contexts, the
 * queue-pair clients, then starts the refresh timer; the destructor takes this down with the timer
 * stopped before the clients go. A response no connection could place is parked in a registry,
 * from which a request sent on another connection may claim it; RefreshMetrics counts entries left
 * unclaimed as unknown. The registry has its own mutex, while the client vectors are filled in the
 * constructor and then read without a lock.
 */
#include "net/multi_client.h"

#include <algorithm>
#include <utility>

#include "base/global_constant.h"
#include "metrics/counter_metric.h"
#include "metrics/gauge_metric_with_stats.h"
#include "metrics/histogram_metric.h"
#include "metrics/metric_status_page_note_filter.h"
#include "metrics/string_metric.h"
#include "net/asio_service.h"
#include "net/client.h"
#include "net/client_request.h"
#include "net/endpoint_monitor.h"
#include "net/rpc_client_metrics.h"
#include "net/ssl_options.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane::rpc {

namespace {

GlobalConstant<int> kNrClients(
    "multiclient_nr_clients", 4,
    "Number of Sockets client objects in the old network client. This is roughly the number "
    "of connections opened to one target");
// Read only when the constructor gets verbs contexts; without them no queue-pair client exists
// whatever the value.
GlobalConstant<int> kNrQueuePairClients(
    "multiclient_nr_queue_pair_clients", 4,
    "Number of RDMA Queue Pair Client objects in the old network client. This is roughly the "
    "number of connections opened to one target");
// Also paces the expiry of unknown responses: at 5000 ms an entry is counted at the first refresh
// after it passes 60 s, so up to about 5 s late, plus jitter.
GlobalConstant<int> kRefreshMs("multiclient_refresh_ms", 5000,
                               "Refresh time in ms. Mainly used for refreshing metrics "
                               "currently.");

// 60 s in nanoseconds, the time a request on another connection has to claim a response before it
// counts as unknown. The value does not fit in 32 bits.
constexpr int64_t kUnknownResponseExpiryNanos = 60'000'000'000;
// The lines of "/rpc_client/unknown_request_different_connection_instances" kept: the latest.
constexpr size_t kMaxInstanceLines = 100;

// Yields the eleven bounds 0, 10, ... 100; both ends are included.
std::vector<int64_t> PercentBounds() {
  std::vector<int64_t> bounds;
  for (int64_t b = 0; b <= 100; b += 10) bounds.push_back(b);
  return bounds;
}

// One set per process, shared by every MultiClient in it.
struct MultiClientMetrics {
  GaugeMetricWithStats worker_load_average{"/rpc/worker_load_average",
                                           "Average worker load in percent."};
  GaugeMetricWithStats worker_load_max{"/rpc/worker_load_max", "Max worker load in percent."};
  HistogramMetric worker_load{"/rpc/worker_load",
                              "Number of workers with the given percent load",
                              metrics::MetricDescription::NO_UNIT, PercentBounds()};
  HistogramMetric connection_load{"/rpc/connection_load",
                                  "Number of connections with the given percent load",
                                  metrics::MetricDescription::NO_UNIT, PercentBounds()};
  CounterMetric unknown_request{"/rpc_client/unknown_request",
                                "Response for unknown request, unknown origin",
                                {new MetricUpperLimit(3, 0)}};
};

// Created on first use and never destroyed.
MultiClientMetrics& GetMultiClientMetrics() {
  // A function-local static is initialized once even when threads race here, and the leaked object
  // stays usable for code that still runs during static destruction.
  static MultiClientMetrics* const metrics = new MultiClientMetrics();
  return *metrics;
}

// Registered at load, like every metric of the library.
[[maybe_unused]] MultiClientMetrics& kMultiClientAtLoad = GetMultiClientMetrics();

}  // namespace

// The order matters: the monitor must exist before the clients that receive it, and the timer is
// scheduled only when everything its callback touches is built.
MultiClient::MultiClient(rdma::VerbsContexts* verbs_contexts,
                         rdma::CompletionHandler* completion_handler,
                         rdma::QueuePairRepository* queue_pair_repository, int connect_timeout_s,
                         int request_timeout_granularity_s, int linger_timeout_s,
                         const std::shared_ptr<SSLOptions>& ssl_options) {
  GetMultiClientMetrics();
  // The callback holds a raw `this`, so the destructor has to cancel the timer before any member
  // it uses goes away. Nothing runs yet; scheduling is the last step below.
  refresh_timer_ = std::make_shared<RegisteredTimer>("MultiClient::RefreshMetrics",
                                                     [this] { RefreshMetrics(); });
  // The monitor's pings need no TLS; the caller's settings are for the connections.
  auto monitor_service = std::make_shared<AsioService>(std::make_shared<SSLOptions>(), 1);
  endpoint_monitor_ = std::make_shared<EndpointMonitor>(monitor_service, kEndpointRefreshPeriodMs,
                                                        kEndpointPingTimeoutMs);
  int nr_clients = kNrClients.Get();
  // At least one client is required, as SendRequest takes the call id modulo the number of clients
  // and zero would divide by zero.
  if (nr_clients < 1) {
    KLOG_WARNING << "multiclient_nr_clients is " << nr_clients << ", using 1 socket client";
    nr_clients = 1;
  }
  for (int i = 0; i < nr_clients; ++i) {
    clients_.push_back(std::make_unique<Client>(
        connect_timeout_s, request_timeout_granularity_s, linger_timeout_s, ssl_options,
        kRpcWorkerThreadPrefix + std::to_string(i), endpoint_monitor_, this));
  }
  // Without contexts queue_pair_clients_ stays empty, and SendRequest then sends requests for RDMA
  // targets over sockets.
  if (verbs_contexts != nullptr) {
    KCHECK_AS(completion_handler != nullptr, "rdma_completion_hander != nullptr");
    KCHECK_AS(queue_pair_repository != nullptr, "queue_pair_repository != nullptr");
    int nr_queue_pair_clients = kNrQueuePairClients.Get();
    if (nr_queue_pair_clients < 1) {
      KLOG_WARNING << "multiclient_nr_queue_pair_clients is " << nr_queue_pair_clients
                   << ", using 1 queue-pair client";
      nr_queue_pair_clients = 1;
    }
    for (int i = 0; i < nr_queue_pair_clients; ++i) {
      queue_pair_clients_.push_back(rdma::CreateQueuePairClient(
          verbs_contexts, completion_handler, queue_pair_repository, endpoint_monitor_));
    }
    // Remembered, not owned, so that the destructor can take the same repository off the page.
    status_page_repository_ = queue_pair_repository;
    rdma::AddRepositoryToStatusPage(status_page_repository_);
  }
  // Last, because the refresh may run on another thread and walks clients_ without a lock; the
  // vector must not grow any more.
  GetDefaultTimer()->ScheduleWithDefaultJitter(refresh_timer_, kRefreshMs.Get());
}

MultiClient::~MultiClient() {
  // First: a page being rendered holds the page's lock until it is done with the repository.
  if (status_page_repository_ != nullptr) {
    rdma::RemoveRepositoryFromStatusPage(status_page_repository_);
  }
  // Before the clients are cleared, as a refresh still running would iterate over clients_ while
  // they are destroyed.
  refresh_timer_->Cancel();
  // Drops this object's reference only; the clients were given their own shared pointers to the
  // monitor.
  endpoint_monitor_.reset();
  {
    MutexLock lock(&unknown_responses_mutex_);
    unknown_responses_.clear();
  }
  queue_pair_clients_.clear();
  clients_.clear();
}

void MultiClient::SendRequest(const std::shared_ptr<ClientRequest>& request) {
  const ConnectionKey& key = request->connection_key();
  // Both conditions are needed: the flag describes the target, the vector tells whether this
  // process can serve it.
  if (key.target_descriptor_.use_rdma() && !queue_pair_clients_.empty()) {
    // In-order requests all go through one client, since spreading them by call id would split
    // their sequence over independent clients.
    if (key.is_fifo_) {
      queue_pair_clients_.front()->SendRequest(request);
    } else {
      // With 4 clients, call id 10 goes to index 2 and call id 11 to index 3.
      queue_pair_clients_[request->call_id() % queue_pair_clients_.size()]->SendRequest(request);
    }
    return;
  }
  // Also reached by an in-order request for an RDMA target when there are no queue-pair clients.
  KCHECK(!key.is_fifo_) << "The client is not expected to use FIFO channels";
  clients_[request->call_id() % clients_.size()]->SendRequest(request);
}

// There is no pool per target here; null tells the caller to go through SendRequest.
std::shared_ptr<RpcTargetConnectionPool> MultiClient::GetConnectionPool(const TargetDescriptor&) {
  return nullptr;
}

void MultiClient::SetRpcChannelFactory(RpcChannelFactory* factory) {
  for (const std::unique_ptr<RpcClient>& client : queue_pair_clients_) {
    client->SetRpcChannelFactory(factory);
  }
}

std::shared_ptr<EndpointMonitor> MultiClient::GetEndpointMonitor() { return endpoint_monitor_; }

bool MultiClient::IsEndpointDead(const std::string& address, int port) {
  // Checked before the cast to 16 bits, which would turn 65536 into port 0 and -1 into 65535. An
  // impossible port is reported as not dead.
  if (port < 0 || port > 65535) return false;
  return endpoint_monitor_->IsDead(address, static_cast<uint16_t>(port));
}

void MultiClient::Start() {
  for (const std::unique_ptr<Client>& client : clients_) client->Start();
  for (const std::unique_ptr<RpcClient>& client : queue_pair_clients_) client->Start();
}

void MultiClient::Stop() {
  for (const std::unique_ptr<RpcClient>& client : queue_pair_clients_) client->Stop();
  for (const std::unique_ptr<Client>& client : clients_) client->Stop();
}

void MultiClient::RefreshMetrics() {
  MultiClientMetrics& metrics = GetMultiClientMetrics();
  // Both histograms describe the current moment, so the counts of the previous refresh are cleared
  // first.
  metrics.worker_load.Reset();
  metrics.connection_load.Reset();
  int32_t sum = 0;
  int32_t max = 0;
  for (const std::unique_ptr<Client>& client : clients_) {
    const int32_t load = client->UpdateWorkerLoad(&metrics.connection_load);
    metrics.worker_load.Add(load, 1);
    sum += load;
    max = std::max(max, load);
  }
  const int32_t count = static_cast<int32_t>(clients_.size());
  // Integer division rounds down: loads of 10, 20, 20 and 25 sum to 75 and give an average of 18.
  metrics.worker_load_average.Set(count > 0 ? sum / count : 0);
  metrics.worker_load_max.Set(max);
  {
    MutexLock lock(&unknown_responses_mutex_);
    const int64_t now = Clock::Get()->SteadyCoarseNow();
    // Entries are in order of arrival, so the loop can stop at the first one young enough. An
    // entry aged exactly 60 s is still kept.
    while (!unknown_responses_.empty() &&
           now - unknown_responses_.front().received_at > kUnknownResponseExpiryNanos) {
      metrics.unknown_request.Increment();
      unknown_responses_.pop_front();
    }
  }
  // Each run schedules the next at its end, so a slow refresh delays the following one instead of
  // overlapping it. A direct call reschedules as well.
  refresh_timer_->RescheduleWithDefaultJitter(kRefreshMs.Get());
}

void MultiClient::AddUnknownResponse(int32_t call_id, std::string connection,
                                     std::string details, std::string response) {
  MutexLock lock(&unknown_responses_mutex_);
  // The time is read with the mutex held, which keeps the deque sorted by received_at; the expiry
  // loop in RefreshMetrics relies on that.
  unknown_responses_.push_back(UnknownResponse{Clock::Get()->SteadyCoarseNow(), call_id,
                                               std::move(connection), std::move(details),
                                               std::move(response)});
}

void MultiClient::MatchUnknownResponse(const ClientRequest& request,
                                       const std::string& connection,
                                       const std::string& details) {
  // Brought to the signed 32-bit form in which the registry stores ids, so that large ids still
  // compare equal.
  const int32_t call_id = static_cast<int32_t>(request.call_id());
  MutexLock lock(&unknown_responses_mutex_);
  // The scan covers the whole deque, since one id may have been added more than once. Removing a
  // match here also keeps RefreshMetrics from counting it again as unknown.
  for (auto it = unknown_responses_.begin(); it != unknown_responses_.end();) {
    if (it->call_id != call_id) {
      ++it;
      continue;
    }
    GetRpcClientMetrics().unknown_request_different_connection.Increment();
    GetRpcClientMetrics().unknown_request_different_connection_instances.AppendKeepingLastLines(
        std::to_string(call_id) + ": Sent on " + connection + "; Received on " +
            it->connection + "\n",
        kMaxInstanceLines);
    KLOG_ERROR << "Network Problems! Found request " << call_id << " in connection "
               << connection << "(" << details << ")"
               << " for unknown response on " << it->connection << "(" << it->details << ")"
               << " Response: " << it->response << "\n"
               << "Request: " << request.GetRPCHeaderAsString();
    // erase returns the element after the removed one, so the iterator must not be advanced again.
    it = unknown_responses_.erase(it);
  }
}

// Returns a copy taken under the mutex; entries may be claimed or expire as soon as it is
// released.
std::vector<int32_t> MultiClient::GetUnknownResponseCallIds() {
  MutexLock lock(&unknown_responses_mutex_);
  std::vector<int32_t> call_ids;
  call_ids.reserve(unknown_responses_.size());
  for (const UnknownResponse& entry : unknown_responses_) call_ids.push_back(entry.call_id);
  return call_ids;
}

}  // namespace kelvane::rpc
