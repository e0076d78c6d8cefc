/*
 * Builds the one process-wide set of client metrics and gives out references to it. The
 * constructor fixes the published path, the help text and, for some metrics, the limits at which
 * the status page shows a note. GetRpcClientMetrics creates the set on its first call, and the
 * initializer at the end of the file makes that call at load, so the metrics exist before any
 * connection does. Code that updates a metric goes through that function; constructing another
 * RpcClientMetrics would create a second set under the same paths.
 */
#include "net/rpc_client_metrics.h"

#include "metrics/metric_status_page_note_filter.h"

namespace kelvane::rpc {

namespace {
constexpr const char* kInFlightHelp = "Number of RPCs currently waiting to be sent";
}  // namespace

// Members are initialised in the order the struct declares them, so a new metric needs its
// declaration and its entry here at matching places. Limits on latency histograms are in
// nanoseconds: the round-trip histogram has them at 0.5 s, 5 s and 30 s, with a lower first number
// for a more severe level. The counter "/rpc_client/rpc_checksum_error" shares the path prefix but
// belongs to the frame code, not to this set.
RpcClientMetrics::RpcClientMetrics()
    : no_connections("/rpc/no_connections", "Number of connections open or in use."),
      timed_out_connecting("/rpc_client/timed_out_connecting",
                           "Number of times a connection establishment timed out",
                           {new MetricUpperLimit(6, 0)}),
      dns_resolve_latency(
          "/rpc_client/dns_resolve_latency",
          "Histogram of times required to resolve a hostname or IP during connection "
          "establishment (does not include dns resolve latency of other components)"),
      tcp_connect_latency("/rpc_client/tcp_connect_latency",
                          "Histogram of times required to establish a TCP connection"),
      close_due_to_endpoint_monitor("/rpc_client/close_due_to_endpoint_monitor",
                                    "Closed connections due notification from endpoint monitor"),
      close_due_to_server_restart("/rpc_client/close_due_to_server_restart",
                                  "Closed connections due to detected restart"),
      close_due_to_missing_keep_alive(
          "/rpc_client/close_due_to_missing_keep_alive",
          "Closed connections due to a missing keep alive message from the server"),
      rpcs_ready_for_send("/rpc_client/rpcs_ready_for_send", kInFlightHelp,
                          {new MetricUpperLimit(7, 0)}),
      rpcs_in_flight("/rpc_client/rpcs_in_flight", kInFlightHelp, {new MetricUpperLimit(7, 0)}),
      rpc_sent("/rpc_client/rpc_sent", "Number of RPCs sent"),
      bytes_tx("/rpc_client/bytes_tx", "Total number of raw bytes sent"),
      bytes_rx("/rpc_client/bytes_rx", "Total number of raw bytes received"),
      dropped_connections("/rpc_client/dropped_connections",
                          "Number of lost connections during send. The same connection is "
                          "counted multiple times if multiple requests were sent.",
                          {new MetricUpperLimit(4, 0)}),
      keep_alive_received("/rpc_client/keep_alive_received",
                          "Number of keep-alive responses received"),
      interim_responses("/rpc_client/interim_responses", "Number of interim responses"),
      streaming_rpcs_in_flight("/rpc_client/streaming_rpcs_in_flight",
                               "Number of in-flight RPCs that had more than one response"),
      request_roundtrip_latency(
          "/rpc_client/request_roundtrip_latency", "RPC latency histogram",
          {new MetricUpperLimit(6, 500'000'000), new MetricUpperLimit(4, 5'000'000'000),
           new MetricUpperLimit(3, 30'000'000'000)}),
      unknown_request_probably_cancelled(
          "/rpc_client/unknown_request_probably_cancelled",
          "Response for unknown request that was probably cancelled",
          {new MetricUpperLimit(6, 0)}),
      unknown_request_different_connection(
          "/rpc_client/unknown_request_different_connection",
          "Response for unknown request that was sent from a different connection",
          {new MetricUpperLimit(3, 0)}),
      unknown_request_different_connection_instances(
          "/rpc_client/unknown_request_different_connection_instances",
          "Instances of packets being received on a different connection"),
      timed_out_requests("/rpc_client/timed_out_requests", "Number of timed out requests"),
      cancelled_requests("/rpc_client/cancelled_requests", "Number of cancelled requests") {}

// Created on first use and never destroyed.
RpcClientMetrics& GetRpcClientMetrics() {
  // A function-local static is initialised exactly once even when several threads arrive together,
  // and it also works for callers that run during static initialisation of other source files,
  // whatever their order. Holding a pointer rather than an object means no destructor is run at
  // exit.
  static RpcClientMetrics* const metrics = new RpcClientMetrics();
  return *metrics;
}

namespace {
// Registered at load, like every metric of the library.
[[maybe_unused]] RpcClientMetrics& kRpcClientMetricsAtLoad = GetRpcClientMetrics();
}  // namespace

}  // namespace kelvane::rpc
