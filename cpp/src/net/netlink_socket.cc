/*
 * Sends one netlink request and reads its answer, blocking, over a raw socket. Send stamps a copy
 * of the request with a new sequence number and keeps that number in seq_. ReceiveResponses then
 * takes datagram after datagram from Receive and passes each to ParseNetlinkReply, which checks
 * sender, length, sequence and type before the handler sees a record. Send must come first,
 * because answers are matched against seq_.
 */
#include "net/netlink_socket.h"

#include <errno.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "base/string_util.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// Unique per request in the process, so a late answer to an earlier request never passes.
std::atomic<uint32_t> next_netlink_seq{1};

// When the counter wraps from 4294967295 to 0, a second fetch takes the next value, so 0 stays the
// value of a socket that has sent nothing. Relaxed order is enough, as only uniqueness matters.
uint32_t NextSeq() {
  uint32_t seq = next_netlink_seq.fetch_add(1, std::memory_order_relaxed);
  if (seq == 0) seq = next_netlink_seq.fetch_add(1, std::memory_order_relaxed);
  return seq;
}

}  // namespace

std::expected<NetlinkReplyProgress, std::string> ParseNetlinkReply(
    std::span<const uint8_t> datagram, uint32_t sender_port_id, uint32_t expected_seq,
    int expected_type, const NetlinkRecordHandler& handler) {
  if (sender_port_id != 0) {
    return std::unexpected("Netlink response not from the kernel: port id " +
                           std::to_string(sender_port_id));
  }
  size_t offset = 0;
  while (offset < datagram.size()) {
    const size_t remaining = datagram.size() - offset;
    nlmsghdr header;
    if (remaining < sizeof(header)) {
      return std::unexpected("Netlink response too small for message: " +
                             std::to_string(datagram.size()) + ", " + std::to_string(offset));
    }
    // Copied out because a position in a byte span need not be aligned for nlmsghdr.
    std::memcpy(&header, datagram.data() + offset, sizeof(header));
    // The lower bound also keeps the walk moving: a length of 0 would leave the offset where it is
    // and loop forever.
    if (header.nlmsg_len < sizeof(header) || header.nlmsg_len > remaining) {
      return std::unexpected("Netlink response too small for message: " +
                             std::to_string(datagram.size()) + ", " + std::to_string(offset));
    }
    if (header.nlmsg_seq != expected_seq) {
      return std::unexpected("Netlink response with sequence " +
                             std::to_string(header.nlmsg_seq) + " but the request had " +
                             std::to_string(expected_seq));
    }
    // Tested after the sequence, so the end mark of an earlier answer cannot finish this one, and
    // before the type, which it would not match.
    if (header.nlmsg_type == NLMSG_DONE) return NetlinkReplyProgress::kDone;
    if (header.nlmsg_type != expected_type) {
      return std::unexpected("Unexpected Netlink response type. Excpected " +
                             std::to_string(expected_type) + " but got " +
                             std::to_string(header.nlmsg_type));
    }
    // The record is copied so the handler sees an aligned header whatever the buffer.
    std::vector<uint64_t> aligned((header.nlmsg_len + 7) / 8);
    // The buffer is rounded up to whole 8-byte words: a record of 20 bytes gets (20 + 7) / 8 = 3
    // words, or 24 bytes.
    std::memcpy(aligned.data(), datagram.data() + offset, header.nlmsg_len);
    handler(reinterpret_cast<const nlmsghdr*>(aligned.data()), header.nlmsg_len);
    if ((header.nlmsg_flags & NLM_F_MULTI) == 0) return NetlinkReplyProgress::kDone;
    // Records start at multiples of 4, so one of 21 bytes moves the offset by 24. If the last
    // record comes without its padding, the offset passes the end and the loop simply stops.
    offset += NLMSG_ALIGN(size_t{header.nlmsg_len});
  }
  return NetlinkReplyProgress::kMore;
}

NetlinkSocket::NetlinkSocket(int protocol) {
  fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  KCHECK(fd_ >= 0) << "Unable to open netlink socket";
}

NetlinkSocket::NetlinkSocket() : NetlinkSocket(NETLINK_ROUTE) {}

std::unique_ptr<NetlinkSocket> NetlinkSocket::TryOpen(int protocol) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    KLOG_ERROR << "Failed to open netlink socket: " << ErrnoToString(errno);
    return nullptr;
  }
  // The adopting constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<NetlinkSocket>(new NetlinkSocket(Adopt{}, fd));
}

NetlinkSocket::~NetlinkSocket() {
  if (fd_ != -1) {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
  }
}

bool NetlinkSocket::Send(const void* request, size_t length) {
  if (length < sizeof(nlmsghdr)) {
    KLOG_ERROR << "Failed to send message to Netlink: request of " << length << " bytes";
    return false;
  }
  // The sequence number goes into a copy, which leaves the caller's const request untouched.
  std::vector<uint8_t> stamped(static_cast<const uint8_t*>(request),
                               static_cast<const uint8_t*>(request) + length);
  seq_ = NextSeq();
  std::memcpy(stamped.data() + offsetof(nlmsghdr, nlmsg_seq), &seq_, sizeof(seq_));
  // Zeroed, so nl_pid is 0, the address of the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = sendto(fd_, stamped.data(), stamped.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof(kernel));
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    KLOG_ERROR << "Failed to send message to Netlink: " << ErrnoToString(errno);
    return false;
  }
  return true;
}

bool NetlinkSocket::Receive(std::vector<uint8_t>& datagram, uint32_t* sender_port_id) {
  ssize_t size;
  do {
    // MSG_TRUNC returns the full length of the datagram though no buffer is given, and MSG_PEEK
    // leaves it queued, so the read below gets a buffer of the right size.
    size = recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC);
  } while (size < 0 && errno == EINTR);
  if (size < 0) {
    KLOG_ERROR << "Failed to receive message size from Netlink: " << ErrnoToString(errno);
    return false;
  }
  datagram.assign(static_cast<size_t>(size), 0);
  sockaddr_nl sender{};
  ssize_t received;
  do {
    // Set anew for each attempt, since recvfrom both reads and writes it.
    socklen_t sender_len = sizeof(sender);
    received = recvfrom(fd_, datagram.data(), datagram.size(), 0,
                        reinterpret_cast<sockaddr*>(&sender), &sender_len);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    KLOG_ERROR << "Failed to receive message from Netlink: " << ErrnoToString(errno);
    return false;
  }
  datagram.resize(static_cast<size_t>(received));
  *sender_port_id = sender.nl_pid;
  return true;
}

bool NetlinkSocket::ReceiveResponses(int expected_type, const NetlinkRecordHandler& handler) {
  for (;;) {
    std::vector<uint8_t> datagram;
    uint32_t sender = 0;
    if (!Receive(datagram, &sender)) return false;
    if (datagram.empty()) continue;
    const auto progress = ParseNetlinkReply(datagram, sender, seq_, expected_type, handler);
    if (!progress) {
      KLOG_ERROR << progress.error();
      return false;
    }
    if (*progress == NetlinkReplyProgress::kDone) return true;
  }
}

}  // namespace kelvane
