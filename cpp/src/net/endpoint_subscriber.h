// What a connection offers to the endpoint monitor that watches its remote endpoint: a
// notification when the endpoint goes dead, comes back or was restarted, and the local port
// of its socket. Implemented by the network clients' connections; the monitor holds them by
// weak pointer. Notifications run on the monitor's threads, never under a lock of the
// monitor.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace kelvane::rpc {

class EndpointSubscriber {
 public:
  virtual ~EndpointSubscriber();

  // (false, false): the endpoint is dead. (true, false): it is alive again. (true, true): it
  // is alive and its service was restarted.
  virtual void OnEndpointStateChanged(bool alive, bool restarted) = 0;
  // The local port of the connected socket, or an error text when there is none. Must not
  // throw.
  virtual std::expected<uint16_t, std::string> GetLocalPort() = 0;
};

}  // namespace kelvane::rpc
