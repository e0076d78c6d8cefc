#include "net/abstract_socket_channel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "metrics/gauge_metric.h"
#include "util/logging.h"

namespace kelvane::rpc {

namespace {

GaugeMetric kConnectionsPlaintext("/rpc_client/connections_plaintext",
                                  "Number of plaintext connections established");
GaugeMetric kConnectionsEncrypted("/rpc_client/connections_encrypted",
                                  "Number of encrypted connections established");

// An endpoint getter that turns the socket library's exceptions into the error text.
template <typename Getter>
auto CatchAll(Getter getter) -> std::expected<decltype(getter()), std::string> {
  try {
    return getter();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

GaugeMetric& PlaintextConnectionsGauge() { return kConnectionsPlaintext; }
GaugeMetric& EncryptedConnectionsGauge() { return kConnectionsEncrypted; }

std::size_t AbstractSocketChannel::available(std::error_code& ec) {
  asio::ip::tcp::socket& socket = tcp_socket();
  if (!socket.is_open()) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  int count = 0;
  if (ioctl(socket.native_handle(), FIONREAD, &count) != 0) {
    ec = std::error_code(errno == ENOTTY ? ENOTSOCK : errno, std::system_category());
    return 0;
  }
  ec.clear();
  return static_cast<std::size_t>(count);
}

std::expected<uint16_t, std::string> AbstractSocketChannel::local_port() {
  return CatchAll([this] { return tcp_socket().local_endpoint().port(); });
}

std::expected<std::string, std::string> AbstractSocketChannel::local_address() {
  return CatchAll([this] { return tcp_socket().local_endpoint().address().to_string(); });
}

std::expected<uint16_t, std::string> AbstractSocketChannel::remote_port() {
  return CatchAll([this] { return tcp_socket().remote_endpoint().port(); });
}

std::expected<std::string, std::string> AbstractSocketChannel::remote_address() {
  return CatchAll([this] { return tcp_socket().remote_endpoint().address().to_string(); });
}

std::expected<std::string, std::string> AbstractSocketChannel::filehandle() {
  asio::ip::tcp::socket& socket = tcp_socket();
  return std::to_string(socket.is_open() ? socket.native_handle() : -1);
}

void AbstractSocketChannel::shutdown() {
  std::error_code ignored;
  asio::ip::tcp::socket& socket = tcp_socket();
  socket.cancel(ignored);
  if (socket.is_open()) socket.shutdown(asio::socket_base::shutdown_both, ignored);
}

namespace internal {

void OpenForConnect(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& endpoint) {
  if (socket.is_open()) return;
  std::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (ec) {
    // The connect that follows reports the failure through the callback.
    KLOG_ERROR << "Assertion has failed !ec: Could not open socket: " << ec.value() << "/"
               << ec.message();
    return;
  }
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) {
    KLOG_ERROR << "Assertion has failed !ec: Could not set TCP_NODELAY: " << ec.value() << "/"
               << ec.message();
  }
}

void ShutdownAndClose(asio::ip::tcp::socket& socket) {
  std::error_code ignored;
  // Cancelling first makes pending operations end with operation_aborted rather than with
  // the end of stream that the shutdown would show them.
  socket.cancel(ignored);
  if (socket.is_open()) socket.shutdown(asio::socket_base::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace internal

}  // namespace kelvane::rpc
