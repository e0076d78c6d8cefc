#include "net/tcp_socket_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/global_constant.h"
#include "metrics/gauge_metric.h"
#include "net/asio_service.h"
#include "net/ssl_options.h"
#include "testing/loopback_socket.h"

namespace kelvane::rpc {
namespace {

using testing::ConnectAndWait;

// A blocking loopback listener standing in for a server.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = testing::ListenOnLoopback(4, port_);
  }
  ~LoopbackListener() { close(fd_); }

  asio::ip::tcp::endpoint endpoint() const { return testing::LoopbackEndpoint(port_); }
  // The accepted peer's descriptor, owned by the caller.
  int Accept() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct Transfer {
  std::error_code ec;
  std::size_t bytes = 0;
};

// A transfer callback and the future of its one report.
struct PendingTransfer {
  std::promise<Transfer> promise;
  TransferCallback callback() {
    return [this](const std::error_code& ec, std::size_t bytes) {
      promise.set_value({ec, bytes});
    };
  }
  Transfer Get() { return promise.get_future().get(); }
};

int SocketOption(const std::string& filehandle, int level, int name) {
  int value = -1;
  socklen_t length = sizeof(value);
  EXPECT_EQ(getsockopt(std::stoi(filehandle), level, name, &value, &length), 0);
  return value;
}

void SendAll(int fd, const std::string& text) {
  ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

class TcpSocketChannelTest : public ::testing::Test {
 protected:
  std::shared_ptr<AsioService> service_ =
      std::make_shared<AsioService>(std::make_shared<SSLOptions>(), 1);
  LoopbackListener listener_;
};

TEST_F(TcpSocketChannelTest, ConnectsCountsItselfAndClosesOnce) {
  const int64_t plaintext = PlaintextConnectionsGauge().Get();
  const int64_t encrypted = EncryptedConnectionsGauge().Get();
  std::unique_ptr<AbstractSocketChannel> channel = service_->CreateChannel(false, "127.0.0.1");
  ASSERT_NE(dynamic_cast<TCPSocketChannel*>(channel.get()), nullptr);
  ASSERT_FALSE(ConnectAndWait(*channel, listener_.endpoint()));
  const int peer = listener_.Accept();
  ASSERT_GE(peer, 0);

  EXPECT_EQ(PlaintextConnectionsGauge().Get(), plaintext + 1);
  EXPECT_EQ(EncryptedConnectionsGauge().Get(), encrypted);
  const std::string fd = channel->filehandle().value();
  EXPECT_EQ(SocketOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(channel->remote_port().value(), listener_.endpoint().port());
  EXPECT_EQ(channel->remote_address().value(), "127.0.0.1");
  EXPECT_EQ(channel->local_address().value(), "127.0.0.1");
  EXPECT_GT(channel->local_port().value(), 0);

  // Both directions, blocking and asynchronous.
  std::error_code ec;
  const std::string ping = "ping";
  EXPECT_EQ(channel->write({asio::buffer(ping)}, ec), 4u);
  char received[4];
  ASSERT_EQ(recv(peer, received, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(received, 4), "ping");
  SendAll(peer, "pong");
  char reply[4];
  PendingTransfer read;
  channel->async_read(asio::buffer(reply), read.callback());
  Transfer done = read.Get();
  EXPECT_FALSE(done.ec);
  EXPECT_EQ(std::string(reply, done.bytes), "pong");

  channel->close();
  EXPECT_EQ(PlaintextConnectionsGauge().Get(), plaintext);
  channel->close();
  EXPECT_EQ(PlaintextConnectionsGauge().Get(), plaintext);
  EXPECT_EQ(channel->filehandle().value(), "-1");
  close(peer);
}

TEST_F(TcpSocketChannelTest, KeepAliveOptionsReachTheConnectedSocket) {
  // The settings are read once per process, so the check runs in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetGlobalConstantValue("net-tcp-keepalive", "true");
        SetGlobalConstantValue("net-tcp-keepidle", "45");
        auto channel = service_->CreateChannel(false, "127.0.0.1");
        bool ok = !ConnectAndWait(*channel, listener_.endpoint());
        const std::string fd = channel->filehandle().value_or("-1");
        ok = ok && SocketOption(fd, SOL_SOCKET, SO_KEEPALIVE) == 1 &&
             SocketOption(fd, IPPROTO_TCP, TCP_KEEPCNT) == 7 &&
             SocketOption(fd, IPPROTO_TCP, TCP_KEEPIDLE) == 45 &&
             SocketOption(fd, IPPROTO_TCP, TCP_KEEPINTVL) == 30;
        channel->close();
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(TcpSocketChannelTest, RefusedConnectCountsNothing) {
  asio::ip::tcp::endpoint closed_port;
  {
    LoopbackListener gone;
    closed_port = gone.endpoint();
  }
  const int64_t plaintext = PlaintextConnectionsGauge().Get();
  auto channel = service_->CreateChannel(false, "127.0.0.1");
  EXPECT_EQ(ConnectAndWait(*channel, closed_port), asio::error::connection_refused);
  EXPECT_EQ(PlaintextConnectionsGauge().Get(), plaintext);
  channel->close();
  EXPECT_EQ(PlaintextConnectionsGauge().Get(), plaintext);
}

TEST_F(TcpSocketChannelTest, UnconnectedChannel) {
  auto channel = service_->CreateChannel(false, "127.0.0.1");
  EXPECT_EQ(channel->filehandle().value(), "-1");
  EXPECT_TRUE(channel->local_port().error().starts_with("local_endpoint: "));
  EXPECT_TRUE(channel->remote_address().error().starts_with("remote_endpoint: "));
  std::error_code ec;
  char byte;
  EXPECT_EQ(channel->read(asio::buffer(&byte, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::bad_descriptor);
  EXPECT_EQ(channel->read(asio::mutable_buffer(), ec), 0u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(channel->write({}, ec), 0u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(channel->available(ec), 0u);
  EXPECT_EQ(ec, asio::error::bad_descriptor);
  std::ostringstream printed;
  printed << channel->security_information().value();
  EXPECT_EQ(printed.str(),
            "ChannelSecurityInformation{mode=Plaintext, transport_security=TransportSecurity{}, "
            "data_encryption=0}");
}

TEST_F(TcpSocketChannelTest, AsynchronousTransfers) {
  auto channel = service_->CreateChannel(false, "127.0.0.1");
  ASSERT_FALSE(ConnectAndWait(*channel, listener_.endpoint()));
  const int peer = listener_.Accept();

  // A marker arriving in three pieces completes one read.
  char marker[12];
  PendingTransfer whole;
  channel->async_read(asio::buffer(marker), whole.callback());
  SendAll(peer, "0123");
  SendAll(peer, "4567");
  SendAll(peer, "89ab");
  Transfer done = whole.Get();
  EXPECT_FALSE(done.ec);
  EXPECT_EQ(std::string(marker, done.bytes), "0123456789ab");

  // Nothing to move: success on an I/O thread.
  PendingTransfer empty;
  channel->async_read(asio::mutable_buffer(), empty.callback());
  done = empty.Get();
  EXPECT_FALSE(done.ec);
  EXPECT_EQ(done.bytes, 0u);

  // close ends a waiting read.
  PendingTransfer aborted;
  channel->async_read(asio::buffer(marker), aborted.callback());
  channel->close();
  EXPECT_EQ(aborted.Get().ec, asio::error::operation_aborted);
  close(peer);
}

TEST_F(TcpSocketChannelTest, PeerThatCloses) {
  auto channel = service_->CreateChannel(false, "127.0.0.1");
  ASSERT_FALSE(ConnectAndWait(*channel, listener_.endpoint()));
  const int peer = listener_.Accept();
  SendAll(peer, "12345");
  close(peer);

  char marker[12];
  PendingTransfer partial;
  channel->async_read(asio::buffer(marker), partial.callback());
  Transfer done = partial.Get();
  EXPECT_EQ(done.ec, asio::error::eof);
  EXPECT_EQ(done.bytes, 5u);

  // Writing to the closed peer fails without a signal.
  std::string block(1 << 20, 'x');
  std::error_code ec;
  for (int i = 0; i < 8 && !ec; ++i) channel->write({asio::buffer(block)}, ec);
  EXPECT_TRUE(ec == asio::error::broken_pipe || ec == asio::error::connection_reset)
      << ec.message();
  channel->close();
}

}  // namespace
}  // namespace kelvane::rpc
