// `QueuePairMetrics`: the traffic and fatal-error metrics every queue pair reports into. Two
// sets exist, created at load and living for the process: one under "/rpc_server" for queue
// pairs of a server, one under "/rpc_client" for all others; each queue pair picks its set once
// at construction. The options that tune every queue pair are registered here too, after the
// two sets. Updates are thread-safe metric operations.
#pragma once

#include <cstdint>
#include <string>

#include "base/global_constant.h"
#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "metrics/histogram_metric.h"

namespace kelvane::rdma {

class QueuePairMetrics {
 public:
  // Registers every metric under `prefix` + "/rdma/...".
  explicit QueuePairMetrics(const std::string& prefix);
  QueuePairMetrics(const QueuePairMetrics&) = delete;
  QueuePairMetrics& operator=(const QueuePairMetrics&) = delete;

  CounterMetric flushed_errors;
  CounterMetric closed_connection_transport_retry_counter_errors;
  CounterMetric closed_connection_unknown_error;
  CounterMetric inline_messages;
  CounterMetric messages_with_rdma;
  HistogramMetric message_size_direct;
  HistogramMetric message_size_including_rdma_parts;
  HistogramMetric buffers_per_message;
  HistogramMetric buffers_per_small_message;
  GaugeMetric queue_pairs;
  CounterMetric bytes_rx;
  CounterMetric bytes_remote_read;
  CounterMetric bytes_tx;
  CounterMetric keep_alive_received;
};

// The set of server queue pairs ("/rpc_server") or of all others ("/rpc_client").
QueuePairMetrics& GetQueuePairMetrics(bool is_server);

// "rdma.rx_depth" (100): receive capacity requested for every queue pair.
GlobalConstant<int>& RdmaRxDepth();
// "rdma.hop_limit" (10): hop limit of the global route header; its low 8 bits are used.
GlobalConstant<unsigned short>& RdmaHopLimit();
// "rdma.no_answer_retries" (7): transport retry count at connect time, low 8 bits.
GlobalConstant<unsigned short>& RdmaNoAnswerRetries();

}  // namespace kelvane::rdma
