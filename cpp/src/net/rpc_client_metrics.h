// The metrics that both network clients (the socket client and the multi-core client) update:
// registered once, at load, and never destroyed, because connections may be torn down at exit.
#pragma once

#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "metrics/gauge_metric_with_stats.h"
#include "metrics/latency_histogram_metric.h"
#include "metrics/qualified_metric.h"
#include "metrics/string_metric.h"

namespace kelvane::rpc {

struct RpcClientMetrics {
  GaugeMetricWithStats no_connections;
  CounterMetric timed_out_connecting;
  LatencyHistogramMetric dns_resolve_latency;
  LatencyHistogramMetric tcp_connect_latency;
  CounterMetric close_due_to_endpoint_monitor;
  CounterMetric close_due_to_server_restart;
  CounterMetric close_due_to_missing_keep_alive;
  GaugeMetricWithStats rpcs_ready_for_send;
  GaugeMetricWithStats rpcs_in_flight;
  CounterMetric rpc_sent;
  CounterMetric bytes_tx;
  CounterMetric bytes_rx;
  CounterMetric dropped_connections;
  CounterMetric keep_alive_received;
  CounterMetric interim_responses;
  GaugeMetric streaming_rpcs_in_flight;
  LatencyHistogramMetric request_roundtrip_latency;
  CounterMetric unknown_request_probably_cancelled;
  CounterMetric unknown_request_different_connection;
  StringMetric unknown_request_different_connection_instances;
  DynamicQualifiedCounterMetric timed_out_requests;
  CounterMetric cancelled_requests;

  RpcClientMetrics();
};

RpcClientMetrics& GetRpcClientMetrics();

}  // namespace kelvane::rpc
