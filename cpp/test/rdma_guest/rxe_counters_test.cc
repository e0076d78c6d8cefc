// rxe0's port counters as metrics of a process that runs RDMA: one counter metric per file of
// the port's hw_counters directory, counting from the start-up, rising with the packets of
// echo traffic to the peer program (the collector reads the files every 15 s), never by more
// than the kernel's files did, and shown on the "/prometheus" page.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/counter_metric.h"
#include "metrics/metric_registry.h"
#include "metrics/prometheus_exporter.h"
#include "rdma_client_side.h"
#include "rxe_guest.h"

namespace kelvane::rdma::rdma_guest::rxe_counters_test {
namespace {

constexpr char kCounterDirectory[] = "/sys/class/infiniband/rxe0/ports/1/hw_counters";

std::string MetricPath(const std::string& file) {
  return "/rdma/rxe0/port_1/hw_counters/" + file;
}

// The counter registered at `path`, -1 when there is none.
int64_t CounterValue(const std::string& path) {
  const MetricSnapshot snapshot = MetricRegistry::Get()->GetMetric(path);
  const auto found = snapshot.find(path);
  const auto* counter =
      found == snapshot.end() ? nullptr : dynamic_cast<const CounterMetric*>(found->second);
  return counter != nullptr ? counter->Get() : -1;
}

int64_t FileValue(const std::string& file) {
  return std::stoll(ReadFirstLine(std::string(kCounterDirectory) + "/" + file));
}

// The value of the first sample line of `name` in the Prometheus text, -1 when there is none.
int64_t PrometheusValue(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name, 0) != 0) continue;
    const char next = line.size() > name.size() ? line[name.size()] : '\0';
    if (next != ' ' && next != '{') continue;
    return static_cast<int64_t>(std::stod(line.substr(line.rfind(' ') + 1)));
  }
  return -1;
}

TEST(RxeCountersTest, EveryPortCounterBecomesAMetricThatRisesWithTraffic) {
  SKIP_WITHOUT_RXE();
  const std::vector<std::string> files = ListDirectory(kCounterDirectory);
  ASSERT_FALSE(files.empty());
  std::map<std::string, int64_t> before;
  for (const std::string& file : files) before[file] = FileValue(file);

  std::unique_ptr<PeerProcess> peer = StartEchoServer();
  {
    RdmaClientSide client;
    ASSERT_TRUE(client.ready());
    for (const std::string& file : files) {
      EXPECT_GE(CounterValue(MetricPath(file)), 0) << file << " has no metric";
    }
    std::shared_ptr<QueuePair> queue_pair = client.Connect(*peer, GuestIpv4(), false);
    ASSERT_NE(queue_pair, nullptr);
    constexpr int kEchoes = 50;
    for (uint32_t call_id = 1; call_id <= kEchoes; ++call_id) {
      client.SendEcho(queue_pair.get(), call_id, call_id % 2 == 0 ? 100 : 100000, 8192);
    }
    EchoTransport& transport = client.transport();
    ASSERT_TRUE(transport.WaitUntil(
        [&] { return static_cast<int>(transport.responses.size()) == kEchoes; }));

    // Every request and every response is at least one packet each way.
    const auto sent = [] { return CounterValue(MetricPath("sent_pkts")); };
    const auto received = [] { return CounterValue(MetricPath("rcvd_pkts")); };
    // The collector's timer reads the files every 15 s: wait for its next run (a bound of
    // three periods and more, for a busy guest).
    for (int i = 0; i < 900 && (sent() < 2 * kEchoes || received() < 2 * kEchoes); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(sent(), 2 * kEchoes);
    EXPECT_GE(received(), 2 * kEchoes);
    // What the metrics counted, the kernel counted since before the start-up.
    for (const std::string& file : files) {
      EXPECT_LE(CounterValue(MetricPath(file)), FileValue(file) - before[file]) << file;
    }
    EXPECT_GE(CounterValue(MetricPath("rdma_sends")), 2 * kEchoes);

    const std::string text = PrometheusMetricsExporterPage::GetInstance()->GenerateText("");
    for (const std::string& file : {std::string("sent_pkts"), std::string("rcvd_pkts")}) {
      const std::string name = ConvertToPrometheusMetricNameIdiomatic(MetricPath(file), 0);
      EXPECT_GE(PrometheusValue(text, name), 2 * kEchoes) << name;
    }
  }
  peer->Send("quit");
  EXPECT_TRUE(peer->WaitFor("stopped 1").has_value());
}

}  // namespace
}  // namespace kelvane::rdma::rdma_guest::rxe_counters_test
