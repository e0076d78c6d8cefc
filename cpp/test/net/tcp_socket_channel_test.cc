/*
 * Drives plaintext TCP channels made by AsioService against a blocking listener on the loopback
 * interface. A test usually connects the channel, accepts the peer as a raw descriptor, and then
 * moves bytes between the two, so each side can be checked independently of the other.
 * Asynchronous operations report through PendingTransfer, whose future lets the test thread wait
 * for the I/O thread. The tests cover connection counting, socket options, blocking, asynchronous
 * and non-blocking transfers, and the errors seen after a close by either side.
 */
#include "net/tcp_socket_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
namespace tcp_socket_channel_test {

using testing::ConnectAndWait;

// A blocking loopback listener standing in for a server.
class LoopbackListener {
 public:
  LoopbackListener() {
    // port_ starts at 0 and receives the port actually bound, which endpoint() then hands to the
    // tests.
    fd_ = testing::ListenOnLoopback(4, port_);
  }
  // Closing frees the port, which the refused-connect test relies on to get an address nobody
  // listens on.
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
  // A promise takes one value, so a callback that reported twice would throw from set_value
  // instead of passing unnoticed.
  std::promise<Transfer> promise;
  TransferCallback callback() {
    // The callback captures this, so the PendingTransfer must stay in place and outlive the
    // operation.
    return [this](const std::error_code& ec, std::size_t bytes) {
      promise.set_value({ec, bytes});
    };
  }
  // Blocks until the callback has run. It works once per object, since a promise gives out its
  // future only once; each transfer therefore needs its own PendingTransfer.
  Transfer Get() { return promise.get_future().get(); }
};

int SocketOption(const std::string& filehandle, int level, int name) {
  int value = -1;
  socklen_t length = sizeof(value);
  // The channel gives its descriptor as decimal text. For "-1" the call fails and value stays -1.
  EXPECT_EQ(getsockopt(std::stoi(filehandle), level, name, &value, &length), 0);
  return value;
}

void SendAll(int fd, const std::string& text) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error rather than a SIGPIPE that would end
  // the test program. The assertion leaves only this helper, so the calling test goes on after a
  // failure.
  ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

class TcpSocketChannelTest : public ::testing::Test {
 protected:
  std::shared_ptr<AsioService> service_ =
      std::make_shared<AsioService>(std::make_shared<SSLOptions>(), 1);
  LoopbackListener listener_;
};

TEST_F(TcpSocketChannelTest, ConnectsCountsItselfAndClosesOnce) {
  // The gauges are read before the channel exists and later compared by difference, so counts left
  // by anything else in the process don't matter.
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
  // MSG_WAITALL keeps the receive from returning with fewer than the four bytes if they arrive in
  // pieces.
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
  // The second close must not lower the gauge again, or the count would drift below the real
  // number of connections.
  channel->close();
  EXPECT_EQ(PlaintextConnectionsGauge().Get(), plaintext);
  EXPECT_EQ(channel->filehandle().value(), "-1");
  close(peer);
}

TEST_F(TcpSocketChannelTest, KeepAliveOptionsReachTheConnectedSocket) {
  // The settings are read once per process, so the check runs in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process that reports back only through its exit status. Failed
  // expectations there would not reach the parent, so the results are gathered in ok and become
  // exit code 0 or 1. Idle time 45 shows that a set value is used, while count 7 and interval 30
  // are the defaults of the two options left alone.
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
    // The listener lives just long enough to be given a port; leaving the scope closes it, so the
    // connect below is refused.
    LoopbackListener gone;
    closed_port = gone.endpoint();
  }
  const int64_t plaintext = PlaintextConnectionsGauge().Get();
  auto channel = service_->CreateChannel(false, "127.0.0.1");
  EXPECT_EQ(ConnectAndWait(*channel, closed_port), asio::error::connection_refused);
  // A failed connect must not be counted, and closing that channel afterwards must not subtract a
  // connection that was never added.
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
  // An empty buffer succeeds even without an open descriptor. ec still holds bad_descriptor from
  // the read before, so this also checks that a successful call clears it.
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
  // The read is started before anything is sent, so it has to stay pending over the partial
  // arrivals and report once, with all 12 bytes.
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
  // The earlier read consumed everything the peer sent, so this one can't complete with data and
  // is still waiting when close cancels it.
  channel->async_read(asio::buffer(marker), aborted.callback());
  channel->close();
  EXPECT_EQ(aborted.Get().ec, asio::error::operation_aborted);
  close(peer);
}

