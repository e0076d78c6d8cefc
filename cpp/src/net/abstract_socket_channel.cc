/*
 * Implements what socket channels have in common: queries on the TCP socket, shutdown, and helpers
 * for gathered writes and immediate reads. GatherPosition records how far a buffer sequence has
 * been written, and SendFrom passes the rest to one sendmsg. On these two, SendNow makes a single
 * attempt, WriteAll blocks until everything is out, and AsyncWriteAll tries once and leaves the
 * remainder to asio. Failures are reported through error codes or error texts, not exceptions.
 */
#include "net/abstract_socket_channel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include <asio/post.hpp>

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
  // The asio endpoint calls used here take no error code and so throw, for instance on a socket
  // that is closed or not connected.
  try {
    return getter();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// How many buffers one sendmsg takes.
constexpr std::size_t kMaxGatherBuffers = IOV_MAX;
// How many buffers one asynchronous asio write takes at most anyway.
constexpr std::size_t kMaxAsyncBuffers = 64;

// A position in a buffer sequence: the buffer and the bytes of it already written.
struct GatherPosition {
  std::size_t index = 0;
  // After Advance this is below the size of the current buffer, so a send from here has at least
  // one byte to offer.
  std::size_t offset = 0;

  // Moves past `bytes` bytes and past empty buffers.
  void Advance(const ConstBufferSequence& buffers, std::size_t bytes) {
    // With sizes 3, 0 and 5, advancing by 4 uses up the first buffer, passes the empty one and
    // stops at index 2, offset 1. Advancing by 0 still skips empty buffers at the position.
    while (index < buffers.size()) {
      const std::size_t left = buffers[index].size() - offset;
      if (bytes < left) {
        offset += bytes;
        return;
      }
      bytes -= left;
      ++index;
      offset = 0;
    }
  }
  bool Done(const ConstBufferSequence& buffers) const { return index >= buffers.size(); }
};

// One sendmsg of the buffers from `position` on; retried on EINTR.
std::size_t SendFrom(int fd, const ConstBufferSequence& buffers, const GatherPosition& position,
                     int flags, std::error_code& ec) {
  ec.clear();
  // The index must not exceed the buffer count, or the subtraction would wrap. Buffers beyond the
  // limit are left for a later call.
  const std::size_t count = std::min(buffers.size() - position.index, kMaxGatherBuffers);
  if (count == 0) return 0;
  iovec vectors[kMaxGatherBuffers];
  for (std::size_t i = 0; i < count; ++i) {
    const asio::const_buffer& buffer = buffers[position.index + i];
    // Only the first buffer can be partly written.
    const std::size_t skip = i == 0 ? position.offset : 0;
    // iov_base is not const because readv shares the type; sendmsg only reads through it.
    vectors[i].iov_base = const_cast<char*>(static_cast<const char*>(buffer.data()) + skip);
    vectors[i].iov_len = buffer.size() - skip;
  }
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = count;
  for (;;) {
    // MSG_NOSIGNAL makes a broken connection come back as EPIPE instead of raising SIGPIPE, which
    // by default ends the process.
    const ssize_t sent = ::sendmsg(fd, &message, flags | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    ec = std::error_code(errno == EWOULDBLOCK ? EAGAIN : errno, asio::error::get_system_category());
    return 0;
  }
}

// The asynchronous rest of an AsyncWriteAll, on the I/O threads through asio's own writes,
// which stay safe against a concurrent close of the socket.
class AsyncGatherWrite : public std::enable_shared_from_this<AsyncGatherWrite> {
 public:
  // Copies the buffer list and the callback, but neither the bytes nor the socket; the caller must
  // keep both alive until the callback has run.
  AsyncGatherWrite(asio::ip::tcp::socket& socket, const ConstBufferSequence& buffers,
                   const TransferCallback& callback)
      : socket_(socket), buffers_(buffers), callback_(callback) {}

  void Start() {
    std::error_code ec;
    // Tries on the calling thread first, so a write that fits the socket's send buffer needs no
    // wait for readiness.
    written_ = SendFrom(socket_.native_handle(), buffers_, position_, MSG_DONTWAIT, ec);
    // A full send buffer is no failure here; the rest goes through Continue.
    if (ec == asio::error::would_block) ec.clear();
    position_.Advance(buffers_, written_);
    if (ec || position_.Done(buffers_)) {
      // Posted so that the callback does not run inside the caller's AsyncWriteAll, where the
      // caller may still hold locks or be half way through its own state.
      asio::post(socket_.get_executor(), [self = shared_from_this(), ec] {
        self->callback_(ec, self->written_);
      });
      return;
    }
    Continue();
  }

 private:
  void Continue() {
    window_.clear();
    // Offers at most 64 buffers per write: of 100 whole ones, the first 64, then a new window from
    // wherever the write stopped. The next write starts only in the handler of the last, so the
    // fields need no lock.
    for (std::size_t i = position_.index;
         i < buffers_.size() && window_.size() < kMaxAsyncBuffers; ++i) {
      window_.push_back(buffers_[i] + (i == position_.index ? position_.offset : 0));
    }
    socket_.async_write_some(window_, [self = shared_from_this()](const std::error_code& ec,
                                                                  std::size_t bytes) {
      // Counted before the error is looked at, so the callback also learns how much went out ahead
      // of a failure.
      self->written_ += bytes;
      self->position_.Advance(self->buffers_, bytes);
      if (ec || self->position_.Done(self->buffers_)) {
        self->callback_(ec, self->written_);
      } else {
        self->Continue();
      }
    });
  }

  asio::ip::tcp::socket& socket_;
  const ConstBufferSequence buffers_;
  const TransferCallback callback_;
  GatherPosition position_;
  std::size_t written_ = 0;
  ConstBufferSequence window_;
};

}  // namespace

GaugeMetric& PlaintextConnectionsGauge() { return kConnectionsPlaintext; }
GaugeMetric& EncryptedConnectionsGauge() { return kConnectionsEncrypted; }

std::size_t AbstractSocketChannel::write_some_now(const ConstBufferSequence&,
                                                  std::error_code& ec) {
  // Differs from would_block on purpose of meaning: trying again later will not help, so the
  // caller has to use another way to write.
  ec = asio::error::operation_not_supported;
  return 0;
}

std::size_t AbstractSocketChannel::read_some_now(const asio::mutable_buffer&, std::error_code& ec) {
  ec = asio::error::operation_not_supported;
  return 0;
}

std::size_t AbstractSocketChannel::available(std::error_code& ec) {
  asio::ip::tcp::socket& socket = tcp_socket();
  if (!socket.is_open()) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  int count = 0;
  // FIONREAD reports the bytes that can be read without blocking; 0 with a clear ec means that
  // nothing is waiting.
  if (ioctl(socket.native_handle(), FIONREAD, &count) != 0) {
    // ENOTTY means the descriptor does not know this request, which is reported as not being a
    // socket.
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
  // A closed socket gives "-1" rather than an error.
  return std::to_string(socket.is_open() ? socket.native_handle() : -1);
}

// Stops both directions but keeps the descriptor, unlike ShutdownAndClose.
void AbstractSocketChannel::shutdown() {
  std::error_code ignored;
  asio::ip::tcp::socket& socket = tcp_socket();
  socket.cancel(ignored);
  if (socket.is_open()) socket.shutdown(asio::socket_base::shutdown_both, ignored);
}

namespace internal {

// Opens the socket ahead of the connect, in the endpoint's address family, so that TCP_NODELAY is
// already set when the connection starts. A socket already open keeps its options.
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
  // Only logged: the connection works without the option, though small writes may be delayed.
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

std::size_t SendNow(asio::ip::tcp::socket& socket, const ConstBufferSequence& buffers,
                    std::error_code& ec) {
  GatherPosition start;
  // Skips leading empty buffers; if nothing is left, SendFrom returns 0 without an error and
  // without a system call.
  start.Advance(buffers, 0);
  return SendFrom(socket.native_handle(), buffers, start, MSG_DONTWAIT, ec);
}

std::size_t ReceiveNow(asio::ip::tcp::socket& socket, const asio::mutable_buffer& buffer,
                       std::error_code& ec) {
  ec.clear();
  // A recv into no space returns 0, which below would be taken for the end of the stream.
  if (buffer.size() == 0) return 0;
  for (;;) {
    const ssize_t received =
        ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (received > 0) return static_cast<std::size_t>(received);
    if (received == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    ec = std::error_code(errno == EWOULDBLOCK ? EAGAIN : errno, asio::error::get_system_category());
    return 0;
  }
}

// Returns the bytes sent; when ec is set, that is the part that went out before the failure.
std::size_t WriteAll(asio::ip::tcp::socket& socket, const ConstBufferSequence& buffers,
                     std::error_code& ec) {
  ec.clear();
  const int fd = socket.native_handle();
  GatherPosition position;
  position.Advance(buffers, 0);
  std::size_t written = 0;
  while (!position.Done(buffers)) {
    const std::size_t sent = SendFrom(fd, buffers, position, 0, ec);
    written += sent;
    position.Advance(buffers, sent);
    if (ec == asio::error::would_block) {
      // asio may have made the descriptor non-blocking for its own operations.
      pollfd wait = {fd, POLLOUT, 0};
      // Waits without a time limit, and again after a signal. If poll wakes because the connection
      // broke, the next sendmsg reports the error.
      while (::poll(&wait, 1, -1) < 0 && errno == EINTR) {
      }
      ec.clear();
    } else if (ec) {
      break;
    }
  }
  return written;
}

void AsyncWriteAll(asio::ip::tcp::socket& socket, const ConstBufferSequence& buffers,
                   const TransferCallback& callback) {
  // Each pending handler holds a shared pointer, which keeps the operation alive until its
  // callback has run.
  std::make_shared<AsyncGatherWrite>(socket, buffers, callback)->Start();
}

// With sizes 3 and 5, 4 bytes written leave one buffer: the last 4 bytes of the second. The result
// refers to the same memory as the input, and is empty when all was written.
ConstBufferSequence BuffersAfter(const ConstBufferSequence& buffers, std::size_t bytes) {
  GatherPosition position;
  position.Advance(buffers, bytes);
  ConstBufferSequence rest;
  if (position.Done(buffers)) return rest;
  rest.reserve(buffers.size() - position.index);
  rest.push_back(buffers[position.index] + position.offset);
  rest.insert(rest.end(), buffers.begin() + static_cast<std::ptrdiff_t>(position.index) + 1,
              buffers.end());
  return rest;
}

}  // namespace internal

}  // namespace kelvane::rpc
