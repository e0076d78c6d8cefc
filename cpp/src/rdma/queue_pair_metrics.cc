/*
 * Builds the metric sets and tuning options that queue pairs share. Each object sits behind an
 * accessor with a function-local static pointer, so the first call constructs it and later calls
 * return the same instance. The initializer at the end of the code calls the accessors one after
 * another, which fixes the registration order at load. Code that calls an accessor earlier, from
 * another static initializer, still gets a constructed object, but then shifts that order.
 */
#include "rdma/queue_pair_metrics.h"

#include <vector>

namespace kelvane::rdma {

namespace {

constexpr char kQueuePairErrorHelp[] = "Number of permanent errors that led to closing queue pair";

// The bounds are in bytes: zero, then doubling from 1 KiB to 64 KiB, then 1 MiB, 10 MiB, 100 MiB
// and 1 GiB. Both message size histograms use them, so their buckets can be compared directly.
std::vector<int64_t> QueuePairMessageSizeBounds() {
  return {0,     1024,    2048,     4096,      8192,       16384,
          32768, 65536,   1048576,  10485760,  104857600,  1073741824};
}

// Fine steps where counts are small (1 to 5, then tens up to 50), followed by factors of ten from
// 100 to 1000000.
std::vector<int64_t> QueuePairBufferCountBounds() {
  return {1, 2, 3, 4, 5, 10, 20, 30, 40, 50, 100, 1000, 10000, 100000, 1000000};
}

}  // namespace

// Members are constructed in the order the class declares them, whatever the order of this list,
// so moving a declaration changes the registration order. The three error counters share one help
// text; only their names tell them apart.
QueuePairMetrics::QueuePairMetrics(const std::string& prefix)
    : flushed_errors(prefix + "/rdma/flushed_errors", kQueuePairErrorHelp),
      closed_connection_transport_retry_counter_errors(
          prefix + "/rdma/closed_connection_transport_retry_counter_errors", kQueuePairErrorHelp),
      closed_connection_unknown_error(prefix + "/rdma/closed_connection_unknown_error",
                                      kQueuePairErrorHelp),
      inline_messages(prefix + "/rdma/inline_messages", "Number of messages sent as inline sends"),
      messages_with_rdma(prefix + "/rdma/messages_with_rdma",
                         "Number of messages sent that needed RDMA"),
      message_size_direct(
          prefix + "/rdma/message_size_direct",
          "Size of messages send using a queue pair in bytes, excluding RDMA parts",
          metrics::MetricDescription::BYTES, QueuePairMessageSizeBounds()),
      message_size_including_rdma_parts(
          prefix + "/rdma/message_size_including_rdma_parts",
          "Size of messages send using a queue pair in bytes, including RDMA parts",
          metrics::MetricDescription::BYTES, QueuePairMessageSizeBounds()),
      buffers_per_message(prefix + "/rdma/buffers_per_message",
                          "Number of buffers each message sent over a queue pair had",
                          metrics::MetricDescription::NO_UNIT, QueuePairBufferCountBounds()),
      buffers_per_small_message(prefix + "/rdma/buffers_per_small_message",
                                "Number of buffers in sent messages that were small enough for "
                                "direct-only send size-wise",
                                metrics::MetricDescription::NO_UNIT,
                                QueuePairBufferCountBounds()),
      queue_pairs(prefix + "/rdma/queue_pairs", "Current number of active QueuePairs"),
      bytes_rx(prefix + "/rdma/bytes_rx", "Total number of raw bytes received on a QueuePair"),
      bytes_remote_read(prefix + "/rdma/bytes_remote_read",
                        "Total number of raw bytes read remotely on a QueuePair"),
      bytes_tx(prefix + "/rdma/bytes_tx", "Total number of raw bytes sent on a QueuePair"),
      keep_alive_received(prefix + "/rdma/keep_alive_received",
                          "Number of keep-alive responses received") {}

namespace {

// Completion threads may still count at exit: the sets are never destroyed.
QueuePairMetrics& ServerQueuePairMetrics() {
  // Concurrent first calls construct the set once: the language serializes the initialization of a
  // local static.
  static QueuePairMetrics* const metrics = new QueuePairMetrics("/rpc_server");
  return *metrics;
}

QueuePairMetrics& ClientQueuePairMetrics() {
  static QueuePairMetrics* const metrics = new QueuePairMetrics("/rpc_client");
  return *metrics;
}

}  // namespace

// The returned reference stays valid for the life of the process, so a caller may keep its
// address.
QueuePairMetrics& GetQueuePairMetrics(bool is_server) {
  return is_server ? ServerQueuePairMetrics() : ClientQueuePairMetrics();
}

GlobalConstant<int>& RdmaRxDepth() {
  static auto* constant = new GlobalConstant<int>("rdma.rx_depth", 100, "Number of posted receives");
  return *constant;
}

GlobalConstant<unsigned short>& RdmaHopLimit() {
  static auto* constant = new GlobalConstant<unsigned short>("rdma.hop_limit", 10, "Hop limit");
  return *constant;
}

GlobalConstant<unsigned short>& RdmaNoAnswerRetries() {
  static auto* constant = new GlobalConstant<unsigned short>(
      "rdma.no_answer_retries", 7, "How often to retry delivery before error");
  return *constant;
}

namespace {
// At load, in this order: the server set, the client set, then the options.
[[maybe_unused]] const bool kQueuePairMetricsAtLoad =
    (ServerQueuePairMetrics(), ClientQueuePairMetrics(), RdmaRxDepth(), RdmaHopLimit(),
     RdmaNoAnswerRetries(), true);
}  // namespace

}  // namespace kelvane::rdma
