// A synchronous request-and-answer client of a netlink socket (routing by default) and the
// checked walk over the records of an answer. Every user creates a socket on its stack for one
// request and its answer. Not thread-safe; used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct nlmsghdr;

namespace kelvane {

// Called once for each record of the expected type; the pointer is valid only during the call
// and `length` (the record's nlmsg_len) bytes are readable from it.
using NetlinkRecordHandler = std::function<void(const nlmsghdr* record, uint32_t length)>;

enum class NetlinkReplyProgress {
  kMore,  // the answer goes on in the next datagram
  kDone,  // NLMSG_DONE or a single answer was seen
};

// Walks the records of one received datagram of an answer. Records are accepted only from the
// kernel (`sender_port_id` 0) and with `expected_seq`; every length is checked against the
// bytes of `datagram` before use. Returns the error text on a malformed answer, a foreign or
// stale record, or a record of another type than `expected_type` (NLMSG_ERROR included unless
// it is the expected type); the handler has been called for the records before it.
std::expected<NetlinkReplyProgress, std::string> ParseNetlinkReply(
    std::span<const uint8_t> datagram, uint32_t sender_port_id, uint32_t expected_seq,
    int expected_type, const NetlinkRecordHandler& handler);

class NetlinkSocket {
 public:
  // Opens a netlink socket of `protocol`; failure is fatal.
  explicit NetlinkSocket(int protocol);
  // Opens a routing netlink socket (NETLINK_ROUTE); failure is fatal.
  NetlinkSocket();
  // Opens a netlink socket of `protocol`; nullptr (logged) on failure.
  static std::unique_ptr<NetlinkSocket> TryOpen(int protocol);
  ~NetlinkSocket();
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;

  // Sends one complete request (a netlink header and its payload, `length` bytes) to the
  // kernel, stamped with a fresh sequence number that the answer must carry. False (logged)
  // on failure or a request shorter than a netlink header.
  bool Send(const void* request, size_t length);
  // Receives exactly one datagram into `datagram`, resized to its length; `sender_port_id` is
  // the netlink port id of the sender. False (logged) on failure.
  bool Receive(std::vector<uint8_t>& datagram, uint32_t* sender_port_id);
  // Receives the answer to the last request, calling `handler` for each record of type
  // `expected_type`. False (logged) on a receive failure or an answer ParseNetlinkReply rejects.
  bool ReceiveResponses(int expected_type, const NetlinkRecordHandler& handler);

  // The sequence number of the last request sent.
  uint32_t last_seq() const { return seq_; }

 private:
  struct Adopt {};
  NetlinkSocket(Adopt, int fd) : fd_(fd) {}

  int fd_ = -1;
  uint32_t seq_ = 0;
};

}  // namespace kelvane
