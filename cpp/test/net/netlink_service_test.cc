#include "net/netlink_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "metrics/gauge_metric.h"
#include "testing/loopback_connection.h"

namespace kelvane::rpc {
namespace netlink_service_test {

// The kernel lists the client end of a loopback connection under the server's port.
using Loopback = testing::LoopbackConnection;

struct Seen {
  std::mutex mutex;
  std::set<NetlinkTargetKey> keys;  // guarded by mutex
  std::atomic<int> ends{0};
  NetlinkItemCallback Item() {
    return [this](const NetlinkTargetKey& key, const NetlinkTargetData&) {
      std::lock_guard lock(mutex);
      keys.insert(key);
    };
  }
  bool Has(const NetlinkTargetKey& key) {
    std::lock_guard lock(mutex);
    return keys.count(key) == 1;
  }
};

TEST(NetlinkServiceTest, RefreshAndWaitListsTheLoopbackConnectionAndEndsOnce) {
  Loopback connection;
  Seen seen;
  NetlinkService service(seen.Item(), [&] { ++seen.ends; });
  EXPECT_GT(service.tcp_info_level(), 0);  // every supported kernel is past 4.1
  service.RefreshAndWait();
  EXPECT_TRUE(seen.Has({"127.0.0.1", connection.server_port}));
  EXPECT_EQ(seen.ends.load(), 1);
  EXPECT_EQ(NetlinkRefreshInFlightMetric().Get(), 0);
}

TEST(NetlinkServiceTest, Ipv6RefreshSkipsIpv4Connections) {
  Loopback connection;
  Seen seen;
  std::promise<void> ended;
  NetlinkService service;
  ASSERT_TRUE(service.TriggerRefresh(seen.Item(), [&] { ended.set_value(); }, true));
  ended.get_future().wait();
  EXPECT_FALSE(seen.Has({"127.0.0.1", connection.server_port}));
}

TEST(NetlinkServiceTest, SecondRefreshIsRefusedWhileOneIsInFlight) {
  Seen first, second;
  std::promise<void> release, entered;
  std::shared_future<void> released = release.get_future().share();
  auto service = std::make_unique<NetlinkService>();
  ASSERT_TRUE(service->TriggerRefresh(first.Item(),
                                      [&, released] {
                                        entered.set_value();
                                        released.wait();
                                        ++first.ends;
                                      },
                                      false));
  entered.get_future().wait();
  EXPECT_EQ(NetlinkRefreshInFlightMetric().Get(), 1);
  EXPECT_FALSE(service->TriggerRefresh(second.Item(), [&] { ++second.ends; }, false));
  release.set_value();
  service.reset();  // waits for the refresh in flight
  EXPECT_EQ(first.ends.load(), 1);
  EXPECT_EQ(second.ends.load(), 0);
  EXPECT_TRUE(second.keys.empty());
  EXPECT_EQ(NetlinkRefreshInFlightMetric().Get(), 0);
}

}  // namespace netlink_service_test
}  // namespace kelvane::rpc
