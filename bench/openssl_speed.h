// The bare cipher's rate on this machine, the peer of the TLS benchmarks: `openssl speed -evp
// aes-128-gcm` at 16 KiB blocks for one second. Free function; thread-safe.
#pragma once

#include <chrono>
#include <regex>
#include <string>

#include "base/exec_and_get_output.h"

namespace kelvane::bench {

// Bytes per second; 0 when the tool's output cannot be read.
inline double OpensslAesGcmRate() {
  ExecOutput speed = ExecAndGetOutput(
      {"/usr/bin/openssl", "speed", "-seconds", "1", "-bytes", "16384", "-evp", "aes-128-gcm"},
      std::chrono::seconds(60));
  std::smatch match;
  if (!std::regex_search(speed.stdout_text, match, std::regex(R"(AES-128-GCM\s+([0-9.]+)k)"))) {
    return 0;
  }
  return std::stod(match[1]) * 1000;
}

}  // namespace kelvane::bench
