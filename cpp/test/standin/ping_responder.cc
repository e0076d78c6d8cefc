/*
 * Answers ping frames on loopback UDP from a single background thread. The thread polls the main
 * socket and an eventfd; a datagram that passes the frame, checksum and method checks is recorded,
 * and its answer joins a queue with its due time and destination. The thread sends answers as they
 * fall due, and SendHeldAnswersNow drains the same queue from the caller's thread. Where both
 * locks are needed, send_mutex_ is taken before mutex_ and held for the whole drain, so answers
 * leave in queue order.
 */
#include "standin/ping_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <google/protobuf/message.h>

#include "base/crc32c.h"
#include "foundation/SERVICEPING.pb.h"
#include "net/record_marker.h"
#include "net/rpc_frame.h"

namespace kelvane::standin {
namespace {

constexpr uint32_t kServicePingInterfaceId = 10001;
constexpr uint32_t kServicePingProcId = 1;
// Larger than any UDP payload, so recvfrom never cuts a datagram short.
constexpr size_t kMaxDatagram = 65536;

// A steady clock, so due times and deadlines do not move when the system time is changed.
int64_t MonotonicMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Reads errno itself, so it has to be called right after the failing call, before anything else
// can change errno.
[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Binds a UDP socket to the loopback address of `family` and any free port.
int BindLoopback(PingResponder::Family family, uint16_t* port) {
  const int domain = family == PingResponder::Family::kIPv4 ? AF_INET : AF_INET6;
  const int fd = socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) ThrowErrno("socket");
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then writes the chosen
  // port back into the same storage.
  sockaddr_storage address{};
  socklen_t length = 0;
  if (domain == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    close(fd);
    throw std::system_error(error, std::generic_category(), "bind");
  }
  *port = ntohs(domain == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return fd;
}

// True when the checksum record at `record` holds the CRC-32C of the `length` bytes after it.
bool ChecksumRecordMatches(const uint8_t* record, uint32_t length) {
  if (record[0] != 0xD5 || record[1] != 0x29) return false;
  uint32_t stored = 0;
  // The stored checksum has its lowest byte first: the bytes 78 56 34 12 read as 0x12345678.
  // Widening to uint32_t before the shift keeps the top byte out of a sign bit.
  for (int i = 0; i < 4; ++i) stored |= uint32_t{record[2 + i]} << (8 * i);
  return stored == Crc32c(record + rpc::kChecksumRecordSize, static_cast<int32_t>(length));
}

}  // namespace

PingResponder::PingResponder(Family family)
    : host_(family == Family::kIPv4 ? "127.0.0.1" : "::1") {
  socket_ = BindLoopback(family, &port_);
  // The destructor does not run when a constructor throws, so each later step has to close the
  // descriptors opened before it.
  try {
    other_socket_ = BindLoopback(family, &other_port_);
  } catch (...) {
    close(socket_);
    throw;
  }
  wakeup_ = eventfd(0, EFD_CLOEXEC);
  if (wakeup_ < 0) {
    const int error = errno;
    close(socket_);
    close(other_socket_);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  // Started last, because Run uses the sockets and the eventfd at once.
  thread_ = std::thread([this] { Run(); });
}

PingResponder::~PingResponder() {
  const uint64_t one = 1;
  // An eventfd takes writes of eight bytes. The write makes wakeup_ readable and ends the poll,
  // even one without a timeout. The descriptors are closed only after the join, so the thread
  // cannot poll a closed one.
  [[maybe_unused]] ssize_t written = write(wakeup_, &one, sizeof(one));
  thread_.join();
  close(wakeup_);
  close(other_socket_);
  close(socket_);
}

void PingResponder::set_answer_rewriter(AnswerRewriter rewriter) {
  MutexLock lock(&mutex_);
  rewriter_ = std::move(rewriter);
}

int64_t PingResponder::pings_received() const {
  MutexLock lock(&mutex_);
  return static_cast<int64_t>(pings_.size());
}

std::vector<PingResponder::Ping> PingResponder::pings() const {
  MutexLock lock(&mutex_);
  return pings_;
}

bool PingResponder::WaitForPings(int64_t count, int64_t timeout_ms) const {
  // Fixed once, so wakeups for earlier pings do not lengthen the total wait.
  const int64_t deadline = MonotonicMillis() + timeout_ms;
  MutexLock lock(&mutex_);
  while (static_cast<int64_t>(pings_.size()) < count) {
    const int64_t remaining = deadline - MonotonicMillis();
    if (remaining <= 0) return false;
    ping_arrived_.WaitForMilliseconds(&lock, remaining);
  }
  return true;
}

std::string PingResponder::BuildFrame(const pbrpc::RPCHeader& header,
                                      const google::protobuf::Message& message) {
  const size_t header_size = header.ByteSizeLong();
  const size_t message_size = message.ByteSizeLong();
  // Both lengths in the marker include the checksum record in front of their part. The frame is
  // the marker, a checksum record, the header, another checksum record and the message.
  const rpc::RecordMarker marker(static_cast<uint32_t>(header_size + rpc::kChecksumRecordSize),
                                 static_cast<uint32_t>(message_size + rpc::kChecksumRecordSize),
                                 0);
  std::string frame(rpc::RecordMarker::kSize + marker.header_len() + marker.message_len(), '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(frame.data());
  marker.Serialize(bytes);
  uint8_t* header_bytes = bytes + rpc::RecordMarker::kSize + rpc::kChecksumRecordSize;
  header.SerializePartialToArray(header_bytes, static_cast<int>(header_size));
  message.SerializePartialToArray(header_bytes + header_size + rpc::kChecksumRecordSize,
                           static_cast<int>(message_size));
  // The checksums cover the serialized bytes, so this has to come after both parts are written.
  rpc::WriteFrameChecksums(bytes, header_size, message_size);
  return frame;
}

std::string PingResponder::BuildAnswer(uint32_t call_id, const std::string& token,
                                       int64_t service_start_timestamp_ms,
                                       pbrpc::MessageType type) {
  pbrpc::RPCHeader header;
  header.set_call_id(call_id);
  header.set_message_type(type);
  pbrpc::ServicePingResponse response;
  response.set_token(token);
  response.set_remote_timestamp_ms(MonotonicMillis());
  response.set_service_start_timestamp_ms(service_start_timestamp_ms);
  return BuildFrame(header, response);
}

void PingResponder::Run() {
  while (true) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wakeup_, POLLIN, 0}};
    // Runs before each poll, so an answer queued without delay by ReceiveOne leaves on the next
    // pass instead of waiting for another event.
    const int timeout = SendDueAnswers();
    const int ready = poll(fds, 2, timeout);
    // After an interrupted poll both revents are still 0 from the fresh array, so the loop simply
    // starts over.
    if (ready < 0 && errno != EINTR) return;
    // Checked before the socket, so stopping wins over a datagram that is still waiting.
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) ReceiveOne();
  }
}

