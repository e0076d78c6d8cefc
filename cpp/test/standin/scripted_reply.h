// `standin::ScriptedReply`: what a stand-in server does with one request, as its handler
// returns it: answer (message and data part), answer with an error response, stay silent,
// close the connection, or send raw bytes; optionally late, after interim responses, with a
// corrupt checksum or header, cut off mid-frame, or under another call id. A plain value; the
// server turns it into timed writes on the request's connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pbrpc/RPC.pb.h"

namespace kelvane::standin {

class ScriptedReply {
 public:
  enum class Kind { kAnswer, kError, kSilence, kClose, kRawBytes };
  // Damage done to the final frame of an answer or error response.
  enum class Corruption {
    kNone,
    kHeaderChecksum,   // one bit of the header checksum record flipped
    kMessageChecksum,  // one bit of the message checksum record flipped
    kGarbledHeader,    // header area bytes that do not parse as a header
  };

  // A success response with `message` (the serialised response message) and a data part.
  // The data is shared, so a handler can return a large part without copying it per call.
  static ScriptedReply Answer(std::string message = {},
                              std::shared_ptr<const std::string> data = nullptr);
  static ScriptedReply Answer(std::string message, std::string data);
  // An error response (message type RPC_RESPONSE_ERROR, no message area).
  static ScriptedReply Error(const pbrpc::RPCHeader::ErrorResponse& error);
  static ScriptedReply Error(pbrpc::ErrorType type, std::string error_message = {});
  // No response at all (keep-alives, when asked for, go on), or, WithInterimResponses, no
  // final response after them.
  static ScriptedReply Silence();
  // The server closes the connection instead of answering.
  static ScriptedReply Close();
  // `bytes` as they stand, e.g. garbage or HTTP text; the connection stays open unless
  // `close_after`.
  static ScriptedReply RawBytes(std::string bytes, bool close_after = false);
  // The text an HTTP server answers a frame with.
  static ScriptedReply Http();

  // Everything is sent `delay` later (measured from the request's arrival).
  ScriptedReply After(std::chrono::milliseconds delay) &&;
  // Interim responses with these messages precede the final frame, each `interval` after the
  // previous frame (the first one after the delay). Only answers, errors and silence have them.
  ScriptedReply WithInterimResponses(std::vector<std::string> messages,
                                     std::chrono::milliseconds interval = {}) &&;
  // The reply's frames are sent under this call id instead of the request's.
  ScriptedReply WithCallId(uint32_t call_id) &&;
  ScriptedReply WithCorruption(Corruption corruption) &&;
  // Only the first `bytes` bytes of the final frame go out, then the connection is closed.
  ScriptedReply CutAfter(uint64_t bytes) &&;

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::shared_ptr<const std::string>& data() const { return data_; }
  const pbrpc::RPCHeader::ErrorResponse& error() const { return error_; }
  const std::string& raw_bytes() const { return raw_bytes_; }
  bool close_after() const { return close_after_; }
  std::chrono::milliseconds delay() const { return delay_; }
  const std::vector<std::string>& interim_messages() const { return interim_messages_; }
  std::chrono::milliseconds interim_interval() const { return interim_interval_; }
  const std::optional<uint32_t>& call_id() const { return call_id_; }
  Corruption corruption() const { return corruption_; }
  const std::optional<uint64_t>& cut_after() const { return cut_after_; }

 private:
  explicit ScriptedReply(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string message_;
  std::shared_ptr<const std::string> data_;
  pbrpc::RPCHeader::ErrorResponse error_;
  std::string raw_bytes_;
  bool close_after_ = false;
  std::chrono::milliseconds delay_{0};
  std::vector<std::string> interim_messages_;
  std::chrono::milliseconds interim_interval_{0};
  std::optional<uint32_t> call_id_;
  Corruption corruption_ = Corruption::kNone;
  std::optional<uint64_t> cut_after_;
};

// The text of ScriptedReply::Http.
inline constexpr std::string_view kHttpBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\n"
    "Bad Request";

}  // namespace kelvane::standin
