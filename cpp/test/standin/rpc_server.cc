#include "standin/rpc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "net/buffer_view.h"
#include "net/record_marker.h"
#include "net/rpc_frame.h"
#include "net/tls_record_cipher.h"
#include "net/tls_record_writer.h"
#include "standin/buffer_pool.h"
#include "standin/rpc_frames.h"
#include "standin/stream_outbox.h"

namespace kelvane::standin {
namespace {

using Clock = std::chrono::steady_clock;

// The longest a connection thread waits without looking at its stop flag and the
// keep-alive period, which other threads change.
constexpr int kMaxPollMillis = 100;
constexpr size_t kReadSize = 256 * 1024;
constexpr size_t kLargestRead = 4 << 20;
constexpr size_t kLargestReservation = 64 << 20;
// A data part at least this large is received into a string of its own, which becomes the
// request's data: no copy out of the input buffer.
constexpr size_t kOwnDataPartBytes = 64 * 1024;
// What a connection reads of later frames before it answers those it has (see
// ReadOnWhileFramesFollow).
constexpr uint64_t kMaxReadOnBytes = 512 * 1024;
// Data parts up to this size go into the same TLS write as their frame's prefix.
constexpr size_t kTlsCoalesceLimit = 64 * 1024;
// The records of a TLS write gather in a buffer of this size before they leave.
constexpr int kTlsWriteBuffer = 256 << 10;
// Plaintext sealed by the server's own records before the records leave in one send: small
// enough that the client opens the first records while the next ones are sealed.
constexpr size_t kTlsSealedPlaintext = 64 << 10;

// Where an SSL object keeps its connection, for OpenSSL's key log callback.
int TlsConnectionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Decodes the hex text `hex` into `out`; its bytes, or 0 when it is no hex or does not fit.
size_t DecodeTlsSecret(std::string_view hex, uint8_t* out, size_t capacity) {
  if (hex.size() % 2 != 0 || hex.size() / 2 > capacity) return 0;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size() / 2; ++i) {
    const int high = nibble(hex[2 * i]);
    const int low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0) return 0;
    out[i] = static_cast<uint8_t>((high << 4) | low);
  }
  return hex.size() / 2;
}

// The CPU clocks of the live server threads, read when asked (so that no thread pays a
// system call per wait for the count), and the time of the threads that ended.
// Never destroyed: servers may stop during exit.
struct ServerCpu {
  std::mutex mutex;
  std::vector<clockid_t> live_clocks;  // guarded by mutex
  int64_t ended_ns = 0;                // guarded by mutex
};
ServerCpu& GetServerCpu() {
  static ServerCpu* const cpu = new ServerCpu();
  return *cpu;
}

// Every server's requests, for RpcServer::RequestsOfAllServers.
std::atomic<uint64_t> requests_of_all_servers{0};

