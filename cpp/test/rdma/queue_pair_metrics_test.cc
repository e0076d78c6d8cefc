/*
 * Checks the queue-pair metrics and options against literal tables. The server and client sets
 * share most paths under their own prefixes, and each adds a few that the other lacks. Both sets
 * live as long as the process and are shared by its tests, so values are compared with a reading
 * taken just before, not with fixed totals.
 */
#include "rdma/queue_pair_metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "metrics/metric_streams.h"

namespace kelvane::rdma::queue_pair_metrics_test {
namespace {

using Description = metrics::MetricDescription;

// Read before anything in this process asks for a set: both exist from load.
TEST(QueuePairMetricsTest, BothSetsAreDescribedFromLoad) {
  // Paths without the prefix, for the 14 metrics that both sets have.
  const std::map<std::string, std::pair<Description::ValueType, Description::Unit>> kPaths = {
      {"/rdma/flushed_errors", {Description::COUNTER, Description::NO_UNIT}},
      {"/rdma/closed_connection_transport_retry_counter_errors",
       {Description::COUNTER, Description::NO_UNIT}},
      {"/rdma/closed_connection_unknown_error", {Description::COUNTER, Description::NO_UNIT}},
      {"/rdma/inline_messages", {Description::COUNTER, Description::NO_UNIT}},
      {"/rdma/messages_with_rdma", {Description::COUNTER, Description::NO_UNIT}},
      {"/rdma/message_size_direct", {Description::COUNTER_MAP, Description::BYTES}},
      {"/rdma/message_size_including_rdma_parts", {Description::COUNTER_MAP, Description::BYTES}},
      {"/rdma/buffers_per_message", {Description::COUNTER_MAP, Description::NO_UNIT}},
      {"/rdma/buffers_per_small_message", {Description::COUNTER_MAP, Description::NO_UNIT}},
      {"/rdma/queue_pairs", {Description::GAUGE, Description::NO_UNIT}},
      {"/rdma/bytes_rx", {Description::COUNTER, Description::NO_UNIT}},
      {"/rdma/bytes_remote_read", {Description::COUNTER, Description::NO_UNIT}},
      {"/rdma/bytes_tx", {Description::COUNTER, Description::NO_UNIT}},
      {"/rdma/keep_alive_received", {Description::COUNTER, Description::NO_UNIT}},
  };
  const metrics::MetricDescriptionList list = DescribeRegisteredMetrics();
  for (const std::string prefix : {"/rpc_server", "/rpc_client"}) {
    SCOPED_TRACE(prefix);
    std::map<std::string, std::pair<Description::ValueType, Description::Unit>> found;
    for (const auto& description : list.description()) {
      // Other metrics under the same prefix are passed over, so adding one outside /rdma/ does not
      // disturb this test.
      if (description.name().starts_with(prefix + "/rdma/")) {
        // Cuts off the prefix but keeps the slash: /rpc_server/rdma/bytes_tx becomes
        // /rdma/bytes_tx.
        found[description.name().substr(prefix.size())] = {description.value_type(),
                                                           description.unit()};
      }
    }
    // A copy for each prefix, so that the server's extra path is not expected of the client.
    auto expected = kPaths;
    // The queue-pair server counts connect requests whose GID is not the client's address.
    if (prefix == std::string("/rpc_server")) {
      expected["/rdma/connect_gid_mismatch"] = {Description::COUNTER, Description::NO_UNIT};
    } else {
      // The queue-pair transport counts and times the client's handshakes.
      expected["/rdma/connection_attempts"] = {Description::COUNTER, Description::NO_UNIT};
      // With these three the client has 17 paths, against 15 for the server.
      expected["/rdma/connection_established"] = {Description::COUNTER, Description::NO_UNIT};
      expected["/rdma/connect_latency"] = {Description::COUNTER_MAP, Description::NANOSECONDS};
    }
    // Compares whole maps: a new metric under /rdma/ fails here until it is added to the table,
    // just as a missing one does.
    EXPECT_EQ(found, expected);
  }
}

TEST(QueuePairMetricsTest, OptionsHaveTheirDefaultsAndHelp) {
  // The help text is compared word for word, so rewording an option means changing it here too.
  const struct {
    const char* name;
    const char* default_value;
    const char* help;
  } kCases[] = {
      {"rdma.rx_depth", "100", "Number of posted receives"},
      {"rdma.hop_limit", "10", "Hop limit"},
      {"rdma.no_answer_retries", "7", "How often to retry delivery before error"},
      {"rdma.max_inline_data", "128", "Max message size to send inline"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetGlobalConstantDefaultValue(c.name), c.default_value);
    // The false asks for an exact name instead of a prefix match; an unknown name gives null,
    // which must stop the test before the description is read.
    const auto* option = GetInternalOptions().find_nothrow(c.name, false);
    ASSERT_NE(option, nullptr);
    EXPECT_EQ(option->description(), c.help);
  }
  // These are the values in effect, not the declared defaults, so they hold only while nothing in
  // this process overrides the options.
  EXPECT_EQ(RdmaRxDepth().Get(), 100);
  EXPECT_EQ(RdmaHopLimit().Get(), 10);
  EXPECT_EQ(RdmaNoAnswerRetries().Get(), 7);
}

TEST(QueuePairMetricsTest, SizeAndBufferBucketsAndSeparateSets) {
  QueuePairMetrics& server = GetQueuePairMetrics(true);
  QueuePairMetrics& client = GetQueuePairMetrics(false);
  // Fatal, because the independence check at the end means nothing if both names refer to one set.
  ASSERT_NE(&server, &client);
  // Each row gives a value and the lower bound of its bucket. Size bounds here are powers of two
  // and inclusive: 32767 still falls under 16384, while 32768 opens the next bucket. 2000000000
  // lies below 2147483648 and so falls under 1073741824. Buffer counts use finer steps, where 7
  // falls under 5.
  const struct {
    HistogramMetric* histogram;
    int64_t value;
    int64_t lower_bound;
  } kCases[] = {
      {&server.message_size_direct, 32767, 16384},
      {&server.message_size_direct, 32768, 32768},
      {&client.message_size_including_rdma_parts, 0, 0},
      {&client.message_size_including_rdma_parts, 2000000000, 1073741824},
      {&server.buffers_per_message, 1, 1},
      {&server.buffers_per_message, 7, 5},
      {&client.buffers_per_small_message, 30, 30},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.histogram->name() + " " + std::to_string(c.value));
    const size_t bucket = c.histogram->BucketIndex(c.value);
    // Read before the Add, since earlier rows or tests may have filled the same bucket.
    const int64_t before = c.histogram->GetBucketCount(bucket);
    c.histogram->Add(c.value, 1);
    EXPECT_EQ(c.histogram->bounds().at(bucket), c.lower_bound);
    EXPECT_EQ(c.histogram->GetBucketCount(bucket), before + 1);
  }
  // Both sets are read first, so a shared counter would show up as 64 extra on the server side.
  const int64_t server_tx = server.bytes_tx.Get();
  const int64_t client_tx = client.bytes_tx.Get();
  client.bytes_tx.IncrementBy(64);
  EXPECT_EQ(server.bytes_tx.Get(), server_tx);
  EXPECT_EQ(client.bytes_tx.Get(), client_tx + 64);
}

}  // namespace
}  // namespace kelvane::rdma::queue_pair_metrics_test