void PingResponder::ReceiveOne() {
  uint8_t buffer[kMaxDatagram];
  sockaddr_storage sender{};
  socklen_t sender_length = sizeof(sender);
  // Does not block: poll can report a datagram that is gone by the time it is read, and a blocked
  // thread would miss wakeup_. A failure gives -1, which the signed comparison below turns away.
  const ssize_t received = recvfrom(socket_, buffer, sizeof(buffer), MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&sender), &sender_length);
  if (received < static_cast<ssize_t>(rpc::RecordMarker::kSize)) return;

  // Checked as a service checks a request: complete frame, both checksums, the ping method.
  rpc::RecordMarker marker;
  marker.Parse(buffer);
  const size_t size = static_cast<size_t>(received);
  // The lower bounds keep the subtractions below from wrapping. The sum is made in 64 bits, since
  // lengths of 0xFFFFFFFF and 0x20 would add up to only 31 in 32 bits and pass.
  if (marker.header_len() < rpc::kChecksumRecordSize ||
      marker.message_len() < rpc::kChecksumRecordSize ||
      rpc::RecordMarker::kSize + uint64_t{marker.header_len()} + marker.message_len() > size) {
    return;
  }
  const uint8_t* header_record = buffer + rpc::RecordMarker::kSize;
  const uint8_t* message_record = header_record + marker.header_len();
  const uint32_t header_size = marker.header_len() - rpc::kChecksumRecordSize;
  const uint32_t message_size = marker.message_len() - rpc::kChecksumRecordSize;
  if (!ChecksumRecordMatches(header_record, header_size) ||
      !ChecksumRecordMatches(message_record, message_size)) {
    return;
  }
  pbrpc::RPCHeader header;
  pbrpc::ServicePingRequest request;
  if (!header.ParseFromArray(header_record + rpc::kChecksumRecordSize,
                             static_cast<int>(header_size)) ||
      header.message_type() != pbrpc::RPC_REQUEST || !header.has_request_header() ||
      !request.ParseFromArray(message_record + rpc::kChecksumRecordSize,
                              static_cast<int>(message_size))) {
    return;
  }
  Ping ping;
  ping.call_id = header.call_id();
  ping.interface_id = header.request_header().interface_id();
  ping.proc_id = header.request_header().proc_id();
  ping.token = request.token();
  ping.local_timestamp_ms = request.local_timestamp_ms();
  ping.sender_port = ntohs(sender.ss_family == AF_INET
                               ? reinterpret_cast<sockaddr_in*>(&sender)->sin_port
                               : reinterpret_cast<sockaddr_in6*>(&sender)->sin6_port);
  const bool is_ping = ping.interface_id == kServicePingInterfaceId &&
                       ping.proc_id == kServicePingProcId;

  HeldAnswer answer;
  // The switches are read when the ping arrives, so changing one later does not affect answers
  // already queued.
  answer.due_ms = MonotonicMillis() + delay_ms_.load();
  answer.from_other_port = answer_from_other_port_.load();
  // Keeps only the bytes recvfrom filled in, so the same code serves IPv4 and IPv6 destinations.
  answer.destination.assign(reinterpret_cast<uint8_t*>(&sender),
                            reinterpret_cast<uint8_t*>(&sender) + sender_length);
  if (is_ping) {
    answer.bytes = BuildAnswer(wrong_call_id_.load() ? ping.call_id + 1 : ping.call_id,
                               ping.token, service_start_ms_.load());
  }
  {
    MutexLock lock(&mutex_);
    if (!is_ping) return;
    // Recorded and announced before the silent check, so a silent responder still counts its
    // pings.
    pings_.push_back(ping);
    ping_arrived_.NotifyAll();
    if (silent_.load()) return;
    // Runs with mutex_ held, so a rewriter must not call methods of this object that take it, such
    // as pings().
    if (rewriter_) answer.bytes = rewriter_(ping, answer.bytes);
    held_.push_back(std::move(answer));
  }
}