int64_t ClockNs(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return 0;
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// Counts the calling server thread's CPU time in CpuTimeOfAllServers while it lives.
class ServerThreadCpuCount {
 public:
  ServerThreadCpuCount() {
    ServerCpu& cpu = GetServerCpu();
    std::lock_guard lock(cpu.mutex);
    // Without a clock of its own the thread adds its time when it ends.
    if (pthread_getcpuclockid(pthread_self(), &clock_) == 0) cpu.live_clocks.push_back(clock_);
  }
  ~ServerThreadCpuCount() {
    ServerCpu& cpu = GetServerCpu();
    std::lock_guard lock(cpu.mutex);
    cpu.ended_ns += ClockNs(CLOCK_THREAD_CPUTIME_ID);
    const auto found = std::find(cpu.live_clocks.begin(), cpu.live_clocks.end(), clock_);
    if (found != cpu.live_clocks.end()) cpu.live_clocks.erase(found);
  }
  ServerThreadCpuCount(const ServerThreadCpuCount&) = delete;
  ServerThreadCpuCount& operator=(const ServerThreadCpuCount&) = delete;

 private:
  clockid_t clock_{};
};

StreamWriter::StreamWriter(std::shared_ptr<StreamOutbox> outbox, uint32_t call_id)
    : outbox_(std::move(outbox)), call_id_(call_id) {}

bool StreamWriter::SendInterim(std::string message) {
  return Queue(ScriptedReply::Silence().WithInterimResponses({std::move(message)}), false);
}

bool StreamWriter::Finish(ScriptedReply reply) { return Queue(std::move(reply), true); }

void StreamWriter::Reopen(uint32_t call_id) {
  std::lock_guard<std::mutex> lock(outbox_->mutex);
  call_id_ = call_id;
  finished_ = false;
}

bool StreamWriter::open() const {
  std::lock_guard<std::mutex> lock(outbox_->mutex);
  return !finished_ && !outbox_->closed;
}

bool StreamWriter::Queue(ScriptedReply reply, bool finish) {
  std::lock_guard<std::mutex> lock(outbox_->mutex);
  if (finished_ || outbox_->closed) return false;
  finished_ = finish;
  outbox_->replies.emplace_back(call_id_, std::move(reply));
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(outbox_->wake_fd, &one, sizeof(one));
  return true;
}

// One accepted connection and its thread. The thread owns the socket's reads and writes;
// other threads only set the stop flag and shut the socket's read side down to wake it.
class RpcServer::Connection {
 public:
  Connection(RpcServer* server, int fd, size_t index)
      : server_(server), fd_(fd), index_(index), outbox_(std::make_shared<StreamOutbox>()) {
    outbox_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (outbox_->wake_fd < 0) ThrowErrno("eventfd");
  }

  ~Connection() {
    Kill();
    if (thread_.joinable()) thread_.join();
    CloseOutbox();
    if (ssl_ != nullptr) SSL_free(ssl_);
    OPENSSL_cleanse(server_secret_, sizeof(server_secret_));
    close(outbox_->wake_fd);
    close(fd_);
  }

  void Start() {
    // SIGPIPE stays blocked on the connection's thread: a write to a closed peer fails with
    // EPIPE instead of ending the process (OpenSSL writes with write(2)).
    sigset_t block;
    sigset_t previous;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    thread_ = std::thread([this] {
      ServerThreadCpuCount cpu;
      Run();
    });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  void Kill() {
    if (!stop_.exchange(true)) shutdown(fd_, SHUT_RD);
  }

  bool finished() const { return finished_.load(); }

  // Keeps the server's application traffic secret that OpenSSL reports while the handshake
  // of the line's connection runs.
  static void OnKeyLogLine(const SSL* ssl, const char* line) {
    auto* connection = static_cast<Connection*>(SSL_get_ex_data(ssl, TlsConnectionIndex()));
    if (connection == nullptr) return;
    // "<label> <client random> <secret>", all hex but the label.
    const std::string_view text(line);
    const size_t first = text.find(' ');
    const size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
    if (second == std::string_view::npos || text.substr(0, first) != "SERVER_TRAFFIC_SECRET_0") {
      return;
    }
    connection->server_secret_size_ = DecodeTlsSecret(
        text.substr(second + 1), connection->server_secret_, sizeof(connection->server_secret_));
  }

 private:
  struct PlannedWrite {
    std::string bytes;
    std::shared_ptr<const std::string> data;
    std::optional<uint64_t> limit;  // send only so many bytes of bytes + data
    bool close_after = false;
    bool is_frame = false;
  };
  static PlannedWrite Planned(std::string bytes, bool close_after, bool is_frame,
                              std::shared_ptr<const std::string> data = nullptr,
                              std::optional<uint64_t> limit = std::nullopt) {
    PlannedWrite write;
    write.bytes = std::move(bytes);
    write.data = std::move(data);
    write.limit = limit;
    write.close_after = close_after;
    write.is_frame = is_frame;
    return write;
  }
  using PlannedNode = std::multimap<Clock::time_point, PlannedWrite>::node_type;
  enum class ReadResult { kData, kNothing, kEnd };

  void Run() {
    // Named, so that a benchmark can tell the stand-in's share of the process's CPU time.
    pthread_setname_np(pthread_self(), kConnectionThreadName);
    std::string error;
    bool graceful = true;
    if (server_->tls_context_ != nullptr && !Handshake(&error)) {
      graceful = false;
    } else {
      graceful = Serve(&error);
    }
    if (ssl_ != nullptr && graceful && handshake_done_) {
      if (tls_writer_ != nullptr) {
        uint8_t alert[rpc::TlsRecordWriter::kCloseNotifyRecord];
        if (tls_writer_->SealCloseNotify(alert)) {
          WriteTcp(std::string_view(reinterpret_cast<const char*>(alert), sizeof(alert)), {});
        }
        // OpenSSL's record numbers are behind ours, so it sends no alert of its own; the
        // session stays as reusable as after its own shutdown.
        SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN);
      } else {
        SSL_shutdown(ssl_);  // close_notify; the answer is not awaited
        FlushTls();
      }
    }
    shutdown(fd_, SHUT_RDWR);
    ERR_clear_error();
    CloseOutbox();
    server_->Update([&](RpcServerCounters& counters, std::vector<ConnectionRecord>& records,
                        std::vector<ReceivedRequest>&) {
      counters.connections_closed++;
      records[index_].closed = true;
      records[index_].error = error;
    });
    finished_ = true;
  }

  // Later sends of the connection's StreamWriters fail.
  void CloseOutbox() {
    std::lock_guard<std::mutex> lock(outbox_->mutex);
    outbox_->closed = true;
  }

  // Plans what StreamWriters queued, as replies arriving now.
  void TakeQueuedReplies(Clock::time_point now) {
    std::optional<std::deque<std::pair<uint32_t, ScriptedReply>>> replies;
    {
      std::lock_guard<std::mutex> lock(outbox_->mutex);
      // Mostly nothing is queued: no deque is built (and freed) per turn of the loop then.
      if (outbox_->replies.empty()) return;
      replies.emplace().swap(outbox_->replies);
      // The wake-up counter rises only with a queued reply, under this mutex: without one there
      // is nothing to clear (and a read per loop would be a system call per request).
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t drained = read(outbox_->wake_fd, &count, sizeof(count));
    }
    for (const auto& [call_id, reply] : *replies) Plan(reply, call_id, now);
  }

  // Waits until the socket has one of `events` or the poll times out; false once stopped.
  bool WaitFor(short events, int timeout_ms) {
    pollfd entry{fd_, events, 0};
    const int ready = poll(&entry, 1, timeout_ms);
    if (ready < 0 && errno != EINTR) return false;
    return !stop_.load();
  }

  bool Handshake(std::string* error) {
    ssl_ = SSL_new(server_->tls_context_->get());
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
      *error = "cannot set up TLS";
      return false;
    }
    const bool authenticate_only = server_->options_.tls_authenticate_only;
    if (!authenticate_only) {
      SSL_set_ex_data(ssl_, TlsConnectionIndex(), this);
      SSL_set_msg_callback(ssl_, &Connection::OnTlsMessage);
      SSL_set_msg_callback_arg(ssl_, this);
    }
    const bool records_after =
        authenticate_only && server_->options_.tls_records_after_authentication;
    // TLS 1.3 tickets follow the handshake, ahead of the plain frames.
    if (authenticate_only) SSL_set_num_tickets(ssl_, records_after ? 2 : 0);
    for (;;) {
      ERR_clear_error();
      const int result = SSL_accept(ssl_);
      if (result == 1) {
        handshake_done_ = true;
        if (records_after && SSL_version(ssl_) == TLS1_3_VERSION &&
            SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED) == 1) {
          // The key update goes out with the next handshake step.
          for (int sent = SSL_do_handshake(ssl_); sent != 1; sent = SSL_do_handshake(ssl_)) {
            if (SSL_get_error(ssl_, sent) != SSL_ERROR_WANT_WRITE ||
                !WaitFor(POLLOUT, kMaxPollMillis)) {
              break;
            }
          }
        }
        if (authenticate_only) {
          // Plain frames from here on. OpenSSL read no further than the handshake's last
          // record, so the client's first frame is still in the socket.
          SSL_free(ssl_);
          ssl_ = nullptr;
        } else if (!TakeOverWrites()) {
          BufferTlsWrites();
        }
        return true;
      }
      const int code = SSL_get_error(ssl_, result);
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        if (!WaitFor(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, kMaxPollMillis)) {
          *error = "stopped during the TLS handshake";
          return false;
        }
        continue;
      }
      char reason[256] = "connection closed";
      if (const unsigned long queued = ERR_get_error(); queued != 0) {
        ERR_error_string_n(queued, reason, sizeof(reason));
      }
      *error = std::string("TLS handshake failed: ") + reason;
      return false;
    }
  }

  // The connection's loop; returns whether it ends in good order (no write failed).
  bool Serve(std::string* error) {
    for (;;) {
      const Clock::time_point now = Clock::now();
      TakeQueuedReplies(now);
      if (!RunDueWrites(now)) return !write_failed_;
      if (WaitsOnlyForInput()) {
        // Nothing but the client's next bytes can need this thread: wait in the receive
        // itself, as a plain server does, with no poll before it.
        const ReadResult result = ReadSome(/*wait=*/true);
        if (stop_.load() || result == ReadResult::kEnd) return true;
        if (result == ReadResult::kData &&
            (!ProcessInput(error) || !ReadOnWhileFramesFollow(error))) {
          return true;
        }
        continue;
      }
      bool readable = ssl_ != nullptr && SSL_pending(ssl_) > 0;
      if (!readable) {
        pollfd entries[2] = {{fd_, POLLIN, 0}, {outbox_->wake_fd, POLLIN, 0}};
        const int ready = poll(entries, 2, PollTimeout(now));
        if (ready < 0 && errno != EINTR) return true;
        readable = ready > 0 && entries[0].revents != 0;
      }
      if (stop_.load()) return true;
      if (!readable) continue;
      for (;;) {
        const ReadResult result = ReadSome();
        if (result == ReadResult::kEnd) return true;
        if (result == ReadResult::kNothing) break;
        if (!ProcessInput(error)) return true;
        if (ssl_ == nullptr) {
          // TCP: poll again, after what already arrived of the frames that follow.
          if (!ReadOnWhileFramesFollow(error)) return true;
          break;
        }
      }
    }
  }

  // A large frame comes in a read of its own. While the input holds the start of a frame
  // that followed a large one, what the socket already has of it is taken (no wait) before
  // the answers leave, so that the answers of large frames that came together go in one
  // write; an answer waits for at most kMaxReadOnBytes of later frames. Small frames are
  // answered after their read as before. False when the connection must close; an end of the
  // stream is left to the next read, after the answers.
  bool ReadOnWhileFramesFollow(std::string* error) {
    if (ssl_ != nullptr) return true;
    const uint64_t start = stream_received_;
    while ((data_part_length_ > 0 || (after_large_part_ && input_offset_ < input_.size())) &&
           planned_.size() < kMaxGatheredWrites && stream_received_ - start < kMaxReadOnBytes) {
      if (ReadSome() != ReadResult::kData) return true;
      if (!ProcessInput(error)) return false;
    }
    return true;
  }

  // A plain socket (blocking, with a receive timeout of kMaxPollMillis, so that the stop flag
  // and the keep-alive period are looked at as often as by the poll), no write planned, no
  // keep-alive due and no StreamWriter of this connection alive that could queue a reply.
  bool WaitsOnlyForInput() const {
    return server_->tls_context_ == nullptr && planned_.empty() && !NextKeepAlive() &&
           outbox_.use_count() == (spare_stream_ != nullptr ? 2 : 1) && !stop_.load();
  }

  int PollTimeout(Clock::time_point now) const {
    Clock::time_point next = now + std::chrono::milliseconds(kMaxPollMillis);
    if (!planned_.empty()) next = std::min(next, planned_.begin()->first);
    if (const auto due = NextKeepAlive()) next = std::min(next, *due);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::max<int64_t>(wait, 0));
  }

  std::optional<Clock::time_point> NextKeepAlive() const {
    if (!keep_alive_requested_) return std::nullopt;
    const int64_t period = server_->keep_alive_period_ms_.load();
    if (period <= 0) return std::nullopt;
    return last_keep_alive_ + std::chrono::milliseconds(period);
  }

  // `wait`: the plain socket's receive waits for bytes (up to its timeout).
  ReadResult ReadSome(bool wait = false) {
    // Straight into the input's tail, no staging copy; a frame known to be larger is read in
    // pieces as large as what it still lacks. A data part of its own takes what it lacks: on a
    // plain socket the same receive first puts what its frame's head still lacks into the
    // input and, behind the part's last byte, the next frame's record marker.
    ssize_t result = 0;
    int error = 0;
    // `data_part`: where the part's bytes go, behind `head` more bytes of its frame's head;
    // `gather`: the next marker follows it into the input.
    const auto receive_into_input = [&](iovec* data_part, size_t head, bool gather) {
      const size_t held = input_.size();
      const size_t follow = gather ? rpc::RecordMarker::kSize : 0;
      // Behind a large data part, a frame starts with its marker alone: when it is large
      // too, none of its data part's bytes then needs a copy out of the input.
      const size_t want = data_part != nullptr ? head + follow
                          : after_large_part_ && input_offset_ == input_.size()
                              ? rpc::RecordMarker::kSize
                              : std::clamp(missing_frame_bytes_, kReadSize, kLargestRead);
      input_.resize_and_overwrite(held + want, [&](char* bytes, size_t) {
        size_t for_input = 0;
        if (ssl_ != nullptr) {
          ERR_clear_error();
          // The head's rest first, on its own; the part then without anything behind it.
          const bool into_part = data_part != nullptr && head == 0;
          char* into = into_part ? static_cast<char*>(data_part->iov_base) : bytes + held;
          const size_t size = into_part ? data_part->iov_len : data_part != nullptr ? head : want;
          result = SSL_read(ssl_, into, static_cast<int>(std::min<size_t>(size, INT_MAX)));
          if (!into_part) for_input = static_cast<size_t>(std::max<ssize_t>(result, 0));
        } else {
          iovec parts[3];
          size_t count = 0;
          if (data_part == nullptr) {
            parts[count++] = {bytes + held, want};
          } else {
            if (head > 0) parts[count++] = {bytes + held, head};
            parts[count++] = *data_part;
            if (follow > 0) parts[count++] = {bytes + held + head, follow};
          }
          msghdr message{};
          message.msg_iov = parts;
          message.msg_iovlen = count;
          result = recvmsg(fd_, &message, wait ? 0 : MSG_DONTWAIT);
          error = errno;
          const size_t got = static_cast<size_t>(std::max<ssize_t>(result, 0));
          if (data_part == nullptr) {
            for_input = got;
          } else {
            for_input = std::min(got, head);
            if (got > head + data_part->iov_len) for_input += got - head - data_part->iov_len;
          }
        }
        return held + for_input;
      });
    };
    if (data_part_length_ > 0) {
      const size_t held = data_part_.size();
      const size_t take = std::min(data_part_length_ - held, kLargestRead);
      const size_t head = missing_head_bytes_;
      data_part_.resize_and_overwrite(held + take, [&](char* bytes, size_t) {
        iovec rest{bytes + held, take};
        // Only the part's last bytes may be followed by the next frame's.
        receive_into_input(&rest, head, /*gather=*/take == data_part_length_ - held);
        if (ssl_ != nullptr && head > 0) return held;
        const size_t got = static_cast<size_t>(std::max<ssize_t>(result, 0));
        return held + std::min(take, got > head ? got - head : 0);
      });
    } else {
      receive_into_input(nullptr, 0, /*gather=*/false);
    }
    if (result <= 0) {
      if (ssl_ != nullptr) {
        const int code = SSL_get_error(ssl_, static_cast<int>(result));
        return code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE ? ReadResult::kNothing
                                                                             : ReadResult::kEnd;
      }
      if (result < 0 && (error == EAGAIN || error == EINTR)) return ReadResult::kNothing;
      return ReadResult::kEnd;
    }
    const auto received = static_cast<size_t>(result);
    read_ends_.push_back({reads_, stream_received_ + received});
    stream_received_ += received;
    reads_++;
    const bool record = server_->options_.record;
    server_->Update([&](RpcServerCounters& counters, std::vector<ConnectionRecord>& records,
                        std::vector<ReceivedRequest>&) {
      counters.bytes_received += received;
      if (record) records[index_].read_sizes.push_back(received);
    });
    return ReadResult::kData;
  }

  void CountCopiedDataBytes(size_t bytes) {
    if (bytes == 0) return;
    server_->Update([bytes](RpcServerCounters& counters, std::vector<ConnectionRecord>&,
                            std::vector<ReceivedRequest>&) {
      counters.data_part_bytes_copied += bytes;
    });
  }

  // The index of the read that brought the byte at stream offset `offset`.
  size_t ReadOf(uint64_t offset) const {
    for (const auto& [read, end] : read_ends_) {
      if (offset < end) return read;
    }
    return reads_ - 1;
  }

  // Parses and answers every complete frame of the input; false when the connection must
  // close (`error` says why).
  bool ProcessInput(std::string* error) {
    missing_head_bytes_ = 0;
    for (;;) {
      // While a data part of its own is received, the input holds its frame's head (and, once
      // the part is whole, what followed it).
      const bool own_data_part = data_part_length_ > 0;
      const size_t available =
          input_.size() - input_offset_ + (own_data_part ? data_part_.size() : 0);
      if (available < rpc::RecordMarker::kSize) break;
      const char* frame = input_.data() + input_offset_;
      const auto marker = rpc::RecordMarker::ParseReceived(reinterpret_cast<const uint8_t*>(frame),
                                                           server_->options_.max_frame_bytes);
      if (!marker) {
        *error = "invalid record marker: " + marker.error().message;
        return false;
      }
      const uint64_t frame_size = rpc::RecordMarker::kSize + marker->content_len();
      if (marker->content_len() == 0) {
        OnEmptyFrame();
        Consume(frame_size);
        continue;
      }
      const size_t head = frame_size - marker->data_len();
      const size_t head_held = input_.size() - input_offset_;
      if (available < frame_size) {
        missing_frame_bytes_ = frame_size - available;
        if (own_data_part) {
          if (head_held < head) missing_head_bytes_ = head - head_held;
          break;
        }
        if (marker->data_len() >= kOwnDataPartBytes) {
          // The data part's bytes already here move to its own string; the rest goes there
          // straight from the socket, behind what the head still lacks.
          const size_t room = std::min<uint64_t>(marker->data_len(), kLargestReservation);
          data_part_ = BufferPool::Shared().Take(room);
          if (available >= head) {
            data_part_.assign(frame + head, available - head);
            CountCopiedDataBytes(available - head);
            input_.resize(input_offset_ + head);
          } else {
            missing_head_bytes_ = head - available;
          }
          data_part_length_ = marker->data_len();
          break;
        }
        // Room for the whole frame at once (up to a bound: the announcement is the client's).
        const size_t room = input_offset_ + std::min<uint64_t>(frame_size, kLargestReservation);
        if (input_.capacity() < room) input_.reserve(room);
        break;
      }
      missing_frame_bytes_ = 0;
      const uint64_t frame_start = stream_consumed_;
      const char* header_area = frame + rpc::RecordMarker::kSize;
      const char* message_area = header_area + marker->header_len();
      const char* data = own_data_part ? data_part_.data() : message_area + marker->message_len();
      ReceivedRequest request;
      // Parsed into the last request's header, whose sub-messages are then reused.
      request.header.Swap(&spare_header_);
      std::string check_error;
      if (rpc::CheckResponseChecksums(InputView(header_area, marker->header_len()),
                                      InputView(message_area, marker->message_len()), "client",
                                      &request.header, &check_error) != 0) {
        *error = check_error;
        return false;
      }
      if (request.header.message_type() != pbrpc::RPC_REQUEST ||
          !request.header.has_request_header()) {
        *error = "not a request: " + request.header.ShortDebugString();
        return false;
      }
      request.connection = index_;
      request.first_read = ReadOf(frame_start);
      request.last_read = ReadOf(frame_start + frame_size - 1);
      request.call_id = request.header.call_id();
      request.interface_id = request.header.request_header().interface_id();
      request.proc_id = request.header.request_header().proc_id();
      if (marker->message_len() > rpc::kChecksumRecordSize) {
        request.message.assign(message_area + rpc::kChecksumRecordSize,
                               marker->message_len() - rpc::kChecksumRecordSize);
      }
      after_large_part_ = marker->data_len() >= kOwnDataPartBytes;
      if (own_data_part) {
        request.data = std::move(data_part_);
        data_part_ = std::string();
        data_part_length_ = 0;
      } else {
        if (marker->data_len() >= kOwnDataPartBytes) {
          request.data = BufferPool::Shared().Take(marker->data_len());
        }
        request.data.assign(data, marker->data_len());
        CountCopiedDataBytes(marker->data_len());
      }
      request.stream = NewStream(request.call_id);
      // The input held the frame without a data part of its own.
      input_offset_ += frame_size - (own_data_part ? marker->data_len() : 0);
      stream_consumed_ += frame_size;
      if (!Dispatch(std::move(request), error)) return false;
    }
    if (input_offset_ == input_.size()) {
      input_.clear();
      input_offset_ = 0;
    } else if (input_offset_ > input_.size() / 2) {
      input_.erase(0, input_offset_);
      input_offset_ = 0;
    }
    while (read_ends_.size() > 1 && read_ends_.front().second <= stream_consumed_) {
      read_ends_.pop_front();
    }
    return true;
  }

  // A view of `size` input bytes at `bytes`. One wrapper spans the input's whole block and is
  // made again only when the block moves, so that a request costs no wrapper of its own.
  // CheckResponseChecksums only reads through the view.
  BufferView InputView(const char* bytes, size_t size) {
    if (size == 0) return BufferView();
    if (input_block_.data() != reinterpret_cast<const uint8_t*>(input_.data()) ||
        static_cast<size_t>(input_block_.size()) != input_.capacity()) {
      input_block_ = BufferView::ForceWrap(input_.data(), static_cast<int64_t>(input_.capacity()));
    }
    return input_block_.buffer()->CreateView(bytes - input_.data(), static_cast<int64_t>(size));
  }

  void Consume(uint64_t bytes) {
    input_offset_ += bytes;
    stream_consumed_ += bytes;
  }

  void OnEmptyFrame() {
    const bool first = stream_consumed_ == 0;
    if (first) {
      keep_alive_requested_ = true;
      last_keep_alive_ = Clock::now();
    }
    server_->Update([&](RpcServerCounters& counters, std::vector<ConnectionRecord>& records,
                        std::vector<ReceivedRequest>&) {
      counters.empty_frames++;
      records[index_].empty_frames++;
      if (first) records[index_].keep_alive_requested = true;
    });
  }

  bool Dispatch(ReceivedRequest request, std::string* error) {
    const Clock::time_point arrival = Clock::now();
    request.arrival = arrival;
    const bool record = server_->options_.record;
    CountRequestOfAllServers();
    // The handler is looked up under the same lock as the count (one lock per request).
    std::shared_ptr<const Handler> handler;
    server_->Update([&](RpcServerCounters& counters, std::vector<ConnectionRecord>& records,
                        std::vector<ReceivedRequest>& requests) {
      counters.requests++;
      if (record) {
        records[index_].call_ids.push_back(request.call_id);
        requests.push_back(request);
      }
      handler = server_->FindHandlerUnmutexed(request.interface_id, request.proc_id);
    });
    // Built in place: a reply moved into an optional costs a move and a second destruction.
    const auto answer = [&]() -> ScriptedReply {
      if (handler == nullptr) return server_->NoHandlerReply(request.interface_id, request.proc_id);
      try {
        return (*handler)(request);
      } catch (const std::exception& e) {
        return ScriptedReply::Error(pbrpc::INTERNAL_SERVER_ERROR, e.what());
      }
    };
    const ScriptedReply reply = answer();
    try {
      Plan(reply, request.call_id, arrival);
    } catch (const std::exception& e) {
      *error = std::string("cannot build the reply: ") + e.what();
      return false;
    }
    spare_header_.Swap(&request.header);
    // A data part the handler left here receives a later one.
    if (request.data.capacity() >= kOwnDataPartBytes) {
      server_->KeepDataBuffer(std::move(request.data));
    }
    // A handle the handler did not keep serves the next request.
    if (request.stream.use_count() == 1) spare_stream_ = std::move(request.stream);
    return true;
  }

  // The handle of a new call: the last call's when nobody kept it.
  std::shared_ptr<StreamWriter> NewStream(uint32_t call_id) {
    if (spare_stream_ == nullptr) return std::make_shared<StreamWriter>(outbox_, call_id);
    spare_stream_->Reopen(call_id);
    return std::move(spare_stream_);
  }

  // Plans `write` behind the writes due at or before `when`, in the node of a write sent
  // earlier when one is kept, so that request-reply turns allocate no node, also at depth.
  void PlanAt(Clock::time_point when, PlannedWrite write) {
    if (spare_planned_.empty()) {
      planned_.emplace(when, std::move(write));
      return;
    }
    PlannedNode node = std::move(spare_planned_.back());
    spare_planned_.pop_back();
    node.key() = when;
    node.mapped() = std::move(write);
    planned_.insert(std::move(node));
  }

  // A sent write's node and small bytes serve later replies, up to a bounded number of each;
  // its data goes at once.
  void KeepSent(PlannedNode node) {
    PlannedWrite& write = node.mapped();
    if (write.bytes.capacity() <= kSpareBytesCapacity && spare_bytes_.size() < kMaxSpares) {
      write.bytes.clear();
      spare_bytes_.push_back(std::move(write.bytes));
    }
    write = PlannedWrite();
    if (spare_planned_.size() < kMaxSpares) spare_planned_.push_back(std::move(node));
  }

  std::string TakeSpareBytes() {
    if (spare_bytes_.empty()) return {};
    std::string bytes = std::move(spare_bytes_.back());
    spare_bytes_.pop_back();
    return bytes;
  }

  // Plans the reply's interim responses from `when` on; returns when the next frame is due.
  Clock::time_point PlanInterimResponses(const ScriptedReply& reply, uint32_t call_id,
                                         Clock::time_point when) {
    for (const std::string& message : reply.interim_messages()) {
      PlanAt(when, Planned(BuildFrame(SuccessHeader(call_id, true), message), false, true));
      when += reply.interim_interval();
    }
    return when;
  }

  void Plan(const ScriptedReply& reply, uint32_t request_call_id, Clock::time_point arrival) {
    Clock::time_point when = arrival + reply.delay();
    const uint32_t call_id = reply.call_id().value_or(request_call_id);
    switch (reply.kind()) {
      case ScriptedReply::Kind::kSilence:
        PlanInterimResponses(reply, call_id, when);
        return;
      case ScriptedReply::Kind::kClose:
        PlanAt(when, Planned({}, true, false));
        return;
      case ScriptedReply::Kind::kRawBytes:
        PlanAt(when, Planned(reply.raw_bytes(), reply.close_after(), false));
        return;
      case ScriptedReply::Kind::kAnswer:
      case ScriptedReply::Kind::kError:
        break;
    }
    when = PlanInterimResponses(reply, call_id, when);
    const bool answer = reply.kind() == ScriptedReply::Kind::kAnswer;
    const ScriptedReply::Corruption corruption = reply.corruption();
    const std::shared_ptr<const std::string>& data = reply.data();
    // Built in the bytes of a frame sent earlier.
    std::string prefix = TakeSpareBytes();
    BuildFramePrefix(answer ? SuccessHeader(call_id) : ErrorHeader(call_id, reply.error()),
                     reply.message(), answer && data != nullptr ? data->size() : 0,
                     answer || corruption == ScriptedReply::Corruption::kMessageChecksum,
                     &prefix);
    rpc::RecordMarker marker;
    marker.Parse(reinterpret_cast<const uint8_t*>(prefix.data()));
    constexpr size_t kChecksumByte = 2;  // behind the record's two tag bytes
    switch (corruption) {
      case ScriptedReply::Corruption::kNone:
        break;
      case ScriptedReply::Corruption::kHeaderChecksum:
        prefix[rpc::RecordMarker::kSize + kChecksumByte] ^= 0x01;
        break;
      case ScriptedReply::Corruption::kMessageChecksum:
        prefix[rpc::RecordMarker::kSize + marker.header_len() + kChecksumByte] ^= 0x01;
        break;
      case ScriptedReply::Corruption::kGarbledHeader:
        std::fill(prefix.begin() + rpc::RecordMarker::kSize + rpc::kChecksumRecordSize,
                  prefix.begin() + rpc::RecordMarker::kSize + marker.header_len(), '\xff');
        break;
    }
    PlanAt(when, Planned(std::move(prefix), reply.cut_after().has_value(), true,
                         answer ? data : nullptr, reply.cut_after()));
  }

  // Sends what is due; false when the connection is to close (a write failed, or a reply
  // closes it).
  bool RunDueWrites(Clock::time_point now) {
    if (const auto due = NextKeepAlive(); due && *due <= now) {
      last_keep_alive_ = now;
      const std::string empty = EmptyFrame();
      if (!Write(empty, {}, std::nullopt)) return false;
      server_->Update([](RpcServerCounters& counters, std::vector<ConnectionRecord>&,
                         std::vector<ReceivedRequest>&) { counters.keep_alives_sent++; });
    }
    while (!planned_.empty() && planned_.begin()->first <= now) {
      uint64_t frames = 0;
      bool close_after = false;
      if (ssl_ == nullptr && !planned_.begin()->second.limit && SecondIsDue(now)) {
        // On a plain socket the replies due together leave in one gather write, as far as
        // the next one cut short or the one after which the connection closes.
        sending_.clear();
        gather_.clear();
        while (!planned_.empty() && planned_.begin()->first <= now &&
               !planned_.begin()->second.limit && sending_.size() < kMaxGatheredWrites &&
               !close_after) {
          PlannedNode node = planned_.extract(planned_.begin());
          const PlannedWrite& write = node.mapped();
          if (!write.bytes.empty()) {
            gather_.push_back({const_cast<char*>(write.bytes.data()), write.bytes.size()});
          }
          if (write.data != nullptr && !write.data->empty()) {
            gather_.push_back({const_cast<char*>(write.data->data()), write.data->size()});
          }
          frames += write.is_frame ? 1 : 0;
          close_after = write.close_after;
          sending_.push_back(std::move(node));
        }
        const bool ok = WriteTcpParts(gather_.data(), gather_.size());
        for (PlannedNode& node : sending_) KeepSent(std::move(node));
        sending_.clear();
        if (!ok) {
          write_failed_ = true;
          return false;
        }
      } else {
        PlannedNode node = planned_.extract(planned_.begin());
        const PlannedWrite& write = node.mapped();
        const std::string_view data =
            write.data != nullptr ? std::string_view(*write.data) : std::string_view();
        if (!Write(write.bytes, data, write.limit)) return false;
        frames = write.is_frame ? 1 : 0;
        close_after = write.close_after;
        KeepSent(std::move(node));
      }
      if (frames > 0) {
        server_->Update([frames](RpcServerCounters& counters, std::vector<ConnectionRecord>&,
                                 std::vector<ReceivedRequest>&) {
          counters.frames_sent += frames;
          counters.frame_writes++;
        });
      }
      if (close_after) return false;
    }
    return true;
  }

  // Whether a second planned write is due besides the first (a lone reply is sent as it is).
  bool SecondIsDue(Clock::time_point now) const {
    const auto second = std::next(planned_.begin());
    return second != planned_.end() && second->first <= now;
  }

  // Writes `first` then `second`, at most `limit` bytes of both together, in one write call
  // where the socket takes it. False (and write_failed_) when the socket fails or the
  // connection is stopped.
  bool Write(std::string_view first, std::string_view second, std::optional<uint64_t> limit) {
    if (limit) {
      if (first.size() >= *limit) {
        first = first.substr(0, *limit);
        second = {};
      } else {
        second = second.substr(0, *limit - first.size());
      }
    }
    const bool ok = ssl_ != nullptr ? WriteTls(first, second) : WriteTcp(first, second);
    if (!ok) write_failed_ = true;
    return ok;
  }

  bool WriteTcp(std::string_view first, std::string_view second) {
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
    return WriteTcpParts(parts, 2);
  }

  // Writes the parts in order, as many per system call as the socket takes; consumes them.
  bool WriteTcpParts(iovec* parts, size_t count) {
    size_t index = 0;
    while (index < count) {
      if (parts[index].iov_len == 0) {
        index++;
        continue;
      }
      msghdr message{};
      message.msg_iov = &parts[index];
      message.msg_iovlen = std::min<size_t>(count - index, IOV_MAX);
      const ssize_t sent = sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN && WaitFor(POLLOUT, kMaxPollMillis)) continue;
        return false;
      }
      size_t left = static_cast<size_t>(sent);
      while (left > 0) {
        const size_t step = std::min(left, parts[index].iov_len);
        parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + step;
        parts[index].iov_len -= step;
        left -= step;
        if (parts[index].iov_len == 0) index++;
      }
    }
    return true;
  }

  // Counts the records OpenSSL seals with the server's application traffic key (its session
  // tickets), and passes the client's request for a key update of this side to our records.
  static void OnTlsMessage(int write_p, int /*version*/, int content_type, const void* buf,
                           size_t len, SSL* /*ssl*/, void* arg) {
    auto* connection = static_cast<Connection*>(arg);
    if (write_p == 1 && content_type == SSL3_RT_HEADER && connection->server_secret_size_ > 0) {
      ++connection->records_under_secret_;
    }
    const auto* bytes = static_cast<const uint8_t*>(buf);
    if (write_p == 0 && content_type == SSL3_RT_HANDSHAKE && len >= 5 &&
        bytes[0] == SSL3_MT_KEY_UPDATE && bytes[4] == SSL_KEY_UPDATE_REQUESTED &&
        connection->tls_writer_ != nullptr) {
      connection->tls_writer_->RequestKeyUpdate();
    }
  }

  // TLS 1.3 with an AEAD suite: the server seals its records itself, straight from the
  // frames' bytes into records that leave in large sends, going on from the records OpenSSL
  // sent with the key; OpenSSL keeps the reads. False for any other session, which writes
  // through OpenSSL's records. The secret is wiped either way.
  bool TakeOverWrites() {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
    const std::optional<rpc::TlsRecordCipher::Suite> suite =
        cipher != nullptr ? rpc::TlsRecordCipher::SuiteOf(SSL_CIPHER_get_protocol_id(cipher))
                          : std::nullopt;
    if (SSL_version(ssl_) == TLS1_3_VERSION && suite.has_value() &&
        server_secret_size_ == rpc::TlsRecordCipher::SecretSize(*suite) &&
        BIO_wpending(SSL_get_wbio(ssl_)) == 0) {
      std::unique_ptr<rpc::TlsRecordCipher> seal = rpc::TlsRecordCipher::Make(
          *suite, std::span<const uint8_t>(server_secret_, server_secret_size_), true,
          records_under_secret_);
      if (seal != nullptr) {
        tls_writer_ = std::make_unique<rpc::TlsRecordWriter>(std::move(seal));
        // What OpenSSL would still send with its own record numbers (the key update it
        // answers a client's request with, which our records make instead; an alert about a
        // bad record) cannot be read by the client, so it goes nowhere.
        SSL_set0_wbio(ssl_, BIO_new(BIO_s_null()));
        constexpr size_t kRecords = kTlsSealedPlaintext / rpc::TlsRecordWriter::kMaxRecordPlaintext;
        sealed_.resize(std::max(kTlsSealedPlaintext +
                                    kRecords * rpc::TlsRecordWriter::kRecordOverhead +
                                    rpc::TlsRecordWriter::kKeyUpdateRecord,
                                rpc::TlsRecordWriter::kMinOutput));
      }
    }
    ERR_clear_error();
    OPENSSL_cleanse(server_secret_, sizeof(server_secret_));
    server_secret_size_ = 0;
    return tls_writer_ != nullptr;
  }

  bool WriteOwnRecords(std::string_view first, std::string_view second) {
    const asio::const_buffer parts[] = {asio::buffer(first.data(), first.size()),
                                        asio::buffer(second.data(), second.size())};
    rpc::TlsBufferCursor cursor;
    while (rpc::BytesAfter(parts, cursor) > 0) {
      std::error_code ec;
      const rpc::TlsRecordWriter::Sealed sealed = tls_writer_->Seal(parts, &cursor, sealed_, ec);
      if (ec || sealed.output == 0) return false;
      if (!WriteTcp(std::string_view(reinterpret_cast<const char*>(sealed_.data()), sealed.output),
                    {})) {
        return false;
      }
    }
    return true;
  }

  // The records of one write leave together, in few system calls rather than one each: a
  // buffering BIO sits in front of the socket and every write ends with its flush.
  void BufferTlsWrites() {
    BIO* buffered = BIO_new(BIO_f_buffer());
    if (buffered == nullptr || BIO_set_write_buffer_size(buffered, kTlsWriteBuffer) != 1) {
      BIO_free(buffered);
      return;
    }
    BIO* socket = SSL_get_wbio(ssl_);
    BIO_up_ref(socket);
    SSL_set0_wbio(ssl_, BIO_push(buffered, socket));
  }

  bool FlushTls() {
    for (;;) {
      BIO* out = SSL_get_wbio(ssl_);
      if (BIO_flush(out) > 0) return true;
      if (!BIO_should_retry(out) || !WaitFor(POLLOUT, kMaxPollMillis)) return false;
    }
  }

  bool WriteTls(std::string_view first, std::string_view second) {
    if (tls_writer_ != nullptr) return WriteOwnRecords(first, second);
    if (!second.empty() && second.size() <= kTlsCoalesceLimit) {
      std::string joined;
      joined.reserve(first.size() + second.size());
      joined.append(first).append(second);
      return WriteTlsBytes(joined) && FlushTls();
    }
    return WriteTlsBytes(first) && WriteTlsBytes(second) && FlushTls();
  }

  bool WriteTlsBytes(std::string_view bytes) {
    while (!bytes.empty()) {
      ERR_clear_error();
      const int step = static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX));
      const int written = SSL_write(ssl_, bytes.data(), step);
      if (written > 0) {
        bytes.remove_prefix(static_cast<size_t>(written));
        continue;
      }
      const int code = SSL_get_error(ssl_, written);
      if ((code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) &&
          WaitFor(code == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, kMaxPollMillis)) {
        continue;
      }
      return false;
    }
    return true;
  }

  RpcServer* const server_;
  const int fd_;
  const size_t index_;
  const std::shared_ptr<StreamOutbox> outbox_;
  SSL* ssl_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};

  // Touched by the connection's thread only.
  // The server's application traffic secret while the handshake runs, and the records
  // OpenSSL sealed with it; then the server's own records and the buffer they are sealed in.
  uint8_t server_secret_[rpc::TlsRecordCipher::kMaxSecretSize] = {};
  size_t server_secret_size_ = 0;
  uint64_t records_under_secret_ = 0;
  std::unique_ptr<rpc::TlsRecordWriter> tls_writer_;
  std::vector<uint8_t> sealed_;
  bool handshake_done_ = false;
  bool write_failed_ = false;
  std::string input_;
  // The header of the last request dispatched, kept for its sub-messages (see ProcessInput).
  pbrpc::RPCHeader spare_header_;
  // The last call's StreamWriter when only this thread held it (see NewStream); it holds a
  // reference to outbox_.
  std::shared_ptr<StreamWriter> spare_stream_;
  // The data part of the frame at input_offset_ while it is received on its own, and its
  // announced length (0: none; the frame's bytes are all in input_).
  std::string data_part_;
  size_t data_part_length_ = 0;
  BufferView input_block_;  // wraps input_'s block; see InputView
  size_t missing_frame_bytes_ = 0;  // of the frame at input_offset_, when known
  // What the head of that frame still lacks when its data part is to be received on its own.
  size_t missing_head_bytes_ = 0;
  bool after_large_part_ = false;  // the last frame's data part was one of kOwnDataPartBytes
  size_t input_offset_ = 0;
  uint64_t stream_received_ = 0;
  uint64_t stream_consumed_ = 0;
  size_t reads_ = 0;
  std::deque<std::pair<size_t, uint64_t>> read_ends_;  // (read index, stream end offset)
  bool keep_alive_requested_ = false;
  Clock::time_point last_keep_alive_;
  std::multimap<Clock::time_point, PlannedWrite> planned_;
  // Nodes of writes sent and the bytes of small frames sent, kept for the next replies (as
  // many as a full window of calls in flight needs).
  static constexpr size_t kMaxSpares = 64;
  static constexpr size_t kSpareBytesCapacity = 4096;
  std::vector<PlannedNode> spare_planned_;
  std::vector<std::string> spare_bytes_;
  // One gather write's writes and parts, kept for their capacity.
  static constexpr size_t kMaxGatheredWrites = 64;
  std::vector<PlannedNode> sending_;
  std::vector<iovec> gather_;
};

