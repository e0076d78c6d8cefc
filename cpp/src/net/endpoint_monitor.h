// The liveness watch over the remote endpoints (host text and port) that a network client's
// connections talk to. Connections subscribe to their endpoint (`MonitoredEndpoint`) and count
// the requests they send and the responses they receive; a periodic refresh pass pings
// endpoints that have requests outstanding but answered nothing, declares those dead whose
// ping stays unanswered until the next pass, detects restarts of the remote service from the
// start time that ping answers carry, and tells the subscribers. The monitor also keeps the
// kernel's TCP statistics of every connected socket for the "/connections" page and feeds the
// "/rpc_client/" TCP metrics. Each network client owns one `EndpointMonitor`; endpoint records
// are shared by the monitor's table and the subscribed connections. All methods are
// thread-safe. Lock order: status page mutex -> table stripe -> endpoint mutex. No lock of
// ours is held while a subscriber is notified or a ping is sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "net/channel_security_information.h"
#include "net/endpoint_subscriber.h"
#include "net/netlink_service.h"
#include "net/ping_service_client.h"
#include "net/tcp_statistics.h"
#include "threads/concurrent_hashmap.h"
#include "threads/mutex.h"

namespace kelvane {
class RegisteredTimer;
}  // namespace kelvane

namespace kelvane::rpc {

class AsioService;

// How often the clients' monitors refresh their endpoints, and how long a ping may take.
inline constexpr int64_t kEndpointRefreshPeriodMs = 20'000;
inline constexpr int64_t kEndpointPingTimeoutMs = 15'000;

// One connected socket to an endpoint, as the status page shows it.
struct ConnectionInformation {
  NetlinkTargetData statistics;  // the last report for this socket; zero until the first
  std::string target;            // the target text the connection registered with
  ChannelSecurityInformation security;
};

// Rows of the status page: host -> port -> the rendered rows of every monitor's endpoint.
using EndpointHtmlRows = std::map<std::string, std::map<uint16_t, std::vector<std::string>>>;

class MonitoredEndpoint : public std::enable_shared_from_this<MonitoredEndpoint> {
 public:
  // Alive, with the global time as service start time. `ping_client` (not owned, may be
  // null: then nothing is pinged) must outlive every Refresh of this record.
  MonitoredEndpoint(PingServiceClient* ping_client, std::string host, uint16_t port);
  ~MonitoredEndpoint();
  MonitoredEndpoint(const MonitoredEndpoint&) = delete;
  MonitoredEndpoint& operator=(const MonitoredEndpoint&) = delete;

  // Counting on the send and receive paths; one atomic operation each.
  void AddRequestsInFlight(int n);
  // For a request that leaves without a final response.
  void RemoveRequestInFlight();
  // A response of any kind (keep-alives included); a final one also ends a request.
  void OnResponse(bool interim);

  bool IsAlive() const { return alive_.load(); }
  // UpdateState(false, 0): a connection saw the endpoint fail (missing keep-alive, connect
  // timeout).
  void MarkDead();
  // The state transition: a later `service_start_ms` than known means a restart (0: none
  // known). Notifies the subscribers, after releasing the endpoint mutex, of a change between
  // alive and dead, or of a restart while alive. An exception from a subscriber is logged and
  // the others are still notified.
  void UpdateState(bool alive, int64_t service_start_ms);
  // A ping answer: the endpoint is alive and reports its start time. The first argument is
  // not used.
  void OnPingResponse(int64_t created_ms, int64_t service_start_ms);

  // Enters `subscriber` under `key` unless the key is present (the first entry stays).
  void Subscribe(const void* key, std::weak_ptr<EndpointSubscriber> subscriber);
  // Removes the key's subscriber and the connection entry of its local port, asking the
  // subscriber for the port without holding the endpoint mutex. An unknown key changes
  // nothing.
  void Unsubscribe(const void* key);
  // A connected socket proves the endpoint alive; registers its entry unless the local port
  // has one already. The first argument is not used.
  void AddConnectionInformation(const void* subscriber, int local_port, const std::string& target,
                                ChannelSecurityInformation info);

  // One refresh step: PruneAndCheckDrop, then, unless dropping, CheckLiveness. True means
  // the monitor drops the record.
  bool Refresh();
  // First half of a refresh step, under the endpoint mutex only: forgets subscribers that no
  // longer exist; true when none is left and the record is alive or has more than 100 lost
  // pings (drop it). Takes no other lock and calls nobody, so it may run under a stripe.
  bool PruneAndCheckDrop();
  // Second half: counts responses and lost pings, changes the state and pings the endpoint.
  // Call without any lock held: it notifies subscribers and sends a ping. Throws what
  // SendPing throws (for a host that is not an address literal).
  void CheckLiveness();

  // Logs the TCP warnings (at most once per 850 s per endpoint) and keeps `data` for the
  // entry of its local port, if there is one.
  void UpdateTcpStatistics(const NetlinkTargetData& data, int64_t now_s);

