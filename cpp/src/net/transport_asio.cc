#include "net/transport_asio.h"

#include <openssl/err.h>

#include <algorithm>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/global_constant.h"
#include "base/scoped_cleanup.h"
#include "metrics/memory_bandwidth_monitor.h"
#include "net/abstract_socket_channel.h"
#include "net/asio_service.h"
#include "net/buffer_pool.h"
#include "net/client_request.h"
#include "net/frame_reader.h"
#include "net/record_marker.h"
#include "net/rpc_client_metrics.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/send_batch_spares.h"
#include "net/target_descriptor.h"
#include "net/tcp_socket_channel.h"
#include "threads/mutex.h"
#include "time/clock.h"
#include "util/logging.h"

// In a unity build this file is included into another, and GCC then takes it for a header and
// warns that classes here hold members of this file's anonymous namespace. They never leave
// the file; the warning is GCC's false positive for unity builds.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kelvane::rpc {

namespace {

GlobalConstant<unsigned int> kChunkReadSize(
    "transport_asio_chunk_read_size", 4000,
    "Size of a chunk read buffer. This will be used to read multiple messages at once if "
    "possible.");
GlobalConstant<long> kHighThroughputNs(
    "transport_asio_high_throughput_ns", 1000000000L,
    "Nanoseconds the connection has to be busy before we switch into high throughput mode. High "
    "throughput mode will parse and process messages asynchronously while low throughput mode "
    "will process them synchronously (lower latencies).");

constexpr int64_t kMarkerBytes = static_cast<int64_t>(RecordMarker::kSize);
constexpr int64_t kCloseWaitMs = 5000;

using Error = TransportInterface::TransportError;

// A chunk holds at least one marker and at most the largest pooled buffer, whatever the option
// says.
int64_t ChunkBytes() {
  return std::clamp<int64_t>(kChunkReadSize.Get(), kMarkerBytes, BufferPool::kLargestPooledSize);
}

int64_t SteadyNanos() { return Clock::Get()->GetSteadyNanos(); }

bool IsEof(const std::error_code& ec) { return ec == asio::error::misc_errors::eof; }
bool IsAborted(const std::error_code& ec) { return ec == asio::error::operation_aborted; }
bool IsTlsError(const std::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() ||
         ec.category() == asio::ssl::error::get_stream_category();
}
// The resolver's way of saying that a name has no addresses.
bool IsNoAddress(const std::error_code& ec) {
  return ec == asio::error::host_not_found || ec == asio::error::no_data;
}

// OpenSSL's error string of the error the TLS layer reported.
std::string TlsErrorText(const std::error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return ec.message();
  char text[256] = {0};
  ERR_error_string_n(static_cast<unsigned long>(ec.value()), text, sizeof(text));
  return text;
}

struct Outcome {
  Error error = TransportInterface::TRANSPORT_OK;
  std::string text;
};

Outcome ReadOutcome(const std::error_code& ec) {
  if (IsEof(ec)) return {TransportInterface::CONNECTION_CLOSED, "Connection failed"};
  if (IsAborted(ec)) return {TransportInterface::CONNECTION_CLOSED, "Connection aborted"};
  return {TransportInterface::CONNECTION_FAILED, ec.message()};
}

Outcome WriteOutcome(const std::error_code& ec) {
  if (!ec) return {};
  if (IsEof(ec)) {
    return {TransportInterface::CONNECTION_CLOSED, "Connection lost while sending requests"};
  }
  if (IsAborted(ec)) {
    return {TransportInterface::CONNECTION_CLOSED, "Connection failed while sending requests"};
  }
  return {TransportInterface::CONNECTION_FAILED, ec.message()};
}

// now + seconds, in steady-clock nanoseconds, held at the limits of int64.
int64_t SaturatedDeadlineNs(int32_t seconds) {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t timeout = 0;
  if (__builtin_mul_overflow(int64_t{seconds}, int64_t{1000000000}, &timeout)) {
    timeout =
        seconds < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  int64_t deadline = 0;
  if (__builtin_add_overflow(now, timeout, &deadline)) {
    deadline =
        timeout < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return deadline;
}

// This thread's spare gather list for the next batch (see send_batch_spares).
ConstBufferSequence& SpareBuffers() {
  thread_local ConstBufferSequence spare;
  return spare;
}

ConstBufferSequence TakeBuffers() { return std::exchange(SpareBuffers(), {}); }

void KeepBuffers(ConstBufferSequence* buffers) {
  send_batch_spares::KeepInto(buffers, &SpareBuffers());
}

// What a caller waiting for its write learns.
struct WriteResult {
  std::error_code ec;
  int64_t generation = 0;
};

class WriteWaiter {
 public:
  void Set(WriteResult result) {
    MutexLock lock(&mutex_);
    result_ = std::move(result);
    done_ = true;
    done_changed_.NotifyAll();
  }
  WriteResult Wait() {
    MutexLock lock(&mutex_);
    while (!done_) done_changed_.Wait(&lock);
    return result_;
  }

 private:
  Mutex mutex_;
  ConditionVariable done_changed_;
  bool done_ = false;   // guarded by mutex_
  WriteResult result_;  // guarded by mutex_
};

// One gather write.
struct WriteBatch {
  std::vector<uint32_t> call_ids;
  // Keep the requests, and so the memory the buffers point to, until the write is over.
  std::vector<std::shared_ptr<ClientRequest>> requests;
  ConstBufferSequence buffers;
  TransportInterface::SendCallback callback;  // may be empty
  std::shared_ptr<WriteWaiter> waiter;        // set when a caller waits for the write
};

// One socket channel with everything that belongs to it: the lock that serialises the
// transport's calls into the channel, the write queue, the reader and the delivery strand.
// Shared by the transport and every operation on the channel; the last of them releases it.
struct Socket {
  Socket(std::unique_ptr<AbstractSocketChannel> new_channel, int64_t socket_generation,
         asio::io_context& io_context)
      : channel(std::move(new_channel)),
        generation(socket_generation),
        drainable(dynamic_cast<TCPSocketChannel*>(channel.get()) != nullptr),
        delivery(asio::make_strand(io_context)) {}

  // The last operation to let go of the socket closes its descriptor.
  ~Socket() { channel->close(); }

  // Marks the socket closed and ends its transfers: pending operations complete with
  // operation_aborted. The descriptor stays open until ~Socket: a composed write may be
  // between two steps on an I/O thread, and closing under it could hand its next step a
  // descriptor the process has reused meanwhile. Takes `mutex`.
  void Close() {
    MutexLock lock(&mutex);
    if (closed) return;
    closed = true;
    channel->shutdown();
  }

  const std::unique_ptr<AbstractSocketChannel> channel;  // called only under `mutex`
  const int64_t generation;
  // Synchronous reads of what `available` reports never block on plain TCP; a TLS channel
  // may need more bytes than are there to finish a record, so it is only read asynchronously.
  const bool drainable;

  Mutex mutex;
  bool closed = false;            // guarded by mutex
  bool writing = false;           // guarded by mutex; the front of `writes` is in flight
  std::deque<WriteBatch> writes;  // guarded by mutex
  // Set while the reader hands out the frames of one read: the sends those deliveries make on
  // the reader's thread wait in `writes` and leave together when it is cleared. Written only
  // by the reader, and only meaningful to the reader's own thread, so setting it needs no
  // lock; it is cleared under `mutex`, where the waiting writes are taken.
  std::atomic<bool> corked{false};
  // Uncork's gather list, kept so that its capacity is reused; guarded by mutex.
  ConstBufferSequence gather;
  // Uncork's completed batches, kept for their capacity; used by the reader only.
  std::vector<WriteBatch> uncorked;

  // Reader state, used by the one reader at a time (handed on through asio completions).
  std::optional<FrameReader> reader;
  // The references an asynchronous read in flight holds on this socket and on its transport:
  // set before the read starts, taken by its completion. The completion itself carries two
  // plain pointers, which a callback stores without allocating.
  std::shared_ptr<Socket> read_self;
  std::shared_ptr<void> read_owner;
  // The same for the asynchronous write in flight (`writing`): set under `mutex` when it
  // starts, taken by its completion.
  std::shared_ptr<Socket> write_self;
  std::shared_ptr<void> write_owner;
  int64_t last_async_read_ns = 0;
  // The size of the asynchronous read in flight, and whether the last read filled its target:
  // a read that came back short emptied the socket, so no synchronous drain (and no query of
  // what is waiting) follows it.
  int64_t async_read_size = 0;
  bool last_read_filled = true;
  // Deliveries of this socket that cannot run at once run here, in the order they were handed
  // in, one at a time.
  asio::strand<asio::io_context::executor_type> delivery;
  // Deliveries waiting in `delivery`: while there are any, later ones queue behind them.
  std::atomic<int32_t> queued_deliveries{0};
};

const std::string kNoText;

}  // namespace

class TransportAsioImplementation::Core : public std::enable_shared_from_this<Core> {
 public:
  Core(std::shared_ptr<AsioService> service, const TargetDescriptor& target,
       int32_t connect_timeout_s)
      : service_(std::move(service)),
        io_(service_->NextIoContext()),
        host_(target.address()),
        port_(target.port()),
        use_encryption_(target.use_encryption()),
        connect_timeout_s_(connect_timeout_s),
        resolver_(io_),
        connect_timer_(io_) {
    std::shared_ptr<Socket> first = MakeSocket(0);
    MutexLock lock(&mutex_);
    SetChannelUnmutexed(std::move(first));
  }

  std::string Name() const { return host_ + ":" + std::to_string(port_); }

  void AsyncConnect(ConnectCallback on_connected, AttemptHook on_attempt);
  void SendRequest(std::vector<uint32_t> call_ids,
                   std::vector<std::shared_ptr<ClientRequest>> requests, SendCallback callback,
                   bool sync);
  std::expected<void, std::string> SendEmptyRPC();
  void SetReceiveHandler(ReceiveHandler handler) {
    receive_handler_.store(std::make_shared<const ReceiveHandler>(std::move(handler)));
  }
  void AsyncReset(int64_t* new_generation, const std::function<void()>& callback);
  void Close();

  std::expected<std::string, std::string> GetEndpointAddress();
  std::expected<uint16_t, std::string> GetEndpointPort();
  // `get` applied to the current channel, under both locks; "No socket" without one.
  template <typename T, typename Getter>
  std::expected<T, std::string> WithChannel(const Getter& get) {
    MutexLock lock(&mutex_);
    const std::shared_ptr<Socket> socket = channel_.load();
    if (socket == nullptr) return std::unexpected(std::string("No socket"));
    MutexLock socket_lock(&socket->mutex);
    return get(*socket->channel);
  }

 private:
  // Outstanding-operation accounting: every operation that completes later is counted from
  // its start until its completion has run; Close waits for the count to reach 0.
  void BeginOperation() { outstanding_.fetch_add(1); }
  void FinishOperation();

  // On any I/O thread of the service, which must not wait for the service's work.
  bool OnIoThread() { return service_->RunningInThisThread(); }
  // On this transport's own I/O thread (that of its reader).
  bool OnOwnThread() { return io_.get_executor().running_in_this_thread(); }
  std::shared_ptr<Socket> MakeSocket(int64_t generation) {
    return std::make_shared<Socket>(service_->CreateChannel(use_encryption_, host_, io_),
                                    generation, io_);
  }
  std::shared_ptr<Socket> CurrentSocket() { return channel_.load(); }
  std::shared_ptr<const ReceiveHandler> CurrentHandler() { return receive_handler_.load(); }
  // Installs `socket` (may be null); the old socket is closed, and its last reference is
  // dropped on an I/O thread after the handlers already queued for it. Needs `mutex_`.
  void SetChannelUnmutexed(std::shared_ptr<Socket> socket);

  using Endpoints = std::shared_ptr<const std::vector<asio::ip::tcp::endpoint>>;
  void HandleResolve(const ConnectCallback& on_connected, const AttemptHook& on_attempt,
                     const std::error_code& ec, const Endpoints& endpoints, size_t position,
                     int64_t start_ns);
  // The completions take over the socket reference of their operation and drop it before
  // they finish the operation, so that no socket (and no buffer of it) outlives a Close that
  // waited for the count to reach 0.
  void HandleConnect(std::shared_ptr<Socket> socket_reference, const std::error_code& ec,
                     const Endpoints& endpoints, size_t position,
                     const ConnectCallback& on_connected, const AttemptHook& on_attempt,
                     int64_t start_ns, uint64_t attempt);
  // Moves on to the next resolved address with a fresh channel; false (callback made) when
  // the transport was closed or reset meanwhile.
  bool TryNextAddress(const std::shared_ptr<Socket>& socket, const ConnectCallback& on_connected,
                      const AttemptHook& on_attempt, const Endpoints& endpoints, size_t position);
  // Arms the connect timer for a new attempt and returns the attempt's number. Needs `mutex_`.
  uint64_t ArmConnectTimerUnmutexed(const ConnectCallback& on_connected);
  // Cancels the timer when it is still armed for `attempt`. Takes `mutex_`.
  void DisarmConnectTimer(uint64_t attempt);
  void HandleConnectTimeout(const ConnectCallback& on_connected, const std::error_code& ec,
                            uint64_t attempt);

  // The receive path. PostRead counts the read it starts; the completions hand that count on.
  void StartReading(const std::shared_ptr<Socket>& socket);
  void PostRead(const std::shared_ptr<Socket>& socket, bool low_latency);
  void StartAsyncRead(const std::shared_ptr<Socket>& socket, const FrameReader::ReadTarget& target);
  enum class ReadNowResult { kNothing, kRead, kStopped };
  // The receive the reactor would try before waiting, made here: what is already there is
  // handed out at once, without a pass through the reactor. Plain TCP, chunk targets only.
  ReadNowResult ReadNow(const std::shared_ptr<Socket>& socket,
                        const FrameReader::ReadTarget& target);
  // Takes the result of a read into the last target, counted as an asynchronous read for the
  // high-throughput switch; false when reading stopped (failure reported or bad marker).
  bool TakeRead(const std::shared_ptr<Socket>& socket, const std::error_code& ec, size_t bytes);
  // Ends the socket's reading for good and releases the reader's buffers at once: copies of
  // completion handlers may keep the socket itself alive after its operations finished.
  void StopReading(Socket& socket) { socket.reader.reset(); }
  void HandleRead(std::shared_ptr<Socket> socket_reference, const std::error_code& ec,
                  size_t bytes);
  // Reads what is already there; false when reading stopped (failure reported or closed).
  bool Drain(const std::shared_ptr<Socket>& socket);
  // Hands out every complete frame; false after a bad marker (reported).
  bool ProcessFrames(const std::shared_ptr<Socket>& socket, bool from_async_read);
  // ProcessFrames with the socket corked: the requests its deliveries send on this thread
  // leave in one write afterwards (Uncork).
  bool ProcessFramesCorked(const std::shared_ptr<Socket>& socket, bool from_async_read);
  // Ends the cork and writes what waits, on this thread; a closed socket's waiting batches
  // complete with operation_aborted. Takes the socket's mutex.
  void Uncork(const std::shared_ptr<Socket>& socket);
  // Hands a frame or a read failure to the receive handler, in the order of arrival and one
  // at a time: at once on the socket's thread when nothing waits in its strand, else (and
  // with `post`) through the strand.
  template <typename Report>
  void Deliver(const std::shared_ptr<Socket>& socket, Report report, bool post);
  void HandOut(int64_t generation, FrameReader::Frame& frame);
  void HandOut(int64_t generation, const Outcome& outcome);
  void ReportReadFailure(const std::shared_ptr<Socket>& socket, Outcome outcome);

  // The send path.
  enum class Immediate { kNotTried, kDone, kQueued };
  // On plain TCP with no write in progress: one non-blocking gather write of the batch on
  // this thread. kDone: the socket took all of it or failed (`*ec`), the batch is still the
  // caller's to complete. kQueued: the rest went into the write queue (behind a new waiter,
  // stored in `*waiter`, when `waiter` is given). kNotTried: nothing happened. Takes the
  // socket's mutex.
  Immediate TryWriteNow(const std::shared_ptr<Socket>& socket, WriteBatch& batch,
                        std::error_code* ec, std::shared_ptr<WriteWaiter>* waiter);
  // Writes the batch and waits for its end; never on an I/O thread. On plain TCP with no
  // write in progress the batch is written on the caller's thread.
  WriteResult WriteAndWait(const std::shared_ptr<Socket>& socket, WriteBatch batch);
  void Enqueue(const std::shared_ptr<Socket>& socket, WriteBatch batch);
  // Starts the write of the front batch. Needs the socket's mutex.
  void StartWriteUnmutexed(const std::shared_ptr<Socket>& socket);
  void HandleWrite(std::shared_ptr<Socket> socket_reference, const std::error_code& ec);
  // Reports the batch (the requests are released first) and finishes its operation, unless a
  // waiting caller does that.
  void CompleteWrite(int64_t generation, WriteBatch batch, const std::error_code& ec);

  // Declared first: released last, after every socket of its io_context.
  const std::shared_ptr<AsioService> service_;
  // The one io_context (and so the one I/O thread) of all of this transport's work.
  asio::io_context& io_;
  const std::string host_;
  const uint16_t port_;
  const bool use_encryption_;
  const int32_t connect_timeout_s_;

  // Read once per delivered frame: an atomic pointer costs less than a mutex turn.
  std::atomic<std::shared_ptr<const ReceiveHandler>> receive_handler_;

  // Lock order: mutex_ before a socket's mutex, and a socket's mutex before the buffer pool's
  // (a synchronous drain takes its read buffer under the socket's mutex).
  Mutex mutex_;
  asio::ip::tcp::resolver resolver_;                   // guarded by mutex_
  std::shared_ptr<asio::ip::tcp::endpoint> endpoint_;  // guarded by mutex_
  asio::steady_timer connect_timer_;                   // guarded by mutex_
  uint64_t connect_attempts_ = 0;                      // guarded by mutex_
  uint64_t timer_attempt_ = 0;       // guarded by mutex_; the attempt the timer is armed for, or 0
  // Written under mutex_; read without it by every send (CurrentSocket), which takes either
  // the socket before a change or the one after, as it would by a turn of mutex_.
  std::atomic<std::shared_ptr<Socket>> channel_;

  std::atomic<bool> closed_{false};  // set under mutex_, never cleared
  std::atomic<int32_t> outstanding_{0};
  std::atomic<int64_t> generation_{0};

  // Close waits here for `outstanding_` to reach 0.
  Mutex idle_mutex_;
  ConditionVariable idle_;
};

void TransportAsioImplementation::Core::FinishOperation() {
  const int32_t old_outstanding = outstanding_.fetch_sub(1);
  KCHECK(old_outstanding > 0);
  if (old_outstanding == 1 && closed_) {
    MutexLock lock(&idle_mutex_);
    idle_.NotifyAll();
  }
}

void TransportAsioImplementation::Core::SetChannelUnmutexed(std::shared_ptr<Socket> socket) {
  std::shared_ptr<Socket> old = channel_.exchange(std::move(socket));
  if (old == nullptr) return;
  BeginOperation();
  old->Close();
  asio::post(io_, [self = shared_from_this(), old = std::move(old)]() mutable {
    old.reset();
    self->FinishOperation();
  });
}

// ---- Connection set-up ----

void TransportAsioImplementation::Core::AsyncConnect(ConnectCallback on_connected,
                                                     AttemptHook on_attempt) {
  auto self = shared_from_this();
  BeginOperation();
  const int64_t start_ns = SteadyNanos();
  {
    MutexLock lock(&mutex_);
    if (!closed_) {
      resolver_.async_resolve(
          host_, std::to_string(port_), asio::ip::resolver_base::flags(),
          [self, on_connected, on_attempt, start_ns](
              const std::error_code& ec, const asio::ip::tcp::resolver::results_type& results) {
            auto endpoints = std::make_shared<std::vector<asio::ip::tcp::endpoint>>();
            for (const auto& entry : results) endpoints->push_back(entry.endpoint());
            self->HandleResolve(on_connected, on_attempt, ec, endpoints, 0, start_ns);
          });
      return;
    }
  }
  FinishOperation();
  on_connected(CONNECTION_CLOSED, "Connection closed");
}

void TransportAsioImplementation::Core::HandleResolve(const ConnectCallback& on_connected,
                                                      const AttemptHook& on_attempt,
                                                      const std::error_code& ec,
                                                      const Endpoints& endpoints, size_t position,
                                                      int64_t start_ns) {
  GetRpcClientMetrics().dns_resolve_latency.Add(SteadyNanos() - start_ns, 1);
  ScopedCleanup finish([this] { FinishOperation(); });
  if (closed_) {
    on_connected(CONNECTION_CLOSED, "Connection closed");
    return;
  }
  if (ec && !IsNoAddress(ec)) {
    if (IsTlsError(ec)) {
      on_connected(TLS_ERROR, TlsErrorText(ec));
    } else {
      on_connected(CONNECTION_FAILED, "Connection failed " + ec.message());
    }
    return;
  }
  if (ec || position >= endpoints->size()) {
    on_connected(CONNECTION_FAILED, "Cannot resolve hostname");
    return;
  }
  const asio::ip::tcp::endpoint endpoint = (*endpoints)[position];
  std::shared_ptr<Socket> socket;
  uint64_t attempt = 0;
  bool closed = false;
  {
    MutexLock lock(&mutex_);
    socket = channel_.load();
    endpoint_ = std::make_shared<asio::ip::tcp::endpoint>(endpoint);
    attempt = ArmConnectTimerUnmutexed(on_connected);
    closed = socket == nullptr || closed_;
  }
  if (closed) {
    DisarmConnectTimer(attempt);
    on_connected(CONNECTION_CLOSED, "Connection closed");
    return;
  }
  if (on_attempt) on_attempt();
  {
    MutexLock lock(&socket->mutex);
    if (!socket->closed) {
      socket->channel->async_connect(
          endpoint, [self = shared_from_this(), socket, endpoints, position, on_connected,
                     on_attempt, start_ns, attempt](const std::error_code& connect_ec) mutable {
            self->HandleConnect(std::move(socket), connect_ec, endpoints, position, on_connected,
                                on_attempt, start_ns, attempt);
          });
      // The operation passes to the connect attempt.
      BeginOperation();
      return;
    }
  }
  DisarmConnectTimer(attempt);
  on_connected(CONNECTION_CLOSED, "Connection aborted");
}

void TransportAsioImplementation::Core::HandleConnect(std::shared_ptr<Socket> socket_reference,
                                                      const std::error_code& ec,
                                                      const Endpoints& endpoints, size_t position,
                                                      const ConnectCallback& on_connected,
                                                      const AttemptHook& on_attempt,
                                                      int64_t start_ns, uint64_t attempt) {
  GetRpcClientMetrics().tcp_connect_latency.Add(SteadyNanos() - start_ns, 1);
  ScopedCleanup finish([this] { FinishOperation(); });
  const std::shared_ptr<Socket> socket = std::move(socket_reference);
  DisarmConnectTimer(attempt);
  if (IsEof(ec)) {
    on_connected(CONNECTION_FAILED, "Connection failed");
  } else if (IsAborted(ec)) {
    on_connected(CONNECTION_CLOSED, "Connection aborted");
  } else if (ec) {
    if (position + 1 < endpoints->size()) {
      TryNextAddress(socket, on_connected, on_attempt, endpoints, position + 1);
    } else if (IsTlsError(ec)) {
      on_connected(TLS_ERROR, TlsErrorText(ec));
    } else {
      on_connected(CONNECTION_FAILED, ec.message());
    }
  } else if (closed_) {
    on_connected(CONNECTION_CLOSED, "Connection closed");
  } else {
    bool current = false;
    {
      MutexLock lock(&socket->mutex);
      current = !socket->closed;
    }
    if (!current) {
      on_connected(CONNECTION_CLOSED, "Connection aborted");
    } else {
      StartReading(socket);
      on_connected(TRANSPORT_OK, kNoText);
    }
  }
}

bool TransportAsioImplementation::Core::TryNextAddress(const std::shared_ptr<Socket>& socket,
                                                       const ConnectCallback& on_connected,
                                                       const AttemptHook& on_attempt,
                                                       const Endpoints& endpoints,
                                                       size_t position) {
  Outcome failure;
  {
    MutexLock lock(&mutex_);
    if (closed_) {
      failure = {CONNECTION_CLOSED, "Connection closed"};
    } else if (channel_.load() != socket) {
      // A reset replaced the socket: this attempt is over.
      failure = {CONNECTION_CLOSED, "Connection aborted"};
    } else {
      try {
        SetChannelUnmutexed(MakeSocket(socket->generation));
      } catch (const std::exception& e) {
        failure = {CONNECTION_FAILED, e.what()};
      }
    }
  }
  if (failure.error != TRANSPORT_OK) {
    on_connected(failure.error, failure.text);
    return false;
  }
  BeginOperation();
  HandleResolve(on_connected, on_attempt, std::error_code(), endpoints, position, SteadyNanos());
  return true;
}

uint64_t TransportAsioImplementation::Core::ArmConnectTimerUnmutexed(
    const ConnectCallback& on_connected) {
  const uint64_t attempt = ++connect_attempts_;
  try {
    // Setting the expiry cancels a wait still pending.
    connect_timer_.expires_at(asio::steady_timer::time_point(
        std::chrono::nanoseconds(SaturatedDeadlineNs(connect_timeout_s_))));
    connect_timer_.async_wait(
        [self = shared_from_this(), on_connected, attempt](const std::error_code& ec) {
          self->HandleConnectTimeout(on_connected, ec, attempt);
        });
    timer_attempt_ = attempt;
  } catch (const std::system_error& e) {
    KLOG_ERROR << "Failed to setup connect timeout for " << Name() << ": " << e.what();
  }
  return attempt;
}

void TransportAsioImplementation::Core::DisarmConnectTimer(uint64_t attempt) {
  MutexLock lock(&mutex_);
  if (timer_attempt_ != attempt) return;
  timer_attempt_ = 0;
  connect_timer_.cancel();
}

void TransportAsioImplementation::Core::HandleConnectTimeout(const ConnectCallback& on_connected,
                                                             const std::error_code& ec,
                                                             uint64_t attempt) {
  if (IsAborted(ec) || IsEof(ec)) return;
  {
    // A wait that expired just before its attempt ended is stale.
    MutexLock lock(&mutex_);
    if (timer_attempt_ != attempt) return;
    timer_attempt_ = 0;
  }
  GetRpcClientMetrics().timed_out_connecting.Increment();
  on_connected(CONNECT_TIMEOUT, "Connecting timed out");
}

// ---- Reset and close ----

void TransportAsioImplementation::Core::AsyncReset(int64_t* new_generation,
                                                   const std::function<void()>& callback) {
  auto self = shared_from_this();
  const int64_t generation = generation_.fetch_add(1) + 1;
  *new_generation = generation;
  std::shared_ptr<Socket> fresh;
  if (!closed_) {
    try {
      fresh = MakeSocket(generation);
    } catch (const std::exception& e) {
      // The next connect reports "Connection closed" and the owner resets again.
      KLOG_ERROR << "Cannot create a channel to " << Name() << ": " << e.what();
    }
  }
  {
    MutexLock lock(&mutex_);
    if (closed_) fresh.reset();
    SetChannelUnmutexed(std::move(fresh));
    endpoint_.reset();
  }
  if (callback) callback();
}

void TransportAsioImplementation::Core::Close() {
  {
    MutexLock lock(&mutex_);
    if (!closed_) {
      closed_ = true;
      resolver_.cancel();
      SetChannelUnmutexed(nullptr);
    }
    timer_attempt_ = 0;
    connect_timer_.cancel();
  }
  // Operations in progress may need this very thread to finish.
  if (OnIoThread()) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseWaitMs);
  int32_t left = 0;
  {
    MutexLock lock(&idle_mutex_);
    while ((left = outstanding_.load()) > 0) {
      const auto remaining =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (remaining.count() <= 0) break;
      idle_.WaitForMilliseconds(&lock, remaining.count());
    }
  }
  if (left > 0) KLOG_ERROR << left << " async operations did not finish";
}

// ---- Connection information ----

std::expected<std::string, std::string> TransportAsioImplementation::Core::GetEndpointAddress() {
  MutexLock lock(&mutex_);
  if (endpoint_ == nullptr) return std::unexpected(std::string("No endpoint"));
  try {
    return endpoint_->address().to_string();
  } catch (const std::exception& e) {
    return std::unexpected("Endpoint address could not be received: " + std::string(e.what()));
  }
}

std::expected<uint16_t, std::string> TransportAsioImplementation::Core::GetEndpointPort() {
  MutexLock lock(&mutex_);
  if (endpoint_ == nullptr) return std::unexpected(std::string("No endpoint"));
  return endpoint_->port();
}

// ---- Receiving ----

void TransportAsioImplementation::Core::StartReading(const std::shared_ptr<Socket>& socket) {
  socket->reader.emplace(FrameReader::Settings{
      [](int64_t size) { return ScopedGlobalBufferPool::GetBufferPool()->AllocateView(size); },
      [] { return ChunkBytes(); }, [] { return RecordMarker::MaxReceivedFrameBytes(); }});
  socket->last_async_read_ns = SteadyNanos();
  PostRead(socket, false);
}

void TransportAsioImplementation::Core::PostRead(const std::shared_ptr<Socket>& socket,
                                                 bool low_latency) {
  BeginOperation();
  while (true) {
    if (closed_ ||
        (low_latency && socket->drainable && socket->last_read_filled && !Drain(socket))) {
      StopReading(*socket);
      FinishOperation();
      return;
    }
    const FrameReader::ReadTarget target = socket->reader->PrepareRead();
    // A reactor's speculative read that finds bytes still passes through its queue (and a
    // poll of the descriptors) before its completion runs; reading here skips both.
    ReadNowResult result = ReadNowResult::kNothing;
    if (low_latency && socket->drainable && !target.frame_rest) result = ReadNow(socket, target);
    switch (result) {
      case ReadNowResult::kRead:
        continue;
      case ReadNowResult::kStopped:
        StopReading(*socket);
        FinishOperation();
        return;
      case ReadNowResult::kNothing:
        StartAsyncRead(socket, target);
        return;
    }
  }
}

TransportAsioImplementation::Core::ReadNowResult TransportAsioImplementation::Core::ReadNow(
    const std::shared_ptr<Socket>& socket, const FrameReader::ReadTarget& target) {
  std::error_code ec;
  size_t bytes = 0;
  {
    MutexLock lock(&socket->mutex);
    if (socket->closed) return ReadNowResult::kStopped;
    bytes = socket->channel->read_some_now(
        asio::mutable_buffer(target.data, static_cast<size_t>(target.size)), ec);
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    return ReadNowResult::kNothing;
  }
  socket->async_read_size = target.size;
  return TakeRead(socket, ec, bytes) ? ReadNowResult::kRead : ReadNowResult::kStopped;
}

void TransportAsioImplementation::Core::StartAsyncRead(const std::shared_ptr<Socket>& socket,
                                                       const FrameReader::ReadTarget& target) {
  const asio::mutable_buffer buffer(target.data, static_cast<size_t>(target.size));
  socket->async_read_size = target.size;
  {
    MutexLock lock(&socket->mutex);
    if (!socket->closed) {
      socket->read_self = socket;
      socket->read_owner = shared_from_this();
      auto on_read = [core = this, raw = socket.get()](const std::error_code& ec,
                                                      size_t bytes) {
        // Released after the completion, which may finish the transport's last operation.
        const std::shared_ptr<void> owner = std::move(raw->read_owner);
        core->HandleRead(std::move(raw->read_self), ec, bytes);
      };
      static_assert(std::is_trivially_copyable_v<decltype(on_read)> &&
                        sizeof(on_read) <= 2 * sizeof(void*),
                    "a read's completion is kept without an allocation");
      TransferCallback done = on_read;
      // The rest of a frame is read as a whole; a chunk takes whatever is there.
      if (target.frame_rest) {
        socket->channel->async_read(buffer, std::move(done));
      } else {
        socket->channel->async_read_some(buffer, std::move(done));
      }
      return;
    }
  }
  StopReading(*socket);
  FinishOperation();
}

void TransportAsioImplementation::Core::HandleRead(std::shared_ptr<Socket> socket_reference,
                                                   const std::error_code& ec, size_t bytes) {
  ScopedCleanup finish([this] { FinishOperation(); });
  const std::shared_ptr<Socket> socket = std::move(socket_reference);
  if (!TakeRead(socket, ec, bytes)) {
    StopReading(*socket);
    return;
  }
  PostRead(socket, true);
}

bool TransportAsioImplementation::Core::TakeRead(const std::shared_ptr<Socket>& socket,
                                                 const std::error_code& ec, size_t bytes) {
  socket->last_async_read_ns = SteadyNanos();
  if (ec) {
    bool closed = false;
    {
      MutexLock lock(&socket->mutex);
      closed = socket->closed;
    }
    // Whatever a read reports after its socket was closed here is the result of that close.
    ReportReadFailure(socket,
                      ReadOutcome(closed ? std::error_code(asio::error::operation_aborted) : ec));
    return false;
  }
  socket->last_read_filled = static_cast<int64_t>(bytes) >= socket->async_read_size;
  socket->reader->Commit(static_cast<int64_t>(bytes));
  return ProcessFramesCorked(socket, true);
}

bool TransportAsioImplementation::Core::Drain(const std::shared_ptr<Socket>& socket) {
  while (true) {
    // A bare marker is not worth a synchronous read between frames.
    const size_t wanted = socket->reader->buffered_bytes() == 0 ? RecordMarker::kSize + 1 : 1;
    std::error_code ec;
    size_t bytes = 0;
    int64_t target_size = 0;
    {
      // One turn of the lock asks what is waiting and reads it.
      MutexLock lock(&socket->mutex);
      if (socket->closed) return false;
      const size_t available = socket->channel->available(ec);
      if (ec || available < wanted) return true;
      const FrameReader::ReadTarget target = socket->reader->PrepareRead();
      target_size = target.size;
      bytes = socket->channel->read_some(
          asio::mutable_buffer(target.data, static_cast<size_t>(target.size)), ec);
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
    if (ec) {
      ReportReadFailure(socket, ReadOutcome(ec));
      return false;
    }
    socket->reader->Commit(static_cast<int64_t>(bytes));
    if (!ProcessFramesCorked(socket, false)) return false;
    // A short read took everything there was.
    if (static_cast<int64_t>(bytes) < target_size) {
      socket->last_read_filled = false;
      return true;
    }
  }
}

bool TransportAsioImplementation::Core::ProcessFrames(const std::shared_ptr<Socket>& socket,
                                                      bool from_async_read) {
  while (true) {
    auto next = socket->reader->NextFrame();
    if (!next) {
      ReportReadFailure(socket, {CONNECTION_FAILED, next.error()});
      return false;
    }
    if (!next->has_value()) return true;
    FrameReader::Frame frame = std::move(**next);
    GetRpcClientMetrics().bytes_rx.IncrementBy(static_cast<int64_t>(frame.marker.content_len()));
    // Frames of an asynchronous read go inline; frames drained while the connection has been
    // busy for a while are handed to other I/O threads so that this one keeps reading.
    const bool post =
        !from_async_read && SteadyNanos() - socket->last_async_read_ns > kHighThroughputNs.Get();
    AddTraceEvent(&frame.trace, post ? "rpc::TransportAsioImplementation::PostReadChunk "
                                       "HighThroughput"
                                     : "rpc::TransportAsioImplementation::PostReadChunk Low "
                                       "Latency");
    Deliver(socket, std::move(frame), post);
  }
}

bool TransportAsioImplementation::Core::ProcessFramesCorked(const std::shared_ptr<Socket>& socket,
                                                            bool from_async_read) {
  socket->corked.store(true, std::memory_order_relaxed);
  const bool going_on = ProcessFrames(socket, from_async_read);
  Uncork(socket);
  return going_on;
}

void TransportAsioImplementation::Core::Uncork(const std::shared_ptr<Socket>& socket) {
  // Completed in order, without the socket's lock. Taken from the socket for its capacity; a
  // nested Uncork on this thread would find it empty and use a fresh one.
  std::vector<WriteBatch> done = std::move(socket->uncorked);
  done.clear();
  std::error_code ec;
  {
    MutexLock lock(&socket->mutex);
    socket->corked.store(false, std::memory_order_relaxed);
    if (socket->closed) {
      ec = asio::error::operation_aborted;
      if (!socket->writing) {
        for (WriteBatch& batch : socket->writes) done.push_back(std::move(batch));
        socket->writes.clear();
      }
    } else if (!socket->writing && !socket->writes.empty() && !socket->drainable) {
      // A TLS channel writes only from its asynchronous writes.
      StartWriteUnmutexed(socket);
    } else if (!socket->writing && !socket->writes.empty()) {
      // Every batch that waited goes into one gather write.
      const ConstBufferSequence* all = &socket->writes.front().buffers;
      if (socket->writes.size() > 1) {
        socket->gather.clear();
        for (const WriteBatch& batch : socket->writes) {
          socket->gather.insert(socket->gather.end(), batch.buffers.begin(), batch.buffers.end());
        }
        all = &socket->gather;
      }
      size_t bytes = socket->channel->write_some_now(*all, ec);
      socket->gather.clear();
      if (ec == asio::error::would_block) ec.clear();
      while (!socket->writes.empty()) {
        const size_t size = asio::buffer_size(socket->writes.front().buffers);
        if (!ec && bytes < size) break;
        bytes -= ec ? 0 : size;
        done.push_back(std::move(socket->writes.front()));
        socket->writes.pop_front();
      }
      if (!socket->writes.empty()) {
        // The rest follows asynchronously, the partly written batch first.
        WriteBatch& front = socket->writes.front();
        front.buffers = internal::BuffersAfter(front.buffers, bytes);
        StartWriteUnmutexed(socket);
      }
    }
  }
  for (WriteBatch& batch : done) CompleteWrite(socket->generation, std::move(batch), ec);
  done.clear();
  socket->uncorked = std::move(done);
}

void TransportAsioImplementation::Core::HandOut(int64_t generation, FrameReader::Frame& frame) {
  std::shared_ptr<const ReceiveHandler> handler = CurrentHandler();
  if (handler == nullptr || !*handler) return;
  (*handler)(TRANSPORT_OK, kNoText, frame.header, frame.message, frame.data, generation,
             NO_RESPONSE_NUMBER, &frame.trace);
}

void TransportAsioImplementation::Core::HandOut(int64_t generation, const Outcome& outcome) {
  std::shared_ptr<const ReceiveHandler> handler = CurrentHandler();
  if (handler == nullptr || !*handler) return;
  (*handler)(outcome.error, outcome.text, BufferView(), BufferView(), BufferView(), generation,
             NO_RESPONSE_NUMBER, nullptr);
}

template <typename Report>
void TransportAsioImplementation::Core::Deliver(const std::shared_ptr<Socket>& socket,
                                                Report report, bool post) {
  // Nothing of this socket waits in its strand and this is the socket's own thread, where
  // every delivery runs: the report is next in order and goes out at once, without a pass
  // through the strand.
  if (!post && socket->queued_deliveries.load(std::memory_order_relaxed) == 0 && OnOwnThread()) {
    HandOut(socket->generation, report);
    return;
  }
  BeginOperation();
  socket->queued_deliveries.fetch_add(1, std::memory_order_relaxed);
  // Through the socket's strand, behind the reports queued there. Moved into the task (asio
  // only moves it), and out of it by the run, so that the frame's buffers and the socket are
  // released before the operation ends.
  asio::post(socket->delivery, [self = shared_from_this(), socket_reference = socket,
                                held = std::move(report)]() mutable {
    ScopedCleanup finish([&self] { self->FinishOperation(); });
    Report delivered = std::move(held);
    const std::shared_ptr<Socket> queued = std::move(socket_reference);
    const int64_t generation = queued->generation;
    queued->queued_deliveries.fetch_sub(1, std::memory_order_relaxed);
    self->HandOut(generation, delivered);
  });
}

void TransportAsioImplementation::Core::ReportReadFailure(const std::shared_ptr<Socket>& socket,
                                                          Outcome outcome) {
  // Reading ends silently once the transport is closed.
  if (closed_) return;
  // After the frames that arrived before it.
  Deliver(socket, std::move(outcome), false);
}

// ---- Sending ----

void TransportAsioImplementation::Core::SendRequest(
    std::vector<uint32_t> call_ids, std::vector<std::shared_ptr<ClientRequest>> requests,
    SendCallback callback, bool sync) {
  auto self = shared_from_this();
  BeginOperation();
  if (closed_) {
    FinishOperation();
    callback(call_ids, CONNECTION_CLOSED, "Connection closed", 0);
    return;
  }
  WriteBatch batch;
  batch.buffers = TakeBuffers();
  int64_t content_bytes = 0;
  for (const std::shared_ptr<ClientRequest>& request : requests) {
    request->Annotate(sync ? "rpc::TransportAsioImplementation::SendRequest sync"
                           : "rpc::TransportAsioImplementation::SendRequest async");
    const std::vector<BufferView>& buffers_to_send = request->send_buffers();
    KCHECK(buffers_to_send.size() > 0);
    const BufferView& first = buffers_to_send.front();
    KCHECK(first.size() >= kMarkerBytes) << "First buffer of " << first.size() << " bytes";
    RecordMarker marker;
    marker.Parse(first.data());
    content_bytes += static_cast<int64_t>(marker.content_len());
    for (const BufferView& view : buffers_to_send) {
      MemoryBandwidthMonitor::RecordRead(static_cast<uint64_t>(view.size()));
      batch.buffers.emplace_back(view.data(), static_cast<size_t>(view.size()));
    }
  }
  GetRpcClientMetrics().bytes_tx.IncrementBy(content_bytes);

  std::shared_ptr<Socket> socket = CurrentSocket();
  if (socket == nullptr) {
    FinishOperation();
    callback(call_ids, CONNECTION_CLOSED, "Connection closed", generation_.load());
    return;
  }
  batch.requests = std::move(requests);
  if (!sync || OnIoThread()) {
    batch.call_ids = std::move(call_ids);
    batch.callback = std::move(callback);
    // An I/O thread cannot wait for its own service, but it can write what the socket takes
    // at once, and report it at once, without a hand-off to another I/O thread.
    if (sync) {
      std::error_code ec;
      switch (TryWriteNow(socket, batch, &ec, nullptr)) {
        case Immediate::kDone: {
          const int64_t generation = socket->generation;
          socket.reset();
          CompleteWrite(generation, std::move(batch), ec);
          return;
        }
        case Immediate::kQueued:
          return;
        case Immediate::kNotTried:
          break;
      }
    }
    Enqueue(socket, std::move(batch));
    return;
  }
  const WriteResult result = WriteAndWait(socket, std::move(batch));
  socket.reset();
  // Finished before the callback, so that a close made inside it does not wait for it.
  FinishOperation();
  const Outcome outcome = WriteOutcome(result.ec);
  callback(call_ids, outcome.error, outcome.text, result.generation);
}

std::expected<void, std::string> TransportAsioImplementation::Core::SendEmptyRPC() {
  static const uint8_t kEmptyFrame[RecordMarker::kSize] = {};
  auto self = shared_from_this();
  BeginOperation();
  ScopedCleanup finish([this] { FinishOperation(); });
  std::shared_ptr<Socket> socket = CurrentSocket();
  if (socket == nullptr) return std::unexpected(std::string("No socket"));
  WriteBatch batch;
  batch.buffers.emplace_back(kEmptyFrame, sizeof(kEmptyFrame));
  if (OnIoThread()) {
    BeginOperation();
    batch.callback = [name = Name()](const std::vector<uint32_t>&, TransportError error,
                                     const std::string& text, int64_t) {
      if (error != TRANSPORT_OK) KLOG_WARNING << "Empty frame to " << name << " failed: " << text;
    };
    Enqueue(socket, std::move(batch));
    return {};
  }
  const WriteResult result = WriteAndWait(socket, std::move(batch));
  if (result.ec) return std::unexpected(result.ec.message());
  return {};
}

TransportAsioImplementation::Core::Immediate TransportAsioImplementation::Core::TryWriteNow(
    const std::shared_ptr<Socket>& socket, WriteBatch& batch, std::error_code* ec,
    std::shared_ptr<WriteWaiter>* waiter) {
  if (!socket->drainable) return Immediate::kNotTried;
  MutexLock lock(&socket->mutex);
  if (socket->closed || socket->writing) return Immediate::kNotTried;
  if (socket->corked.load(std::memory_order_relaxed) && OnOwnThread()) {
    // A delivery sends: the batch waits for the other sends of the deliveries.
    if (waiter != nullptr) {
      *waiter = std::make_shared<WriteWaiter>();
      batch.waiter = *waiter;
    }
    socket->writes.push_back(std::move(batch));
    return Immediate::kQueued;
  }
  // Nothing else is writing: one system call usually takes the whole batch, on this thread.
  // What the socket does not take now goes out behind it like a queued batch.
  const size_t written = socket->channel->write_some_now(batch.buffers, *ec);
  if (*ec == asio::error::would_block) ec->clear();
  if (*ec || written == asio::buffer_size(batch.buffers)) return Immediate::kDone;
  batch.buffers = internal::BuffersAfter(batch.buffers, written);
  if (waiter != nullptr) {
    *waiter = std::make_shared<WriteWaiter>();
    batch.waiter = *waiter;
  }
  socket->writes.push_back(std::move(batch));
  StartWriteUnmutexed(socket);
  return Immediate::kQueued;
}

WriteResult TransportAsioImplementation::Core::WriteAndWait(
    const std::shared_ptr<Socket>& socket, WriteBatch batch) {
  std::error_code ec;
  std::shared_ptr<WriteWaiter> waiter;
  switch (TryWriteNow(socket, batch, &ec, &waiter)) {
    case Immediate::kDone:
      // The requests' memory is released without the socket's lock.
      return WriteResult{ec, socket->generation};
    case Immediate::kQueued:
      return waiter->Wait();
    case Immediate::kNotTried:
      break;
  }
  waiter = std::make_shared<WriteWaiter>();
  batch.waiter = waiter;
  Enqueue(socket, std::move(batch));
  return waiter->Wait();
}

void TransportAsioImplementation::Core::Enqueue(const std::shared_ptr<Socket>& socket,
                                                WriteBatch batch) {
  {
    MutexLock lock(&socket->mutex);
    if (!socket->closed) {
      socket->writes.push_back(std::move(batch));
      const bool held = socket->corked.load(std::memory_order_relaxed) && OnOwnThread();
      if (!socket->writing && !held) StartWriteUnmutexed(socket);
      return;
    }
  }
  CompleteWrite(socket->generation, std::move(batch), asio::error::operation_aborted);
}

void TransportAsioImplementation::Core::StartWriteUnmutexed(const std::shared_ptr<Socket>& socket) {
  socket->writing = true;
  socket->write_self = socket;
  socket->write_owner = shared_from_this();
  auto on_write = [core = this, raw = socket.get()](const std::error_code& ec, size_t) {
    const std::shared_ptr<void> owner = std::move(raw->write_owner);
    core->HandleWrite(std::move(raw->write_self), ec);
  };
  static_assert(std::is_trivially_copyable_v<decltype(on_write)> &&
                    sizeof(on_write) <= 2 * sizeof(void*),
                "a write's completion is kept without an allocation");
  socket->channel->async_write(socket->writes.front().buffers, on_write);
}

void TransportAsioImplementation::Core::HandleWrite(std::shared_ptr<Socket> socket_reference,
                                                    const std::error_code& ec) {
  std::shared_ptr<Socket> socket = std::move(socket_reference);
  WriteBatch done;
  std::deque<WriteBatch> abandoned;
  bool closed = false;
  {
    MutexLock lock(&socket->mutex);
    done = std::move(socket->writes.front());
    socket->writes.pop_front();
    socket->writing = false;
    closed = socket->closed;
    if (closed) {
      abandoned.swap(socket->writes);
    } else if (!socket->writes.empty()) {
      StartWriteUnmutexed(socket);
    }
  }
  const int64_t generation = socket->generation;
  socket.reset();
  // Whatever a write reports after its socket was closed here is the result of that close.
  CompleteWrite(generation, std::move(done),
                ec && closed ? std::error_code(asio::error::operation_aborted) : ec);
  for (WriteBatch& batch : abandoned) {
    CompleteWrite(generation, std::move(batch), asio::error::operation_aborted);
  }
}

void TransportAsioImplementation::Core::CompleteWrite(int64_t generation, WriteBatch batch,
                                                      const std::error_code& ec) {
  // The write is over: the memory of the requests may go. The emptied vectors serve the next
  // batch formed on this thread.
  send_batch_spares::Keep(&batch.requests);
  KeepBuffers(&batch.buffers);
  if (batch.waiter != nullptr) {
    // The waiting caller reports and finishes the operation.
    batch.waiter->Set(WriteResult{ec, generation});
    return;
  }
  ScopedCleanup finish([this] { FinishOperation(); });
  if (!batch.callback) return;
  const Outcome outcome = WriteOutcome(ec);
  batch.callback(batch.call_ids, outcome.error, outcome.text, generation);
  send_batch_spares::Keep(&batch.call_ids);
  send_batch_spares::Keep(&batch.callback);
}

// ---- The transport ----

TransportAsioImplementation::TransportAsioImplementation(std::shared_ptr<AsioService> service,
                                                         const TargetDescriptor& target,
                                                         int32_t connect_timeout_s)
    : core_(std::make_shared<Core>(std::move(service), target, connect_timeout_s)) {}

TransportAsioImplementation::~TransportAsioImplementation() { core_->Close(); }

void TransportAsioImplementation::AsyncConnect(ConnectCallback on_connected,
                                               AttemptHook on_attempt) {
  core_->AsyncConnect(std::move(on_connected), std::move(on_attempt));
}

void TransportAsioImplementation::AsyncSendRequest(
    std::vector<uint32_t> call_ids, std::vector<std::shared_ptr<ClientRequest>> requests,
    SendCallback callback) {
  SendRequest(std::move(call_ids), std::move(requests), std::move(callback), false);
}

void TransportAsioImplementation::SyncSendRequest(
    std::vector<uint32_t> call_ids, std::vector<std::shared_ptr<ClientRequest>> requests,
    SendCallback callback) {
  SendRequest(std::move(call_ids), std::move(requests), std::move(callback), true);
}

void TransportAsioImplementation::SendRequest(std::vector<uint32_t> call_ids,
                                              std::vector<std::shared_ptr<ClientRequest>> requests,
                                              SendCallback callback, bool sync) {
  core_->SendRequest(std::move(call_ids), std::move(requests), std::move(callback), sync);
}

std::expected<void, std::string> TransportAsioImplementation::SendEmptyRPC() {
  return core_->SendEmptyRPC();
}

void TransportAsioImplementation::SetReceiveHandler(ReceiveHandler handler) {
  core_->SetReceiveHandler(std::move(handler));
}

void TransportAsioImplementation::AsyncReset(int64_t* new_generation,
                                             std::function<void()> callback) {
  core_->AsyncReset(new_generation, callback);
}

void TransportAsioImplementation::AsyncClose(std::function<void()> callback) {
  core_->Close();
  if (callback) callback();
}

std::string TransportAsioImplementation::GetName() { return core_->Name(); }

std::expected<std::string, std::string> TransportAsioImplementation::GetEndpointAddress() {
  return core_->GetEndpointAddress();
}

std::expected<uint16_t, std::string> TransportAsioImplementation::GetEndpointPort() {
  return core_->GetEndpointPort();
}

std::expected<std::string, std::string> TransportAsioImplementation::GetRemoteAddress() {
  return core_->WithChannel<std::string>(
      [](AbstractSocketChannel& channel) { return channel.remote_address(); });
}

std::expected<uint16_t, std::string> TransportAsioImplementation::GetRemotePort() {
  return core_->WithChannel<uint16_t>(
      [](AbstractSocketChannel& channel) { return channel.remote_port(); });
}

std::expected<std::string, std::string> TransportAsioImplementation::GetLocalAddress() {
  return core_->WithChannel<std::string>(
      [](AbstractSocketChannel& channel) { return channel.local_address(); });
}

std::expected<uint16_t, std::string> TransportAsioImplementation::GetLocalPort() {
  return core_->WithChannel<uint16_t>(
      [](AbstractSocketChannel& channel) { return channel.local_port(); });
}

std::expected<std::string, std::string> TransportAsioImplementation::GetSocketDescription() {
  return core_->WithChannel<std::string>(
      [](AbstractSocketChannel& channel) { return channel.filehandle(); });
}

std::expected<ChannelSecurityInformation, std::string>
TransportAsioImplementation::GetSecurityInfo() {
  return core_->WithChannel<ChannelSecurityInformation>(
      [](AbstractSocketChannel& channel) { return channel.security_information(); });
}

void TransportDummyImplementation::SyncSendRequest(
    std::vector<uint32_t> call_ids, std::vector<std::shared_ptr<ClientRequest>> requests,
    SendCallback callback) {
  SendRequest(std::move(call_ids), std::move(requests), std::move(callback), false);
}

}  // namespace kelvane::rpc

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
