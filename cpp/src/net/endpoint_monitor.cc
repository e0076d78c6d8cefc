/*
 * Judges whether each remote host and port is alive and tells the connections subscribed to it
 * when that changes. Records count requests in flight and responses; a periodic pass turns those
 * counters into pings and verdicts, and ping answers come back through weak references. State
 * changes go through UpdateState, which decides under the record's mutex and notifies after
 * releasing it. Locks are taken in the order table stripe, then record mutex, and neither is held
 * while subscribers are called or pings are sent. Kernel TCP data arrives separately, is kept per
 * local port for the status output and feeds the metrics.
 */
#include "net/endpoint_monitor.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <sstream>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/cpu_set.h"
#include "base/html_escape.h"
#include "base/string_util.h"
#include "metrics/counter_metric.h"
#include "metrics/histogram_metric.h"
#include "metrics/latency_histogram_metric.h"
#include "metrics/metric_status_page_note_filter.h"
#include "metrics/size_histogram_metric.h"
#include "metrics/string_set_metric.h"
#include "net/asio_service.h"
#include "net/endpoint_monitor_status_page.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "time/clock.h"
#include "time/time_sync.h"
#include "util/logging.h"

namespace kelvane::rpc {
namespace {

// Applies to dead endpoints without subscribers: the comparison is strict, so the count must reach
// 101 before the record is dropped.
constexpr int32_t kMaxLostPingsBeforeDrop = 100;
constexpr int64_t kTcpStatisticsRefreshPeriodS = 300;
constexpr int64_t kTcpWarningPeriodS = 850;
// Both RTT limits are in microseconds, as the kernel data is: 500000 is 500 ms and 100000 is 100
// ms.
constexpr uint32_t kHighRttUs = 500000;
constexpr uint32_t kWarnRttUs = 100000;
constexpr uint8_t kManyRetransmits = 10;
constexpr uint64_t kInitialTableSize = 1024;
// The timer adds up to 25 ms of jitter to the period.
constexpr int64_t kMaxRefreshPeriodMs = kMaxTimerDelayMs - 25;

struct TcpMetrics {
  // Samples are added in nanoseconds, so the limits are too: 400 ms, 1 s and 10 s.
  LatencyHistogramMetric connection_rtts{
      "/rpc_client/connection_rtts",
      "Round Trip Times as reported by TCP",
      {new MetricUpperLimit(6, 400000000), new MetricUpperLimit(4, 1000000000),
       new MetricUpperLimit(3, 10000000000)}};
  LatencyHistogramMetric connection_rto{"/rpc_client/connection_rto",
                                        "Retransmission Timeout used by TCP"};
  SizeHistogramMetric connection_delivery_rate{"/rpc_client/connection_delivery_rate",
                                               "Delivery Rate as reported by TCP"};
  HistogramMetric connection_retransmit_timeouts{
      "/rpc_client/connection_retransmit_timeouts", "Retransmit timeouts reported by TCP",
      metrics::MetricDescription::NO_UNIT, {0, 1, 5, 10, 50, 100, 150, 200}};
  HistogramMetric connection_total_retransmits{
      "/rpc_client/connection_total_retransmits",
      "Total retransmits reported by TCP",
      metrics::MetricDescription::NO_UNIT,
      {0, 5, 10, 50, 100, 500, 1000, 5000, 10000, 50000, 100000, 500000, 1000000}};
  StringSetMetric targets_with_retransmit_timeouts{
      "/rpc_client/targets_with_retransmit_timeouts",
      "Targets with more than " + std::to_string(kManyRetransmits) + " retransmit timeouts"};
  StringSetMetric targets_with_high_rtt{
      "/rpc_client/targets_with_high_rtt",
      "Targets with a high RTT above " + std::to_string(kHighRttUs / 1000) +
          "ms reported by TCP"};
  CounterMetric targets_with_high_rtt_count{
      "/rpc_client/targets_with_high_rtt_count",
      "Targets with a high RTT were detected. This is a counter for this event.",
      {new MetricUpperLimit(6, 0)}};
  CounterMetric lost_pings{"/rpc_client/lost_pings",
                           "Number of pings that were lost or took too long to return"};
};

// Never destroyed: timer and I/O threads may still count while the process exits.
TcpMetrics& GetTcpMetrics() {
  // Initialisation of a function-local static runs once even when several threads arrive together,
  // so callers need no lock.
  static TcpMetrics* const metrics = new TcpMetrics();
  return *metrics;
}

// The comma expression builds the metrics during static initialisation, so they exist before the
// first endpoint is monitored instead of appearing with the first lost ping or TCP sample.
[[maybe_unused]] const bool kEndpointMonitorAtLoad = (GetTcpMetrics(), true);

uint64_t NumberOfLockStripes() {
  // Twenty stripes per usable CPU, kept between 1 and the initial table size: 8 CPUs give 160,
  // while 64 CPUs would give 1280 and are held at 1024. The lower bound keeps the table from
  // getting zero stripes if the CPU count comes back as 0.
  const int64_t stripes = 20 * static_cast<int64_t>(GetNumberOfUsableCpus());
  return static_cast<uint64_t>(std::clamp<int64_t>(stripes, 1, kInitialTableSize));
}

// Kernel durations in µs as nanoseconds, held at the int64 limit.
int64_t MicrosToNanos(uint64_t micros) {
  // The largest input whose product still fits is 9223372036854775. The test comes before the
  // multiplication, because a check of the result could miss a value that had already wrapped.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000;
  return micros > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(micros * 1000);
}

std::string SecurityModeName(ChannelSecurityMode mode) {
  std::ostringstream out;
  out << mode;
  return out.str();
}

// Writes the text unchanged, so entities such as the plus-minus sign survive. Text that comes from
// hosts or peers belongs in AppendEscapedCell.
void AppendCell(std::string_view text, std::string* out) {
  *out += "<td>";
  *out += text;
  *out += "</td>";
}

void AppendEscapedCell(std::string_view text, std::string* out) {
  *out += "<td>";
  AppendHtmlEscaped(text, out);
  *out += "</td>";
}

// Callers must not hold the endpoint's mutex: a subscriber takes its own state mutex, which comes
// before the endpoint's in the lock order. Each call has its own try block, so one throwing
// subscriber does not keep the rest from hearing about the change.
void Notify(const std::vector<std::shared_ptr<EndpointSubscriber>>& subscribers, bool alive,
            bool restarted, const std::string& host, uint32_t port) {
  for (const std::shared_ptr<EndpointSubscriber>& subscriber : subscribers) {
    try {
      subscriber->OnEndpointStateChanged(alive, restarted);
    } catch (const std::exception& e) {
      KLOG_ERROR << "A connection to " << host << ":" << port
                 << " failed to handle a change of the endpoint's state: " << e.what();
    } catch (...) {
      KLOG_ERROR << "A connection to " << host << ":" << port
                 << " failed to handle a change of the endpoint's state";
    }
  }
}

}  // namespace

EndpointSubscriber::~EndpointSubscriber() = default;

// ---- MonitoredEndpoint ----

MonitoredEndpoint::MonitoredEndpoint(PingServiceClient* ping_client, std::string host,
                                     uint16_t port)
    : host_(std::move(host)),
      port_(port),
      ping_client_(ping_client),
      service_start_ms_(TimeSync::GetInstance()->GetGlobalTimeMs()) {}

MonitoredEndpoint::~MonitoredEndpoint() = default;

void MonitoredEndpoint::AddRequestsInFlight(int n) { requests_in_flight_.fetch_add(n); }

// For a request that ends without a final response; it balances one unit of AddRequestsInFlight
// and does not count as a sign of life.
void MonitoredEndpoint::RemoveRequestInFlight() { requests_in_flight_.fetch_sub(1); }

void MonitoredEndpoint::OnResponse(bool interim) {
  // An interim response proves the server alive just as a final one does, but its request stays in
  // flight until the final response arrives.
  responses_since_refresh_.fetch_add(1);
  if (!interim) requests_in_flight_.fetch_sub(1);
}

// Gives the verdict at once, without waiting for lost pings. The 0 stands for an unknown start
// time and leaves the stored one alone.
void MonitoredEndpoint::MarkDead() { UpdateState(false, 0); }

// The caller holds the mutex. The strong references keep subscribers alive through the
// notification that follows after unlocking; those already gone are skipped, and PruneAndCheckDrop
// removes their entries later.
std::vector<std::shared_ptr<EndpointSubscriber>>
MonitoredEndpoint::CollectSubscribersUnmutexed() {
  std::vector<std::shared_ptr<EndpointSubscriber>> result;
  result.reserve(subscribers_.size());
  for (const auto& [key, weak] : subscribers_) {
    if (std::shared_ptr<EndpointSubscriber> subscriber = weak.lock()) {
      result.push_back(std::move(subscriber));
    }
  }
  return result;
}

// Takes the new verdict and, when known, the server's start time in milliseconds (0 means
// unknown). Subscribers hear of a change between alive and dead or of a restart; a repeated
// verdict ends early. For example, with 1000 stored on a live endpoint, a report of 5000 notifies
// with alive and restarted both true, while a second report of 5000 notifies nobody.
void MonitoredEndpoint::UpdateState(bool alive, int64_t service_start_ms) {
  std::vector<std::shared_ptr<EndpointSubscriber>> subscribers;
  bool restarted = false;
  {
    MutexLock lock(&mutex_);
    if (service_start_ms != 0) {
      if (service_start_ms_ < service_start_ms) {
        KLOG_INFO << "Server " << host_ << ":" << port_ << " has been restarted. "
                  << "Previous start time " << service_start_ms_ << ", current start time "
                  << service_start_ms;
        service_start_ms_ = service_start_ms;
        restarted = true;
      } else if (service_start_ms_ > service_start_ms) {
        // The first report of the real start time replaces the creation-time guess.
        service_start_ms_ = service_start_ms;
      }
    }
    const bool was_alive = alive_.load();
    // A start time corrected downwards has been stored by now, but it is no event of its own and
    // notifies nobody.
    if (!restarted && alive == was_alive) return;
    if (alive != was_alive) {
      if (alive) {
        // Coming back from the dead is reported as a plain revival, even if a later start time was
        // seen in the same call. Subscribers then get alive true and restarted false.
        restarted = false;
        if (service_start_ms == 0) {
          // Without a reported start time the moment of revival stands in. A later ping that
          // reports an earlier real start replaces it quietly, through the downward branch above.
          service_start_ms_ = TimeSync::GetInstance()->GetGlobalTimeMs();
        }
      } else {
        KLOG_WARNING << "Server " << host_ << ":" << port_
                     << " did not respond to requests or pings, considering dead. "
                     << "Notifying " << subscribers_.size() << " connections with "
                     << requests_in_flight_.load() << " requests in flight.";
      }
    }
    subscribers = CollectSubscribersUnmutexed();
    // Stored before the mutex is released, so a subscriber that asks IsAlive during its
    // notification does not read the state from before this change.
    alive_.exchange(alive);
  }
  Notify(subscribers, alive, restarted, host_, port_);
}

void MonitoredEndpoint::OnPingResponse(int64_t /*created_ms*/, int64_t service_start_ms) {
  // Resets the count before the state update, so the next liveness pass does not take the answered
  // ping for a lost one.
  lost_pings_.store(0);
  UpdateState(true, service_start_ms);
}

void MonitoredEndpoint::Subscribe(const void* key, std::weak_ptr<EndpointSubscriber> subscriber) {
  MutexLock lock(&mutex_);
  // The first registration under a key wins; subscribing again with the same key changes nothing.
  subscribers_.try_emplace(key, std::move(subscriber));
}

void MonitoredEndpoint::Unsubscribe(const void* key) {
  // Declared before the second lock and therefore destroyed after it. If this turns out to be the
  // last reference, the subscriber's destructor runs without the endpoint's mutex held.
  std::shared_ptr<EndpointSubscriber> subscriber;
  {
    MutexLock lock(&mutex_);
    auto it = subscribers_.find(key);
    if (it == subscribers_.end()) return;
    subscriber = it->second.lock();
  }
  // Asked without our lock: the subscriber may take its own locks.
  std::expected<uint16_t, std::string> local_port =
      std::unexpected<std::string>("no subscriber");
  if (subscriber != nullptr) {
    try {
      local_port = subscriber->GetLocalPort();
    } catch (const std::exception& e) {
      KLOG_ERROR << "A connection to " << host_ << ":" << port_
                 << " failed to give its local port: " << e.what();
    }
  }
  MutexLock lock(&mutex_);
  // The mutex was released in between, so the entry is erased by key rather than through the
  // earlier iterator, which another thread may have invalidated. Without a known local port the
  // connection details stay and just the subscription goes.
  if (local_port.has_value()) connections_.erase(*local_port);
  subscribers_.erase(key);
}

void MonitoredEndpoint::AddConnectionInformation(const void* /*subscriber*/, int local_port,
                                                 const std::string& target,
                                                 ChannelSecurityInformation info) {
  // An established connection is itself a sign of life, so this comes before the port check and
  // counts even when the port is rejected. It also has to precede the lock below, because
  // UpdateState takes the same mutex and calls subscribers.
  UpdateState(true, 0);
  // Checked before narrowing to 16 bits, where 65536 would turn into port 0 and -1 into 65535.
  if (local_port < 0 || local_port > 65535) {
    KLOG_WARNING << "Ignoring connection information of " << host_ << ":" << port_
                 << " with local port " << local_port;
    return;
  }
  MutexLock lock(&mutex_);
  ConnectionInformation entry;
  entry.target = target;
  entry.security = std::move(info);
  connections_.try_emplace(static_cast<uint16_t>(local_port), std::move(entry));
}

// Returns true when the record can be dropped, and then skips the liveness step.
// EndpointMonitor::Refresh calls the two halves itself, since the second must not run during its
// walk over the table.
bool MonitoredEndpoint::Refresh() {
  if (PruneAndCheckDrop()) return true;
  CheckLiveness();
  return false;
}

bool MonitoredEndpoint::PruneAndCheckDrop() {
  MutexLock lock(&mutex_);
  std::erase_if(subscribers_, [](const auto& entry) { return entry.second.expired(); });
  // A live endpoint goes as soon as nobody subscribes. A dead one is remembered for longer, so
  // that IsDead can still answer for it while pings go unanswered.
  return subscribers_.empty() &&
         (alive_.load() || lost_pings_.load() > kMaxLostPingsBeforeDrop);
}

// Must run without the endpoint's mutex and without a table stripe, as it notifies and sends
// pings. With a request in flight and complete silence, the first pass raises the count from 0 to
// 1 and pings; the second finds 1, records a lost ping, declares the endpoint dead, raises the
// count to 2 and pings again. An idle endpoint with no ping outstanding is left alone.
void MonitoredEndpoint::CheckLiveness() {
  // Reading and clearing in one step keeps a response that arrives at the same time from being
  // lost: it counts for this pass or for the next.
  if (responses_since_refresh_.exchange(0) != 0) {
    lost_pings_.store(0);
    UpdateState(true, 0);
    return;
  }
  if (lost_pings_.load() > 0) {
    // The ping of an earlier pass is still unanswered.
    GetTcpMetrics().lost_pings.Increment();
    UpdateState(false, 0);
  }
  // Pings go on after the verdict of death, even with no requests left, because their answers are
  // how a silent server is found alive again.
  if (lost_pings_.load() > 0 || requests_in_flight_.load() != 0) {
    // Counted before sending, so an answer that arrives at once resets the count after this
    // increment and not before it. Without a ping client the count still grows, and the next
    // silent pass declares the endpoint dead.
    lost_pings_.fetch_add(1);
    if (ping_client_ == nullptr) {
      KLOG_INFO << "No ping service registered";
      return;
    }
    // The answer may come after the record was dropped: it must not keep it alive nor touch
    // it then.
    std::weak_ptr<MonitoredEndpoint> weak_self = weak_from_this();
    ping_client_->SendPing(host_, port(), [weak_self](int64_t created_ms, int64_t start_ms) {
      if (std::shared_ptr<MonitoredEndpoint> self = weak_self.lock()) {
        self->OnPingResponse(created_ms, start_ms);
      }
    });
  }
}

void MonitoredEndpoint::UpdateTcpStatistics(const NetlinkTargetData& data, int64_t now_s) {
  if (now_s >= last_tcp_warning_s_.load() + kTcpWarningPeriodS) {
    if (data.rtt_us > kHighRttUs) {
      KLOG_WARNING << "TCP RoundTripTime to " << host_ << ":" << port_
                   << " is higher than usual with " << FormatDuration(MicrosToNanos(data.rtt_us))
                   << ". Please check your network for optimal performance.";
    }
    if (data.retransmits > kManyRetransmits) {
      KLOG_WARNING << "TCP retransmit timeouts (" << static_cast<int>(data.retransmits)
                   << ") occurred on a connection to " << host_ << ":" << port_
                   << ". Please check your network for optimal performance.";
    }
    last_tcp_warning_s_.store(now_s);
  }
  MutexLock lock(&mutex_);
  // Statistics are kept just for local ports announced through AddConnectionInformation; data for
  // other sockets to the same endpoint is ignored here.
  auto it = connections_.find(data.local_port);
  if (it != connections_.end()) it->second.statistics = data;
}

int64_t MonitoredEndpoint::service_start_ms() {
  MutexLock lock(&mutex_);
  return service_start_ms_;
}

size_t MonitoredEndpoint::subscriber_count() {
  MutexLock lock(&mutex_);
  return subscribers_.size();
}

// Returns a copy made under the lock, so callers can walk it while connections come and go.
std::map<uint16_t, ConnectionInformation> MonitoredEndpoint::connections() {
  MutexLock lock(&mutex_);
  return connections_;
}

std::string MonitoredEndpoint::ToString(int local_port) {
  std::string out = host_ + ":" + std::to_string(port_) + " " + (IsAlive() ? "alive " : "dead ");
  // The cast folds both range checks into one: -1 becomes 4294967295 and is rejected like any
  // value above 65535. The caller then gets just the address and the state.
  if (static_cast<unsigned int>(local_port) > 65535) return out;
  MutexLock lock(&mutex_);
  out += "#connections: " + std::to_string(subscribers_.size()) + " ";
  auto it = connections_.find(static_cast<uint16_t>(local_port));
  if (it == connections_.end()) {
    return out + "No detailed information for local port " + std::to_string(local_port);
  }
  out += "Local port: " + std::to_string(local_port) + " ";
  const NetlinkTargetData& s = it->second.statistics;
  // Each value is followed by a space so the parts can simply be joined. Counters and durations
  // that are zero are left out by the tests below, which keeps the line short for a quiet
  // connection.
  auto add = [&out](const char* label, const std::string& value) {
    out += label;
    out += value;
    out += ' ';
  };
  if (s.retransmits != 0) add("Retrans: ", std::to_string(s.retransmits));
  if (s.total_retransmits != 0) add("Tot retrans: ", std::to_string(s.total_retransmits));
  if (s.retrans_out != 0) add("Retrans out: ", std::to_string(s.retrans_out));
  if (s.rto_us != 0) add("RTO: ", FormatDuration(MicrosToNanos(s.rto_us)));
  if (s.rtt_us != 0) {
    add("RTT: ", FormatDuration(MicrosToNanos(s.rtt_us)));
    if (s.rtt_var_us != 0) add("+-", FormatDuration(MicrosToNanos(s.rtt_var_us)));
  }
  if (s.delivery_rate != 0) add("Delivery Rate: ", FormatByteSize(s.delivery_rate, 2));
  if (s.delivery_rate_app_limited) add("App limited: ", "1");
  if (s.reorderings != 0) add("Reorders: ", std::to_string(s.reorderings));
  if (s.busy_sending_data_us != 0) {
    add("Busy Sending: ", FormatDuration(MicrosToNanos(s.busy_sending_data_us)));
  }
  if (s.receive_window_limited_us != 0) {
    add("Recv Win Limit: ", FormatDuration(MicrosToNanos(s.receive_window_limited_us)));
  }
  if (s.send_buffer_limited_us != 0) {
    add("Send Buf Limit: ", FormatDuration(MicrosToNanos(s.send_buffer_limited_us)));
  }
  if (s.received_bytes != 0) add("Recv: ", FormatByteSize(s.received_bytes, 2));
  if (s.acked_bytes != 0) add("Acked: ", FormatByteSize(s.acked_bytes, 2));
  return out;
}

nlohmann::json MonitoredEndpoint::ToJson() {
  nlohmann::json result;
  result["target"] = {{"ip", host_}, {"port", port_}};
  result["alive"] = IsAlive();
  nlohmann::json connections = nlohmann::json::array();
  // Held until the return, so the connection list and the subscriber count describe the same
  // moment. The request counter is atomic and may move meanwhile.
  MutexLock lock(&mutex_);
  for (const auto& [local_port, information] : connections_) {
    const NetlinkTargetData& s = information.statistics;
    connections.push_back({
        {"source", {{"ip", s.local_address}, {"port", local_port}}},
        {"target", information.target},
        {"stats",
         {{"retransmits", s.retransmits},
          {"retrans_out", s.retrans_out},
          {"total_retransmits", s.total_retransmits},
          {"rto_us", s.rto_us},
          {"rtt_us", s.rtt_us},
          {"rtt_variance_us", s.rtt_var_us},
          {"delivery_rate", s.delivery_rate},
          {"delivery_rate_app_limited", s.delivery_rate_app_limited},
          {"reorderings", s.reorderings},
          {"busy_sending_data_us", s.busy_sending_data_us},
          {"receive_window_limited_us", s.receive_window_limited_us},
          {"send_buffer_limited_us", s.send_buffer_limited_us},
          {"received_bytes", s.received_bytes},
          {"acked_bytes", s.acked_bytes}}},
    });
  }
  result["connections"] = std::move(connections);
  // Counts subscribers, not entries of the array above: a connection that has subscribed but not
  // yet announced its local port is included here and missing there.
  result["nr_connections"] = subscribers_.size();
  result["stats"] = {{"requests_in_flight", requests_in_flight_.load()}};
  return result;
}

// Produces one row for the endpoint and one for each known connection. Both kinds span 25 columns:
// the endpoint row has 6 cells and a filler of 19, a connection row has a filler of 6 and 19
// cells. A column added to one needs the matching colspan changed in the other.
std::string MonitoredEndpoint::ToHtml() {
  std::string out;
  MutexLock lock(&mutex_);
  const bool alive = IsAlive();
  out += "<tr class=\"mainTable\" style=\"";
  out += alive ? "background: rgb(230,230,230);" : "background: rgb(255,100,100);";
  out += "\">";
  out += "<td style=\"background: white\"></td>";
  // Host texts come from name resolution and peers: escaped in the link as in the text.
  out += "<td><a href=\"http://";
  AppendHtmlEscaped(host_, &out);
  out += ":" + std::to_string(port_ + 10) + "\">" + std::to_string(port_) + "</a></td>";
  AppendCell(alive ? "Alive" : "Dead", &out);
  // Until a ping has reported the real start, this is the time since the record was created or the
  // endpoint last revived.
  AppendCell(
      FormatDurationMillis(TimeSync::GetInstance()->GetGlobalTimeMs() - service_start_ms_) +
          " ago",
      &out);
  AppendCell(std::to_string(requests_in_flight_.load()), &out);
  AppendCell(std::to_string(connections_.size()), &out);
  out += "<td colspan=\"19\" style=\"background: white;\"></td></tr>";

  for (const auto& [local_port, information] : connections_) {
    const NetlinkTargetData& s = information.statistics;
    out += "<tr class=\"mainTable\"";
    if (!alive) out += " style=\"background: rgb(255,100,100);\"";
    out += ">";
    out += "<td colspan=\"6\" style=\"background: white\"></td>";
    AppendEscapedCell(s.local_address + ":" + std::to_string(s.local_port), &out);
    AppendEscapedCell(information.target, &out);
    out += s.retransmits > kManyRetransmits ? "<td style=\"background:rgb(255,100,100);\">"
                                            : "<td>";
    out += std::to_string(s.retransmits) + "</td>";
    AppendCell(std::to_string(s.retrans_out), &out);
    AppendCell(std::to_string(s.total_retransmits), &out);
    AppendCell(std::to_string(s.reorderings), &out);
    AppendCell(FormatDuration(MicrosToNanos(s.rto_us)), &out);
    // The higher limit is tested first, since a value above it also exceeds the lower one: 600000
    // µs turns red, 200000 µs yellow, and 50000 µs stays plain.
    if (s.rtt_us > kHighRttUs) {
      out += "<td style=\"background:rgb(255,150,150);\">";
    } else if (s.rtt_us > kWarnRttUs) {
      out += "<td style=\"background:rgb(255,255,150);\">";
    } else {
      out += "<td >";
    }
    out += FormatDuration(MicrosToNanos(s.rtt_us)) + "</td>";
    // The kernel reports the RTT's mean deviation already; shown as it is.
    AppendCell("&#x0b1; " + FormatDuration(MicrosToNanos(s.rtt_var_us)), &out);
    AppendCell(std::string(s.delivery_rate_app_limited ? "" : "(NL)") +
                   FormatByteSize(s.delivery_rate, 2) + "/s",
               &out);
    AppendCell(FormatDuration(MicrosToNanos(s.busy_sending_data_us)), &out);
    AppendCell(FormatByteSize(s.received_bytes, 2), &out);
    AppendCell(FormatByteSize(s.acked_bytes, 2), &out);
    AppendCell(FormatDuration(MicrosToNanos(s.receive_window_limited_us)), &out);
    AppendCell(FormatDuration(MicrosToNanos(s.send_buffer_limited_us)), &out);
    AppendCell(SecurityModeName(information.security.mode), &out);
    AppendCell(information.security.data_encryption ? "yes" : "no", &out);
    AppendEscapedCell(information.security.transport_security.cipher, &out);
    AppendEscapedCell(information.security.transport_security.peer_cert, &out);
    out += "</tr>";
  }
  return out;
}

// ---- EndpointMonitor ----

EndpointMonitor::EndpointMonitor(std::shared_ptr<AsioService> service, int64_t refresh_period_ms,
                                 int64_t ping_timeout_ms)
    : refresh_period_ms_(std::clamp<int64_t>(refresh_period_ms, 1, kMaxRefreshPeriodMs)),
      ping_timeout_ms_(ping_timeout_ms),
      endpoints_(NumberOfLockStripes(), kInitialTableSize),
      refresh_timer_(std::make_shared<RegisteredTimer>("EndpointMonitor::Refresh",
                                                       [this] { Refresh(); }, false)),
      ping_client_(std::move(service)),
      netlink_service_(
          [this](const NetlinkTargetKey& remote, const NetlinkTargetData& data) {
            NetlinkCallback(remote, data);
          },
          nullptr) {
  // Scheduled in the constructor's body, when the members that Refresh uses have been built; the
  // first pass may start on a timer thread before the constructor returns.
  GetDefaultTimer()->ScheduleWithDefaultJitter(refresh_timer_, refresh_period_ms_);
  GetEndpointMonitorStatusPage()->Register(this);
}

EndpointMonitor::~EndpointMonitor() {
  // Comes before the members are destroyed, because the timer's callback holds a raw pointer to
  // this monitor. The status page refers to it the same way, hence the unregistering.
  refresh_timer_->Cancel();
  GetEndpointMonitorStatusPage()->Unregister(this);
}

std::shared_ptr<MonitoredEndpoint> EndpointMonitor::GetAndSubscribe(
    const std::string& host, uint16_t port, const void* key,
    const std::weak_ptr<EndpointSubscriber>& subscriber) {
  std::shared_ptr<MonitoredEndpoint> endpoint;
  // Creates the record if needed and subscribes within the same table update. Were the two
  // separate, a refresh pass in between could find a live record without subscribers and drop it,
  // leaving the caller subscribed to one the table no longer knows.
  endpoints_.CreateAndOrUpdateWithShared(
      EndpointKey(host, port),
      [&](std::shared_ptr<MonitoredEndpoint>* entry, bool /*created*/) {
        (*entry)->Subscribe(key, subscriber);
      },
      &endpoint, &ping_client_, host, port);
  return endpoint;
}

bool EndpointMonitor::IsDead(const std::string& host, uint16_t port) {
  // An endpoint missing from the table keeps this default and is reported as not dead.
  bool alive = true;
  endpoints_.Update(EndpointKey(host, port), [&alive](std::shared_ptr<MonitoredEndpoint>* entry) {
    alive = (*entry)->IsAlive();
  });
  return !alive;
}

// One timer pass: forget old pings, prune and collect records, check liveness, and now and then
// renew the TCP statistics. The steps catch their exceptions separately, so a failure in one
// neither skips the others nor prevents the rescheduling at the end.
void EndpointMonitor::Refresh() {
  try {
    ping_client_.RemoveExpiredPings(ping_timeout_ms_);
  } catch (const std::exception& e) {
    KLOG_ERROR << "Failed to forget expired pings: " << e.what();
  }
  // The walk only decides about dropping; the liveness steps notify subscribers and send
  // pings, which must not run under a stripe: they follow once the walk is over.
  std::vector<std::shared_ptr<MonitoredEndpoint>> kept;
  try {
    endpoints_.IterateAndMaybeErase(
        [&kept](std::shared_ptr<MonitoredEndpoint>* entry, const EndpointKey& /*key*/) {
          if ((*entry)->PruneAndCheckDrop()) return true;
          // The shared reference keeps the record usable after the walk, even if it leaves the
          // table meanwhile. Should the walk throw, the records collected so far are still
          // checked.
          kept.push_back(*entry);
          return false;
        });
  } catch (const std::exception& e) {
    KLOG_ERROR << "Failed to walk the monitored endpoints: " << e.what();
  }
  for (const std::shared_ptr<MonitoredEndpoint>& endpoint : kept) {
    try {
      endpoint->CheckLiveness();
    } catch (const std::exception& e) {
      KLOG_ERROR << "Failed to check endpoint " << endpoint->host() << ":" << endpoint->port()
                 << ": " << e.what();
    } catch (...) {
      KLOG_ERROR << "Failed to check endpoint " << endpoint->host() << ":" << endpoint->port();
    }
  }
  // Lets go of the records before the TCP refresh, which can wait on the kernel's answer.
  kept.clear();
  try {
    // The comparison is strict: after a reset at second 1000 the next one is due from second 1301,
    // at the first pass that comes by.
    if (Clock::Get()->GetSteadyCoarseSeconds() >
        last_tcp_statistics_reset_s_.load() + kTcpStatisticsRefreshPeriodS) {
      RefreshTcpStatistics();
    }
  } catch (const std::exception& e) {
    KLOG_ERROR << "Failed to refresh the TCP statistics: " << e.what();
  }
  // The next pass is scheduled when this one has finished, so a slow pass pushes the next back
  // instead of overlapping it.
  refresh_timer_->RescheduleWithDefaultJitter(refresh_period_ms_);
}

void EndpointMonitor::NetlinkCallback(const NetlinkTargetKey& remote,
                                      const NetlinkTargetData& data) {
  // Has to precede the cast to 16 bits, which would otherwise credit port 65616 to the endpoint on
  // port 80.
  if (remote.second < 0 || remote.second > 65535) return;
  const int64_t now_s = Clock::Get()->GetSteadyCoarseSeconds();
  const bool found =
      endpoints_.Update(EndpointKey(remote.first, static_cast<uint16_t>(remote.second)),
                        [&](std::shared_ptr<MonitoredEndpoint>* entry) {
                          (*entry)->UpdateTcpStatistics(data, now_s);
                        });
  // Only sockets to monitored endpoints reach the metrics. Recording happens after the table
  // update, so no stripe is held for it.
  if (found) RecordTcpMetrics(remote, data);
}

void EndpointMonitor::RecordTcpMetrics(const NetlinkTargetKey& remote,
                                       const NetlinkTargetData& data) {
  TcpMetrics& metrics = GetTcpMetrics();
  metrics.connection_rtts.Add(MicrosToNanos(data.rtt_us), 1);
  metrics.connection_rto.Add(MicrosToNanos(data.rto_us), 1);
  // The rate is unsigned and the metric takes a signed value; without the cap a rate above the
  // int64 limit would turn negative.
  metrics.connection_delivery_rate.Add(
      static_cast<int64_t>(std::min<uint64_t>(data.delivery_rate,
                                              std::numeric_limits<int64_t>::max())),
      1);
  metrics.connection_retransmit_timeouts.Add(data.retransmits, 1);
  const std::string target = remote.first + ":" + std::to_string(remote.second);
  if (data.retransmits >= kManyRetransmits) {
    metrics.targets_with_retransmit_timeouts.Insert(target);
  }
  if (data.rtt_us >= kHighRttUs) {
    metrics.targets_with_high_rtt.Insert(target);
    metrics.targets_with_high_rtt_count.Increment();
  }
  metrics.connection_total_retransmits.Add(data.total_retransmits, 1);
}

void EndpointMonitor::RefreshTcpStatistics() {
  TcpMetrics& metrics = GetTcpMetrics();
  // The distributions are emptied first, then refilled from one fresh round of kernel data through
  // NetlinkCallback, so they show current sockets instead of piling up old samples. The target
  // sets and counters are not cleared.
  metrics.connection_rtts.Reset();
  metrics.connection_rto.Reset();
  metrics.connection_delivery_rate.Reset();
  metrics.connection_retransmit_timeouts.Reset();
  metrics.connection_total_retransmits.Reset();
  netlink_service_.RefreshAndWait();
  // Stamped after the refresh has succeeded: if it throws, the old time stays and the next pass
  // tries again.
  last_tcp_statistics_reset_s_.store(Clock::Get()->GetSteadyCoarseSeconds());
}

// Appends to whatever the map already holds for a host and port, so several monitors can fill the
// same one. Each record's mutex is taken inside the walk, in the usual order of stripe first.
void EndpointMonitor::GenerateHtml(EndpointHtmlRows* rows) {
  endpoints_.Iterate(
      [rows](const std::shared_ptr<MonitoredEndpoint>* entry, const EndpointKey& key) {
        (*rows)[key.first][key.second].push_back((*entry)->ToHtml());
      });
}

void EndpointMonitor::GenerateJson(nlohmann::json* value) {
  endpoints_.Iterate(
      [value](const std::shared_ptr<MonitoredEndpoint>* entry, const EndpointKey& key) {
        // Caught per endpoint, so one record that cannot be rendered is left out and the walk goes
        // on. The object is built completely before it is stored; an entry already present under
        // the same host and port is replaced.
        try {
          nlohmann::json object = (*entry)->ToJson();
          (*value)[key.first][std::to_string(key.second)] = std::move(object);
        } catch (const std::exception&) {
          KLOG_WARNING << "Failed to generate json for endpoint " << key.first << ":"
                       << key.second;
        }
      });
}

}  // namespace kelvane::rpc
