#include "testing/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <stdexcept>

#include "net/abstract_socket_channel.h"

namespace kelvane::testing {

int ListenOnLoopback(int backlog, uint16_t& port, const char* what) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind picks a free one and getsockname below reads it back.
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error(what);
  }
  port = ntohs(address.sin_port);
  return fd;
}

LoopbackConnection::LoopbackConnection() {
  uint16_t port = 0;
  listener = ListenOnLoopback(1, port);
  server_port = port;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof(address);
  client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      getsockname(client, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The destructor does not run when a constructor throws, so each failure path closes its
    // descriptors itself.
    if (client >= 0) close(client);
    close(listener);
    throw std::runtime_error("cannot connect on loopback");
  }
  client_port = ntohs(address.sin_port);
  // Works on the connecting thread because the kernel finishes the handshake through the listen
  // backlog, before accept is called.
  accepted = accept(listener, nullptr, nullptr);
  if (accepted < 0) {
    close(client);
    close(listener);
    throw std::runtime_error("cannot accept on loopback");
  }
}

LoopbackConnection::~LoopbackConnection() {
  close(accepted);
  close(client);
  close(listener);
}

asio::ip::tcp::endpoint LoopbackEndpoint(uint16_t port) {
  return {asio::ip::make_address("127.0.0.1"), port};
}

std::error_code ConnectAndWait(rpc::AbstractSocketChannel& channel,
                               const asio::ip::tcp::endpoint& endpoint) {
  std::promise<std::error_code> done;
  // Capturing the local promise by reference relies on get() blocking until the handler has set
  // it. The handler must run inside async_connect or on another thread, or this call never
  // returns.
  channel.async_connect(endpoint, [&done](const std::error_code& ec) { done.set_value(ec); });
  return done.get_future().get();
}

}  // namespace kelvane::testing
