/*
 * Runs keep-alive settings against a real, unconnected IPv4 socket that the fixture opens for each
 * test, then reads the options back from the kernel. Enabled settings have to arrive, disabled
 * ones and the defaults have to leave SO_KEEPALIVE off, and a closed socket has to yield a log
 * line instead of an exception.
 */
#include "net/tcp_keep_alive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "base/global_constant.h"
#include "testing/log_capture.h"

namespace kelvane {
namespace tcp_keep_alive_test {

int GetOption(asio::ip::tcp::socket& socket, int level, int name) {
  // A failed getsockopt is only a non-fatal failure, so -1 is returned and the caller's comparison
  // fails as well.
  int value = -1;
  socklen_t length = sizeof(value);
  EXPECT_EQ(getsockopt(socket.native_handle(), level, name, &value, &length), 0);
  return value;
}

class TcpKeepAliveTest : public ::testing::Test {
 protected:
  TcpKeepAliveTest() : socket_(io_context_) { socket_.open(asio::ip::tcp::v4()); }

  asio::io_context io_context_;
  asio::ip::tcp::socket socket_;
};

TEST_F(TcpKeepAliveTest, EnabledSettingsReachTheSocket) {
  ApplyTcpKeepAlive(socket_, {true, 3, 11, 13});
  EXPECT_EQ(GetOption(socket_, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(GetOption(socket_, IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_EQ(GetOption(socket_, IPPROTO_TCP, TCP_KEEPIDLE), 11);
  EXPECT_EQ(GetOption(socket_, IPPROTO_TCP, TCP_KEEPINTVL), 13);
}

TEST_F(TcpKeepAliveTest, DisabledSettingsTouchNothing) {
  int count = GetOption(socket_, IPPROTO_TCP, TCP_KEEPCNT);
  // One more than the current count, so a write that slipped through would show whatever the
  // kernel's default is.
  ApplyTcpKeepAlive(socket_, {false, count + 1, 11, 13});
  EXPECT_EQ(GetOption(socket_, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(GetOption(socket_, IPPROTO_TCP, TCP_KEEPCNT), count);
}

TEST_F(TcpKeepAliveTest, DefaultOptionsLeaveKeepAliveOff) {
  EXPECT_EQ(GetGlobalConstantDefaultValue("net-tcp-keepalive"), "0");
  EXPECT_EQ(GetGlobalConstantDefaultValue("net-tcp-keepcnt"), "7");
  EXPECT_EQ(GetGlobalConstantDefaultValue("net-tcp-keepidle"), "60");
  EXPECT_EQ(GetGlobalConstantDefaultValue("net-tcp-keepintvl"), "30");
  ConfigureTcpKeepAlive(socket_);
  EXPECT_EQ(GetOption(socket_, SOL_SOCKET, SO_KEEPALIVE), 0);
}

TEST_F(TcpKeepAliveTest, ClosedSocketIsLoggedNotThrown) {
  // With the descriptor gone, no option can be set any more.
  socket_.close();
  testing::LogCapture log;
  EXPECT_NO_THROW(ApplyTcpKeepAlive(socket_, {true, 3, 11, 13}));
  EXPECT_EQ(log.Count("Setting up TCP Keep Alive Socket options failed: "), 1);
}

}  // namespace tcp_keep_alive_test
}  // namespace kelvane
