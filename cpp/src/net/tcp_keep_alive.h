// TCP keep-alive on the sockets of every connection, switched by the "net-tcp-keepalive"
// options. Thread-safe: the options are read once, on the first call.
#pragma once

#include <asio/ip/tcp.hpp>

namespace kelvane {

struct TcpKeepAliveSettings {
  bool enabled = false;
  int probe_count = 0;      // TCP_KEEPCNT
  int idle_seconds = 0;     // TCP_KEEPIDLE
  int interval_seconds = 0; // TCP_KEEPINTVL
};

// Applies the settings of the options as they were at the first call. Failures (a socket
// that is not open) are logged at Info and do not reach the caller.
void ConfigureTcpKeepAlive(asio::ip::tcp::socket& socket);
// Sets SO_KEEPALIVE, TCP_KEEPCNT, TCP_KEEPIDLE and TCP_KEEPINTVL in this order when
// enabled; the first failure ends the sequence and is logged.
void ApplyTcpKeepAlive(asio::ip::tcp::socket& socket, const TcpKeepAliveSettings& settings);

}  // namespace kelvane
