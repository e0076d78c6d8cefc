// Loopback set-up shared by the socket channel tests and benchmarks: a listening socket on
// 127.0.0.1, the endpoint of a loopback port, and a blocking connect of a channel. Free
// functions; thread-safe.
#pragma once

#include <cstdint>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "testing/loopback_connection.h"

namespace kelvane::rpc {
class AbstractSocketChannel;
}  // namespace kelvane::rpc

namespace kelvane::testing {

// A TCP socket listening on 127.0.0.1 at a free port, which is stored in `port`. Returns the
// descriptor, owned by the caller; throws std::runtime_error with `what` when it cannot listen.
int ListenOnLoopback(int backlog, uint16_t& port, const char* what = "cannot listen");

asio::ip::tcp::endpoint LoopbackEndpoint(uint16_t port);

// Connects `channel` and waits for the connect's one callback; returns its error.
std::error_code ConnectAndWait(rpc::AbstractSocketChannel& channel,
                               const asio::ip::tcp::endpoint& endpoint);

}  // namespace kelvane::testing
