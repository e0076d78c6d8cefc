// `RPCOptions`: the call options of RPC channels, channel factories and RPC controls: retry
// mode, attempts, delays, time-out, TLS, the network back end and the preferred subnets. A
// factory's options are the defaults of its channels; a control's override a channel's for one
// call. -2 in a numeric field means "not set". A plain value record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane {

struct RPCOptions {
  // An RpcRetryMode value; 0 (undefined) means not set.
  int32_t retry_mode = 0;
  // Attempts before a retriable error is given up; 0 and -2 mean no limit.
  int32_t max_attempts = -2;
  // First back-off delay of a retried call.
  int32_t retry_delay_s = -2;
  // Time after which an attempt fails with a time-out.
  int32_t request_timeout_s = -2;
  // Endpoints that state no traffic encryption are encrypted.
  bool tls_enabled = false;
  // "asio" or "dummy"; points into the option set's "net-backend" text, which must outlive
  // the record and every channel built from it. Null when not set.
  const char* net_backend = nullptr;
  // Networks to prefer when targets and endpoints are ordered.
  std::vector<std::string> preferred_subnets;
};

}  // namespace kelvane
