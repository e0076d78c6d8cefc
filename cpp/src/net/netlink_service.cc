/*
 * Hands each accepted refresh to the default pool and uses one count, request_in_flight_, both to
 * refuse overlapping refreshes and to wait for a running one. TriggerRefresh raises the count and
 * queues Run, which collects per address family, calls the end callback and lowers the count. The
 * destructor and RefreshAndWait block on that same count.
 */
#include "net/netlink_service.h"

#include <sys/socket.h>

#include <utility>

#include "base/process_util.h"
#include "metrics/gauge_metric.h"
#include "metrics/metric_status_page_note_filter.h"
#include "threads/thread_pool_executor.h"
#include "util/logging.h"

namespace kelvane::rpc {

GaugeMetric& NetlinkRefreshInFlightMetric() {
  // Never destroyed: pool threads may still end a refresh at exit.
  static MetricUpperLimit* const limit = new MetricUpperLimit(6, 0);
  static GaugeMetric* const metric =
      new GaugeMetric("/rpc_client/netlink_refresh_in_flight",
                      "A refresh of the netlink statistics is currently in flight.", {limit});
  return *metric;
}

namespace {
[[maybe_unused]] GaugeMetric& netlink_refresh_declared = NetlinkRefreshInFlightMetric();
}  // namespace

NetlinkService::NetlinkService(NetlinkItemCallback item_callback,
                               NetlinkEndCallback end_callback)
    : item_callback_(std::move(item_callback)), end_callback_(std::move(end_callback)) {
  const std::vector<int> release = GetKernelVersion();
  if (release.size() < 2) {
    KLOG_ERROR << "Failed to get system version.";
    return;
  }
  tcp_info_level_ = TcpInfoLevelForKernel(release);
}

NetlinkService::NetlinkService() : NetlinkService(nullptr, nullptr) { GetDefaultExecutor(); }

NetlinkService::~NetlinkService() {
  // Set before the wait, so Run skips a phase it has not yet begun; a phase already under way
  // still has to finish.
  shutting_down_.exchange(true);
  KCHECK(request_in_flight_.WaitForNoReferencesWithTimeout(kMaxTimeWaitOnShutdownMs))
      << "Netlink data collection did not return within " << kMaxTimeWaitOnShutdownMs
      << "ms on service shutdown. "
      << "This may happen if the service is about to terminate itself.";
}

bool NetlinkService::TriggerRefresh(NetlinkItemCallback item, NetlinkEndCallback end,
                                    bool ipv6) {
  KCHECK(item) << "cb";
  // The increase is the claim: from 0 it yields 1 and this call goes on, while a call during a
  // refresh gets 2, undoes only its own increase and returns false.
  if (request_in_flight_.Increase() > 1) {
    request_in_flight_.Decrease();
    return false;
  }
  NetlinkRefreshInFlightMetric().IncrementBy(1);
  GetDefaultExecutor()->Add("NetlinkService::Receiver",
                            [this, ipv6, item = std::move(item), end = std::move(end)] {
                              Run(ipv6, item, end);
                            });
  return true;
}

bool NetlinkService::TriggerRefresh(bool ipv6) {
  return TriggerRefresh(item_callback_, end_callback_, ipv6);
}

void NetlinkService::RefreshAndWait() {
  // The result is ignored: if another refresh is already running, the wait below is for that one.
  TriggerRefresh(false);
  request_in_flight_.WaitForNoReferences();
}

void NetlinkService::Run(bool ipv6, const NetlinkItemCallback& item,
                         const NetlinkEndCallback& end) {
  // The IPv6 phase follows however the IPv4 phase ended, unless the service is going away.
  if (!ipv6 && !shutting_down_.load()) CollectTcpStatistics(AF_INET, tcp_info_level_, item);
  if (!shutting_down_.load()) CollectTcpStatistics(AF_INET6, tcp_info_level_, item);
  // Runs while the count is still held, so a trigger from inside this callback is refused.
  if (end) end();
  NetlinkRefreshInFlightMetric().DecrementBy(1);
  request_in_flight_.Decrease();  // last use of this object
}

}  // namespace kelvane::rpc