RpcServer::RpcServer(RpcServerOptions options)
    : options_(std::move(options)), keep_alive_period_ms_(options_.keep_alive_period.count()) {
  if (options_.tls) {
    tls_context_ = std::make_unique<ServerTlsContext>(*options_.tls);
    SSL_CTX_set_keylog_callback(tls_context_->get(), &Connection::OnKeyLogLine);
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) ThrowErrno("eventfd");
  try {
    listen_fd_ = Listen(options_.address, options_.port, &port_);
  } catch (...) {
    close(wake_fd_);
    throw;
  }
  port_holder_fd_ = HoldPort(options_.address, port_);
  if (options_.rdma) {
    try {
      rdma_ = RdmaFace::CreateIfAvailable(this, options_.rdma_completion_threads);
    } catch (...) {
      close(listen_fd_);
      if (port_holder_fd_ >= 0) close(port_holder_fd_);
      close(wake_fd_);
      throw;
    }
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

RpcServer::~RpcServer() { Stop(); }

int RpcServer::Listen(const std::string& ip, uint16_t port, uint16_t* bound_port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "not an IPv4 address to listen on: " + ip);
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) ThrowErrno("socket");
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // Shared with the server's port holder only.
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  socklen_t length = sizeof(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, 128) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    ThrowErrno("cannot listen on " + ip + ":" + std::to_string(port));
  }
  *bound_port = ntohs(address.sin_port);
  return fd;
}

