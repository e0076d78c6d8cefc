// The RPC settings the client options hand to the RPC channel factory: retry mode, attempts,
// delays, the network back end and the preferred subnets. A plain value record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane {

struct RpcChannelSettings {
  // An RpcRetryMode value; 0 (undefined) leaves the process default alone.
  int32_t retry_mode = 0;
  int32_t max_attempts = 0;
  int32_t retry_delay_s = 10;
  int32_t request_timeout_s = 600;
  bool tls_enabled = false;
  // Points into the option set's "net-backend" text: the option set must outlive the record.
  const char* net_backend = nullptr;
  std::vector<std::string> preferred_subnets;
};

}  // namespace kelvane
