#include "net/ping_response.h"

#include <stdexcept>
#include <vector>

#include "base/string_util.h"
#include "foundation/SERVICEPING.pb.h"
#include "net/record_marker.h"
#include "pbrpc/RPC.pb.h"

namespace kelvane::rpc {

std::expected<PingResponse, PingResponseError> ParsePingResponse(
    std::span<const uint8_t> datagram) {
  if (datagram.size() < RecordMarker::kSize) return std::unexpected(PingResponseError::kTooShort);
  // Trusted only for its two lengths, each checked against the bytes that arrived.
  RecordMarker marker;
  marker.Parse(datagram.data());
  const uint64_t header_len = marker.header_len();
  const uint64_t message_len = marker.message_len();
  if (header_len + message_len > datagram.size() - RecordMarker::kSize) {
    return std::unexpected(PingResponseError::kTruncated);
  }
  const uint8_t* header_bytes = datagram.data() + RecordMarker::kSize;
  pbrpc::RPCHeader header;
  // The checksum record in front of the header parses as its field 666. Partial parses and
  // an explicit check keep protobuf from logging about every malformed datagram.
  if (!header.ParsePartialFromArray(header_bytes, static_cast<int>(header_len)) ||
      !header.IsInitialized()) {
    return std::unexpected(PingResponseError::kBadHeader);
  }
  if (header.message_type() != pbrpc::RPC_RESPONSE_SUCCESS) {
    return std::unexpected(PingResponseError::kNotSuccess);
  }
  pbrpc::ServicePingResponse message;
  // The checksum record in front of the message is an unknown field there.
  if (!message.ParsePartialFromArray(header_bytes + header_len, static_cast<int>(message_len))) {
    return std::unexpected(PingResponseError::kBadMessage);
  }
  PingResponse response;
  response.call_id = header.call_id();
  response.token = message.token();
  response.service_start_timestamp_ms = message.service_start_timestamp_ms();
  return response;
}

std::string MakePingToken(const std::string& host, uint16_t port, int64_t steady_nanos) {
  return host + "-" + std::to_string(port) + ";" + std::to_string(steady_nanos);
}

std::expected<int64_t, PingTokenError> ParsePingTokenTime(const std::string& token) {
  const std::vector<std::string> pieces = SplitString(token, ";", false);
  if (pieces.size() != 2) return std::unexpected(PingTokenError::kInvalid);
  try {
    return std::stoll(pieces[1]);
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return std::unexpected(PingTokenError::kBadTime);
}

}  // namespace kelvane::rpc
