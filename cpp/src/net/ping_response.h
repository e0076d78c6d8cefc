// What the ping client reads of a service's answer datagram, and the pure functions that read
// it: ParsePingResponse takes the received bytes and never looks past them; the token
// functions write and read the text that pairs an answer with its ping. The bytes come from
// the network, so every failure is a value, never an exception or an abort. Stateless and
// thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace kelvane::rpc {

// The parts of an answer the client uses.
struct PingResponse {
  uint32_t call_id = 0;
  std::string token;
  int64_t service_start_timestamp_ms = 0;  // 0 when the answer carries none
};

enum class PingResponseError {
  kTooShort,    // fewer bytes than a record marker
  kTruncated,   // the header or message lengths reach beyond the bytes received
  kBadHeader,   // the RPC header does not parse
  kNotSuccess,  // the header is not that of a successful response
  kBadMessage,  // the message does not parse as a ServicePingResponse
};

// Reads an answer: the header and message lengths of the record marker (version, data length
// and checksums are not looked at), the RPC header and the ServicePingResponse.
std::expected<PingResponse, PingResponseError> ParsePingResponse(
    std::span<const uint8_t> datagram);

// "10.1.2.3-80;42": the host as given, the port, and the monotonic nanoseconds of the send.
std::string MakePingToken(const std::string& host, uint16_t port, int64_t steady_nanos);

enum class PingTokenError {
  kInvalid,  // not exactly one ';'
  kBadTime,  // the part after the ';' is no decimal number of 64 bits
};

// The monotonic nanoseconds of a token. The number may follow blanks and be followed by
// anything, as with std::stoll.
std::expected<int64_t, PingTokenError> ParsePingTokenTime(const std::string& token);

}  // namespace kelvane::rpc