int PingResponder::SendDueAnswers() {
  MutexLock send_lock(&send_mutex_);
  while (true) {
    HeldAnswer answer;
    {
      MutexLock lock(&mutex_);
      // A timeout of -1 lets poll wait until a datagram or the wakeup arrives.
      if (held_.empty()) return -1;
      // Only the front is looked at. An answer queued without delay behind one held for 500 ms
      // waits for that one, which keeps the order of arrival.
      const int64_t wait = held_.front().due_ms - MonotonicMillis();
      // Capped at a second: with 2500 ms to go, poll gets 1000 and the rest is worked out again on
      // the next pass.
      if (wait > 0) return static_cast<int>(std::min<int64_t>(wait, 1000));
      answer = std::move(held_.front());
      held_.pop_front();
    }
    // Sent without mutex_, so readers of the pings are not held up by the socket.
    SendAnswer(answer);
  }
}

// Ignores the due times. Waiting for send_mutex_ lets a drain already running on the thread finish
// first, and those answers are not in the count.
int PingResponder::SendHeldAnswersNow() {
  MutexLock send_lock(&send_mutex_);
  int sent = 0;
  while (true) {
    HeldAnswer answer;
    {
      MutexLock lock(&mutex_);
      if (held_.empty()) return sent;
      answer = std::move(held_.front());
      held_.pop_front();
    }
    SendAnswer(answer);
    ++sent;
  }
}

void PingResponder::SendAnswer(const HeldAnswer& answer) {
  const int fd = answer.from_other_port ? other_socket_ : socket_;
  sendto(fd, answer.bytes.data(), answer.bytes.size(), 0,
         reinterpret_cast<const sockaddr*>(answer.destination.data()),
         static_cast<socklen_t>(answer.destination.size()));
}

}  // namespace kelvane::standin
