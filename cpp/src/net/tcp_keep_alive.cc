/*
 * Turns four process-wide options into one settings value and applies it to each socket handed in,
 * logging a failure instead of throwing it, so that the caller can go on using the connection.
 */
#include "net/tcp_keep_alive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <system_error>

#include "base/global_constant.h"
#include "util/logging.h"

namespace kelvane {

namespace {

GlobalConstant<bool> kTcpKeepAlive("net-tcp-keepalive", false, "Activate TCP-Keep-Alive.");
// With the defaults, a silent peer is first probed after 60 idle seconds and then every 30; the
// connection drops once 7 probes stay unanswered, about 60 + 7 * 30 = 270 seconds after the last
// traffic.
GlobalConstant<int> kTcpKeepCount(
    "net-tcp-keepcnt", 7,
    "TCP_KEEPCNT option, number of probes that TCP should send before dropping the "
    "connection.");
GlobalConstant<int> kTcpKeepIdle(
    "net-tcp-keepidle", 60,
    "TCP_KEEPIDLE option, number of seconds the connection needs to idle before sending "
    "probes.");
GlobalConstant<int> kTcpKeepInterval(
    "net-tcp-keepintvl", 30, "TCP_KEEPINTVL option, number of seconds between keepalive probes.");

using KeepCountOption = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
using KeepIdleOption = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
using KeepIntervalOption = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;

}  // namespace

void ApplyTcpKeepAlive(asio::ip::tcp::socket& socket, const TcpKeepAliveSettings& settings) {
  // Leaves the socket as it is: a disabled setting does not switch off keep-alive that was set
  // elsewhere.
  if (!settings.enabled) return;
  try {
    socket.set_option(asio::socket_base::keep_alive(true));
    socket.set_option(KeepCountOption(settings.probe_count));
    socket.set_option(KeepIdleOption(settings.idle_seconds));
    socket.set_option(KeepIntervalOption(settings.interval_seconds));
  } catch (const std::system_error& e) {
    KLOG_INFO << "Setting up TCP Keep Alive Socket options failed: " << e.what();
  }
}

void ConfigureTcpKeepAlive(asio::ip::tcp::socket& socket) {
  // Read once: sockets opened later keep the settings of the first one.
  static const TcpKeepAliveSettings settings{kTcpKeepAlive.Get(), kTcpKeepCount.Get(),
                                             kTcpKeepIdle.Get(), kTcpKeepInterval.Get()};
  ApplyTcpKeepAlive(socket, settings);
}

}  // namespace kelvane