// Reads exactly `count` bytes from a blocking descriptor.
std::string ReadExactly(int fd, std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t done = 0;
  // A stream may deliver fewer bytes than asked for, so the loop continues where the last receive
  // ended. On end of stream or an error it stops and returns the shorter string, which makes the
  // caller's comparison fail.
  while (done < count) {
    const ssize_t n = recv(fd, bytes.data() + done, count - done, 0);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

TEST_F(TcpSocketChannelTest, GatherWritesOfManyBuffers) {
  auto channel = service_->CreateChannel(false, "127.0.0.1");
  ASSERT_FALSE(ConnectAndWait(*channel, listener_.endpoint()));
  const int peer = listener_.Accept();
  // More buffers than asio's own writes hand to one system call, empty ones among them.
  std::vector<std::string> pieces;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    // Pieces 7, 57, 107, 157, 207 and 257 are empty; the others are their number and a comma, so
    // lost or reordered pieces change the text.
    pieces.push_back(i % 50 == 7 ? std::string() : std::to_string(i) + ",");
    expected += pieces.back();
  }
  ConstBufferSequence buffers;
  // The buffers only point into the strings, so they are built after pieces has stopped growing. A
  // reallocation would move the short strings and leave the pointers dangling.
  for (const std::string& piece : pieces) buffers.push_back(asio::buffer(piece));

  // One non-blocking system call takes all of them.
  std::error_code ec;
  // The text is 1069 bytes in all, little enough for an idle connection's send buffer, so a short
  // count would mean that buffers were left out.
  EXPECT_EQ(channel->write_some_now(buffers, ec), expected.size());
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(ReadExactly(peer, expected.size()), expected);

  EXPECT_EQ(channel->write(buffers, ec), expected.size());
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(ReadExactly(peer, expected.size()), expected);

  PendingTransfer written;
  channel->async_write(buffers, written.callback());
  // buffers and pieces must stay untouched until this returns, because the write may still be
  // using them.
  const Transfer done = written.Get();
  EXPECT_FALSE(done.ec) << done.ec.message();
  EXPECT_EQ(done.bytes, expected.size());
  EXPECT_EQ(ReadExactly(peer, expected.size()), expected);
  close(peer);
  channel->close();
}

TEST_F(TcpSocketChannelTest, GatherWritesLargerThanTheSocketTakesAtOnce) {
  auto channel = service_->CreateChannel(false, "127.0.0.1");
  ASSERT_FALSE(ConnectAndWait(*channel, listener_.endpoint()));
  const int peer = listener_.Accept();
  // 40 MiB in 80 buffers: the socket takes it in parts, in order.
  std::vector<std::string> pieces;
  // Each piece is 524288 copies of one letter, running from A to Z and starting over at piece 26.
  for (int i = 0; i < 80; ++i) pieces.emplace_back(512 << 10, static_cast<char>('A' + i % 26));
  ConstBufferSequence buffers;
  std::size_t total = 0;
  for (const std::string& piece : pieces) {
    buffers.push_back(asio::buffer(piece));
    total += piece.size();
  }
  auto matches = [&](const std::string& received, std::size_t offset) {
    for (std::size_t i = 0; i < received.size(); ++i) {
      // Integer division finds the piece a byte belongs to: byte 524287 is still in piece 0 and
      // must be A, byte 524288 is the first of piece 1 and must be B.
      if (received[i] != pieces[(offset + i) / (512 << 10)][0]) return false;
    }
    return true;
  };
  // Both rounds share one connection, so each has to read all its bytes, or the leftovers would
  // shift the next round's data.
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async_write" : "write");
    // A non-blocking attempt takes only part, and the rest follows the part it took.
    std::error_code ec;
    const std::size_t now = channel->write_some_now(buffers, ec);
    ASSERT_FALSE(ec) << ec.message();
    // Nobody reads from the peer yet, so the socket's buffers fill up before all 40 MiB are taken.
    ASSERT_LT(now, total);
    // Drops the first now bytes, which may end in the middle of a piece; the size check makes sure
    // that nothing is skipped or sent twice.
    const ConstBufferSequence rest = internal::BuffersAfter(buffers, now);
    ASSERT_EQ(asio::buffer_size(rest), total - now);
    PendingTransfer written;
    std::future<Transfer> blocking;
    if (async) {
      channel->async_write(rest, written.callback());
    } else {
      // The blocking write needs its own thread: it can't finish until the peer is drained, and
      // this thread does the draining. Called directly, it would wait forever.
      blocking = std::async(std::launch::async, [&] {
        std::error_code write_ec;
        const std::size_t bytes = channel->write(rest, write_ec);
        return Transfer{write_ec, bytes};
      });
    }
    // Reads the whole total, including the part already taken by the non-blocking attempt, while
    // the write counts only the rest.
    const std::string received = ReadExactly(peer, total);
    const Transfer done = async ? written.Get() : blocking.get();
    EXPECT_FALSE(done.ec) << done.ec.message();
    EXPECT_EQ(done.bytes, total - now);
    ASSERT_EQ(received.size(), total);
    EXPECT_TRUE(matches(received, 0));
  }
  close(peer);
  channel->close();
}

