// Collects the kernel's TCP statistics of every established TCP connection of the host, IPv4
// then IPv6, as a task on the shared "default" pool; at most one collection (a refresh) runs
// at a time per service. Owned by its user; all methods are thread-safe. Callbacks run on
// pool threads and must not wait on their own service.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "net/tcp_statistics.h"
#include "threads/reference_count.h"

namespace kelvane {
class GaugeMetric;
}  // namespace kelvane

namespace kelvane::rpc {

using NetlinkEndCallback = std::function<void()>;

// "/rpc_client/netlink_refresh_in_flight": 1 while a refresh runs. Declared at load.
GaugeMetric& NetlinkRefreshInFlightMetric();

class NetlinkService {
 public:
  static constexpr int64_t kMaxTimeWaitOnShutdownMs = 10000;

  // Determines which TCP information fields the running kernel supplies.
  NetlinkService(NetlinkItemCallback item_callback, NetlinkEndCallback end_callback);
  NetlinkService();
  // Stops further phases and waits for a refresh in flight (fatal after
  // kMaxTimeWaitOnShutdownMs); the refresh still ends with its end callback.
  ~NetlinkService();
  NetlinkService(const NetlinkService&) = delete;
  NetlinkService& operator=(const NetlinkService&) = delete;

  // Starts a refresh with these callbacks (`item` must not be empty); false, calling neither,
  // when one is in flight. `ipv6` true collects only IPv6 connections.
  bool TriggerRefresh(NetlinkItemCallback item, NetlinkEndCallback end, bool ipv6);
  // The same with the stored callbacks.
  bool TriggerRefresh(bool ipv6);
  // Starts a refresh with the stored callbacks and waits until none is in flight.
  void RefreshAndWait();

  int tcp_info_level() const { return tcp_info_level_; }

 private:
  // One refresh on a pool thread: the phases, then the end callback.
  void Run(bool ipv6, const NetlinkItemCallback& item, const NetlinkEndCallback& end);

  const NetlinkItemCallback item_callback_;
  const NetlinkEndCallback end_callback_;
  ReferenceCount request_in_flight_;  // 1 while a refresh runs
  std::atomic<bool> shutting_down_{false};
  int tcp_info_level_ = 0;  // set once by the constructor
};

}  // namespace kelvane::rpc
