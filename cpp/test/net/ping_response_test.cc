#include "net/ping_response.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/SERVICEPING.pb.h"
#include "standin/ping_responder.h"

namespace kelvane::rpc {
namespace ping_response_test {

using standin::PingResponder;

std::string Answer(pbrpc::MessageType type = pbrpc::RPC_RESPONSE_SUCCESS) {
  return PingResponder::BuildAnswer(7, "10.1.2.3-80;42", 1234, type);
}

// The answer with its header length (first word) or message length (second word) replaced.
std::string WithLengths(uint32_t header_len, uint32_t message_len) {
  std::string bytes = Answer();
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<char>(header_len >> (24 - 8 * i));
    bytes[4 + i] = static_cast<char>(message_len >> (24 - 8 * i));
  }
  return bytes;
}

uint32_t HeaderLen(const std::string& frame) {
  return (uint32_t{static_cast<uint8_t>(frame[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(frame[2])} << 8) | static_cast<uint8_t>(frame[3]);
}

uint32_t MessageLen(const std::string& frame) {
  return (uint32_t{static_cast<uint8_t>(frame[6])} << 8) | static_cast<uint8_t>(frame[7]);
}

// The frame with `count` bytes after the header's checksum record replaced by `fill`.
std::string WithHeaderBytes(char fill, size_t count) {
  std::string bytes = Answer();
  bytes.replace(18, count, count, fill);
  return bytes;
}

std::string WithMessageBytes(char fill) {
  std::string bytes = Answer();
  const size_t message = 12 + HeaderLen(bytes) + 6;
  bytes.replace(message, bytes.size() - message, bytes.size() - message, fill);
  return bytes;
}

std::string WithoutCallId() {
  pbrpc::RPCHeader header;
  header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
  pbrpc::ServicePingResponse response;
  response.set_token("t;1");
  return PingResponder::BuildFrame(header, response);
}

std::string WithoutStartTime() {
  pbrpc::RPCHeader header;
  header.set_call_id(9);
  header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
  pbrpc::ServicePingResponse response;
  response.set_token("h-1;5");
  return PingResponder::BuildFrame(header, response);
}

TEST(ParsePingResponseTest, ReadsOnlyTheBytesReceived) {
  const std::string full = Answer();
  const uint32_t h = HeaderLen(full);
  const uint32_t m = MessageLen(full);
  struct Case {
    const char* name;
    std::string bytes;
    std::expected<PingResponse, PingResponseError> expected;
  };
  const std::vector<Case> cases = {
      {"answer", full, PingResponse{7, "10.1.2.3-80;42", 1234}},
      {"bytes after the frame", full + "xyz", PingResponse{7, "10.1.2.3-80;42", 1234}},
      {"no start time", WithoutStartTime(), PingResponse{9, "h-1;5", 0}},
      {"empty", "", std::unexpected(PingResponseError::kTooShort)},
      {"11 bytes", full.substr(0, 11), std::unexpected(PingResponseError::kTooShort)},
      {"marker only", full.substr(0, 12), std::unexpected(PingResponseError::kTruncated)},
      {"one byte short", full.substr(0, full.size() - 1),
       std::unexpected(PingResponseError::kTruncated)},
      {"header only", full.substr(0, 12 + h), std::unexpected(PingResponseError::kTruncated)},
      {"header length too large", WithLengths(h + 1, m),
       std::unexpected(PingResponseError::kTruncated)},
      {"largest header length", WithLengths(0x00FFFFFF, m),
       std::unexpected(PingResponseError::kTruncated)},
      // The sum must not wrap around 32 bits.
      {"largest message length", WithLengths(h, 0xFFFFFFFF),
       std::unexpected(PingResponseError::kTruncated)},
      {"version bits ignored", WithLengths(0xFF000000 | h, m),
       PingResponse{7, "10.1.2.3-80;42", 1234}},
      {"header garbage", WithHeaderBytes('\xff', 6), std::unexpected(PingResponseError::kBadHeader)},
      {"header without call id", WithoutCallId(), std::unexpected(PingResponseError::kBadHeader)},
      {"error response", Answer(pbrpc::RPC_RESPONSE_ERROR),
       std::unexpected(PingResponseError::kNotSuccess)},
      {"request", Answer(pbrpc::RPC_REQUEST), std::unexpected(PingResponseError::kNotSuccess)},
      {"message garbage", WithMessageBytes('\xff'),
       std::unexpected(PingResponseError::kBadMessage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exactly sized copy, so that a read past the end is caught by the address sanitizer.
    const std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    const auto parsed = ParsePingResponse(bytes);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (!parsed) {
      EXPECT_EQ(parsed.error(), c.expected.error());
      continue;
    }
    EXPECT_EQ(parsed->call_id, c.expected->call_id);
    EXPECT_EQ(parsed->token, c.expected->token);
    EXPECT_EQ(parsed->service_start_timestamp_ms, c.expected->service_start_timestamp_ms);
  }
}

TEST(PingTokenTest, CarriesTheSendTimeAfterTheSemicolon) {
  EXPECT_EQ(MakePingToken("10.1.2.3", 80, 42), "10.1.2.3-80;42");
  EXPECT_EQ(MakePingToken("fe80::1%eth0", 9, -3), "fe80::1%eth0-9;-3");
  struct Case {
    std::string token;
    std::expected<int64_t, PingTokenError> expected;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3-80;42", 42},
      {"h-1; 17 and more", 17},  // leading blanks and trailing text as std::stoll takes them
      {"h-1;-5", -5},
      {"", std::unexpected(PingTokenError::kInvalid)},
      {"h-1", std::unexpected(PingTokenError::kInvalid)},
      {"a;1;2", std::unexpected(PingTokenError::kInvalid)},
      {"h-1;", std::unexpected(PingTokenError::kBadTime)},
      {"h-1;x", std::unexpected(PingTokenError::kBadTime)},
      {"h-1;99999999999999999999", std::unexpected(PingTokenError::kBadTime)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(ParsePingTokenTime(c.token), c.expected);
  }
}

}  // namespace ping_response_test
}  // namespace kelvane::rpc