  // One line for the connections' logs; the connection part only for a local port within
  // 0 .. 65,535 (so -1 gives none).
  std::string ToString(int local_port);
  // The status page's object of this endpoint; raw texts.
  nlohmann::json ToJson();
  // The status page's rows of this endpoint; every outside text HTML-escaped.
  std::string ToHtml();

  const std::string& host() const { return host_; }
  uint16_t port() const { return static_cast<uint16_t>(port_); }
  int32_t requests_in_flight() const { return requests_in_flight_.load(); }
  int32_t responses_since_refresh() const { return responses_since_refresh_.load(); }
  int32_t lost_pings() const { return lost_pings_.load(); }
  int64_t service_start_ms();
  size_t subscriber_count();
  // A copy of the connection map.
  std::map<uint16_t, ConnectionInformation> connections();

 private:
  // Strong references to the subscribers that still exist; caller holds mutex_.
  std::vector<std::shared_ptr<EndpointSubscriber>> CollectSubscribersUnmutexed();

  Mutex mutex_;  // guards subscribers_, service_start_ms_, connections_ and transitions
  std::atomic<int32_t> requests_in_flight_{0};
  std::atomic<int32_t> responses_since_refresh_{0};
  std::unordered_map<const void*, std::weak_ptr<EndpointSubscriber>> subscribers_;  // mutex_
  std::atomic<bool> alive_{true};  // exchanged under mutex_
  std::atomic<int32_t> lost_pings_{0};
  const std::string host_;  // the remote address text
  const uint32_t port_;
  PingServiceClient* const ping_client_;     // not owned; may be null
  std::atomic<int64_t> last_tcp_warning_s_{0};  // steady coarse seconds
  int64_t service_start_ms_;                    // global time in ms; guarded by mutex_
  std::map<uint16_t, ConnectionInformation> connections_;  // by local port; guarded by mutex_
};

class EndpointMonitor {
 public:
  // Starts the refresh timer ("EndpointMonitor::Refresh", every `refresh_period_ms`, clamped
  // to what a timer accepts) and lists the monitor on the "/connections" page. Pings older
  // than `ping_timeout_ms` are forgotten at each pass; keep it below the period.
  EndpointMonitor(std::shared_ptr<AsioService> service, int64_t refresh_period_ms,
                  int64_t ping_timeout_ms);
  // Cancels the timer (waiting for a pass in progress), leaves the page, waits for a TCP
  // statistics dump in flight, then closes the ping client.
  ~EndpointMonitor();
  EndpointMonitor(const EndpointMonitor&) = delete;
  EndpointMonitor& operator=(const EndpointMonitor&) = delete;

  // The record of (host, port), created when not monitored yet, with `subscriber` entered
  // under `key`. Takes the stripe and then the endpoint mutex.
  std::shared_ptr<MonitoredEndpoint> GetAndSubscribe(
      const std::string& host, uint16_t port, const void* key,
      const std::weak_ptr<EndpointSubscriber>& subscriber);
  // True when (host, port) is monitored and not alive.
  bool IsDead(const std::string& host, uint16_t port);

  // The refresh pass (the timer's callback): forgets expired pings, drops records that are no
  // longer needed and, after the table walk with no lock held, runs each remaining record's
  // liveness step; refreshes the TCP statistics every 300 s; re-arms the timer. Exceptions of
  // subscribers and pings are logged, never passed on.
  void Refresh();
  // The netlink service's per-socket callback: statistics of a socket to (remote address,
  // remote port); sockets to endpoints not monitored are ignored.
  void NetlinkCallback(const NetlinkTargetKey& remote, const NetlinkTargetData& data);
  // Resets the TCP histograms, runs one statistics dump and waits until it was delivered.
  void RefreshTcpStatistics();

  // Appends every record's ToHtml to (*rows)[host][port].
  void GenerateHtml(EndpointHtmlRows* rows);
  // Sets (*value)[host][port as text] to every record's ToJson; a record whose object cannot
  // be built is logged and left out.
  void GenerateJson(nlohmann::json* value);

  // The number of monitored records.
  int64_t endpoint_count() const { return endpoints_.size(); }

 private:
  using EndpointKey = std::pair<std::string, uint16_t>;

  void RecordTcpMetrics(const NetlinkTargetKey& remote, const NetlinkTargetData& data);

  const int64_t refresh_period_ms_;
  const int64_t ping_timeout_ms_;
  ConcurrentHashmap<EndpointKey, std::shared_ptr<MonitoredEndpoint>> endpoints_;
  std::shared_ptr<RegisteredTimer> refresh_timer_;
  PingServiceClient ping_client_;
  std::atomic<int64_t> last_tcp_statistics_reset_s_{0};  // steady coarse seconds
  NetlinkService netlink_service_;  // last: destroyed first, its dump uses the table
};

}  // namespace kelvane::rpc