// Blocks until the channel's descriptor is readable (bytes or the end of the stream).
void WaitReadable(AbstractSocketChannel& channel) {
  pollfd wait = {std::stoi(channel.filehandle().value()), POLLIN, 0};
  // Waits without a time limit and retries only when a signal interrupted the call.
  while (poll(&wait, 1, -1) < 0 && errno == EINTR) {
  }
}

TEST_F(TcpSocketChannelTest, ReadNowTakesOnlyWhatIsThere) {
  auto channel = service_->CreateChannel(false, "127.0.0.1");
  ASSERT_FALSE(ConnectAndWait(*channel, listener_.endpoint()));
  const int peer = listener_.Accept();
  char bytes[64];
  std::error_code ec;
  // Nothing there: no wait.
  EXPECT_EQ(channel->read_some_now(asio::buffer(bytes), ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);

  SendAll(peer, "hello world");
  // Sent bytes need not have arrived when send returns, and read_some_now doesn't wait, so without
  // this the read could report would_block.
  WaitReadable(*channel);
  EXPECT_EQ(channel->read_some_now(asio::buffer(bytes, 5), ec), 5u);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(bytes, 5), "hello");
  // A larger buffer takes the rest and comes back short.
  EXPECT_EQ(channel->read_some_now(asio::buffer(bytes), ec), 6u);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(bytes, 6), " world");
  // The stream is drained but the peer is still open, so the result is would_block. Only after the
  // peer's close does the same call give eof, and after the channel's own close bad_descriptor.
  EXPECT_EQ(channel->read_some_now(asio::buffer(bytes), ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);

  close(peer);
  WaitReadable(*channel);
  EXPECT_EQ(channel->read_some_now(asio::buffer(bytes), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
  channel->close();
  EXPECT_EQ(channel->read_some_now(asio::buffer(bytes), ec), 0u);
  EXPECT_EQ(ec, asio::error::bad_descriptor);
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
  // The read wanted 12 bytes; the 5 that came before the end of the stream are still counted
  // alongside the error.
  EXPECT_EQ(done.bytes, 5u);

  // Writing to the closed peer fails without a signal.
  std::string block(1 << 20, 'x');
  std::error_code ec;
  // The first write may succeed, because the kernel accepts bytes before it learns that the peer
  // is gone. Up to 8 MiB are offered until the error shows.
  for (int i = 0; i < 8 && !ec; ++i) channel->write({asio::buffer(block)}, ec);
  EXPECT_TRUE(ec == asio::error::broken_pipe || ec == asio::error::connection_reset)
      << ec.message();
  channel->close();
}

}  // namespace tcp_socket_channel_test
}  // namespace kelvane::rpc