int RpcServer::HoldPort(const std::string& ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void RpcServer::WakeAcceptor() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof(one));
}

void RpcServer::AcceptLoop() {
  pthread_setname_np(pthread_self(), "standin-accept");
  ServerThreadCpuCount cpu;
  for (;;) {
    pollfd entries[2] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    const int ready = poll(entries, listen_fd_ >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (entries[0].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t drained = read(wake_fd_, &count, sizeof(count));
    }
    AcceptPolicy policy;
    {
      std::unique_lock lock(mutex_);
      if (stopping_) break;
      policy = policy_;
      if (policy_applied_ != policy_generation_) {
        listen_error_.clear();
        if (policy == AcceptPolicy::kRefuse && listen_fd_ >= 0) {
          close(listen_fd_);
          listen_fd_ = -1;
        } else if (policy != AcceptPolicy::kRefuse && listen_fd_ < 0) {
          try {
            uint16_t bound = 0;
            listen_fd_ = Listen(options_.address, port_, &bound);
          } catch (const std::exception& e) {
            listen_error_ = e.what();
          }
        }
        policy_applied_ = policy_generation_;
        changed_.notify_all();
        continue;  // the listener may have changed
      }
    }
    if (listen_fd_ < 0 || (entries[1].revents & POLLIN) == 0) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    // OpenSSL needs a non-blocking socket; a plain one blocks only in the receive that waits
    // for a request, every other call on it passes MSG_DONTWAIT.
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                           tls_context_ != nullptr ? SOCK_CLOEXEC | SOCK_NONBLOCK : SOCK_CLOEXEC);
    if (fd < 0) continue;
    size_t index = 0;
    Update([&](RpcServerCounters& counters, std::vector<ConnectionRecord>& records,
               std::vector<ReceivedRequest>&) {
      counters.connections_accepted++;
      index = records.size();
      ConnectionRecord& record = records.emplace_back();
      record.peer_port = ntohs(peer.sin_port);
      if (policy == AcceptPolicy::kCloseAtOnce) {
        counters.connections_closed++;
        record.closed = true;
      }
    });
    if (policy == AcceptPolicy::kCloseAtOnce) {
      close(fd);
      continue;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (tls_context_ == nullptr) {
      const timeval wait{0, kMaxPollMillis * 1000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }
    std::lock_guard lock(connections_mutex_);
    ReapFinishedUnmutexed();
    connections_.push_back(std::make_unique<Connection>(this, fd, index));
    connections_.back()->Start();
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

void RpcServer::ReapFinishedUnmutexed() {
  std::erase_if(connections_, [](const std::unique_ptr<Connection>& connection) {
    return connection->finished();
  });
}

void RpcServer::Stop() {
  std::call_once(stopped_, [this] {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    WakeAcceptor();
    acceptor_.join();
    CloseAllConnections();
    if (rdma_ != nullptr) rdma_->Stop();
    if (port_holder_fd_ >= 0) close(port_holder_fd_);
    close(wake_fd_);
  });
}

void RpcServer::CloseAllConnections() {
  std::lock_guard lock(connections_mutex_);
  for (const std::unique_ptr<Connection>& connection : connections_) connection->Kill();
  // Destruction joins each thread.
  connections_.clear();
}

void RpcServer::SetHandler(uint32_t interface_id, uint32_t proc_id, Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  std::lock_guard lock(mutex_);
  handlers_[{interface_id, proc_id}] = std::move(shared);
}

void RpcServer::SetDefaultHandler(Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  std::lock_guard lock(mutex_);
  default_handler_ = std::move(shared);
}

void RpcServer::SetKeepAlivePeriod(std::chrono::milliseconds period) {
  keep_alive_period_ms_ = period.count();
}

void RpcServer::SetAcceptPolicy(AcceptPolicy policy) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  policy_ = policy;
  const uint64_t generation = ++policy_generation_;
  lock.unlock();
  WakeAcceptor();
  lock.lock();
  changed_.wait(lock, [&] { return stopping_ || policy_applied_ >= generation; });
  if (!listen_error_.empty()) {
    throw std::system_error(std::make_error_code(std::errc::address_in_use), listen_error_);
  }
}

std::shared_ptr<const RpcServer::Handler> RpcServer::FindHandler(uint32_t interface_id,
                                                                 uint32_t proc_id) const {
  std::lock_guard lock(mutex_);
  return FindHandlerUnmutexed(interface_id, proc_id);
}

const std::shared_ptr<const RpcServer::Handler>& RpcServer::FindHandlerUnmutexed(
    uint32_t interface_id, uint32_t proc_id) const {
  const auto found = handlers_.find({interface_id, proc_id});
  return found != handlers_.end() ? found->second : default_handler_;
}

ScriptedReply RpcServer::NoHandlerReply(uint32_t interface_id, uint32_t proc_id) const {
  bool known_interface = false;
  {
    std::lock_guard lock(mutex_);
    const auto next = handlers_.lower_bound({interface_id, 0});
    known_interface = next != handlers_.end() && next->first.first == interface_id;
  }
  return ScriptedReply::Error(
      known_interface ? pbrpc::INVALID_PROC_ID : pbrpc::INVALID_INTERFACE_ID,
      "no handler for interface " + std::to_string(interface_id) + " procedure " +
          std::to_string(proc_id));
}

void RpcServer::KeepDataBuffer(std::string buffer) {
  if (buffer.capacity() < kOwnDataPartBytes) return;
  BufferPool::Shared().Give(std::move(buffer));
}

RpcServerCounters RpcServer::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

std::vector<ConnectionRecord> RpcServer::connections() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<ReceivedRequest> RpcServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool RpcServer::WaitUntil(const std::function<bool(const RpcServerCounters&)>& predicate,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return predicate(counters_); });
}

bool RpcServer::WaitForRequests(uint64_t count, std::chrono::milliseconds timeout) const {
  return WaitUntil([count](const RpcServerCounters& c) { return c.requests >= count; }, timeout);
}

bool RpcServer::WaitForConnections(uint64_t count, std::chrono::milliseconds timeout) const {
  return WaitUntil([count](const RpcServerCounters& c) { return c.connections_accepted >= count; },
                   timeout);
}

bool RpcServer::WaitForClosedConnections(uint64_t count, std::chrono::milliseconds timeout) const {
  return WaitUntil([count](const RpcServerCounters& c) { return c.connections_closed >= count; },
                   timeout);
}

std::chrono::nanoseconds RpcServer::CpuTimeOfAllServers() {
  ServerCpu& cpu = GetServerCpu();
  std::lock_guard lock(cpu.mutex);
  int64_t total = cpu.ended_ns;
  for (const clockid_t clock : cpu.live_clocks) total += ClockNs(clock);
  return std::chrono::nanoseconds(total);
}

void RpcServer::CountRequestOfAllServers() {
  requests_of_all_servers.fetch_add(1, std::memory_order_relaxed);
}

uint64_t RpcServer::RequestsOfAllServers() {
  return requests_of_all_servers.load(std::memory_order_relaxed);
}

RpcServer::Handler RpcServer::EchoHandler() {
  return [](const ReceivedRequest& request) {
    // The data part is the handler's to take; an empty one needs no string of its own.
    std::shared_ptr<const std::string> data;
    if (!request.data.empty()) data = std::make_shared<const std::string>(std::move(request.data));
    return ScriptedReply::Answer(request.message, std::move(data));
  };
}

RpcServer::Handler RpcServer::FixedHandler(ScriptedReply reply) {
  return [reply = std::move(reply)](const ReceivedRequest&) { return reply; };
}

}  // namespace kelvane::standin
