// A connected loopback TCP pair for tests that look at real sockets. Kept apart from the
// asio-based loopback helpers so that tests using the kernel's <linux/tcp.h> can include it.
#pragma once

namespace kelvane::testing {

// A connected loopback TCP pair: a listener on 127.0.0.1, a client connected to it and the
// accepted end. The descriptors are closed on destruction. Not thread-safe.
struct LoopbackConnection {
  LoopbackConnection();
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  int listener = -1, client = -1, accepted = -1;
  int server_port = 0, client_port = 0;
};

}  // namespace kelvane::testing
