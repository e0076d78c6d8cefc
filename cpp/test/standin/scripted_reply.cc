/*
 * Builds descriptions of scripted replies without sending anything. A static factory fixes the
 * kind and fills in its fields, then rvalue-qualified modifiers record extras on that same object
 * and move it along the chain. A reply held in a named variable needs std::move before a modifier
 * accepts it.
 */
#include "standin/scripted_reply.h"

#include <utility>

namespace kelvane::standin {

// Takes shared ownership of the payload, so several replies can refer to one large buffer without
// copying it.
ScriptedReply ScriptedReply::Answer(std::string message, std::shared_ptr<const std::string> data) {
  ScriptedReply reply(Kind::kAnswer);
  reply.message_ = std::move(message);
  reply.data_ = std::move(data);
  return reply;
}

ScriptedReply ScriptedReply::Answer(std::string message, std::string data) {
  return Answer(std::move(message), std::make_shared<const std::string>(std::move(data)));
}

ScriptedReply ScriptedReply::Error(const pbrpc::RPCHeader::ErrorResponse& error) {
  ScriptedReply reply(Kind::kError);
  reply.error_ = error;
  return reply;
}

ScriptedReply ScriptedReply::Error(pbrpc::ErrorType type, std::string error_message) {
  pbrpc::RPCHeader::ErrorResponse error;
  error.set_error_type(type);
  // An empty message skips the setter, leaving the field unset rather than set to an empty string.
  if (!error_message.empty()) error.set_error_message(std::move(error_message));
  return Error(error);
}

ScriptedReply ScriptedReply::Silence() { return ScriptedReply(Kind::kSilence); }

ScriptedReply ScriptedReply::Close() { return ScriptedReply(Kind::kClose); }

ScriptedReply ScriptedReply::RawBytes(std::string bytes, bool close_after) {
  ScriptedReply reply(Kind::kRawBytes);
  reply.raw_bytes_ = std::move(bytes);
  reply.close_after_ = close_after;
  return reply;
}

ScriptedReply ScriptedReply::Http() { return RawBytes(std::string(kHttpBadRequest)); }

ScriptedReply ScriptedReply::After(std::chrono::milliseconds delay) && {
  delay_ = delay;
  // Inside an && method *this is still an lvalue, so without std::move this would copy the reply.
  return std::move(*this);
}

ScriptedReply ScriptedReply::WithInterimResponses(std::vector<std::string> messages,
                                                  std::chrono::milliseconds interval) && {
  // Replaces any earlier list instead of appending to it.
  interim_messages_ = std::move(messages);
  interim_interval_ = interval;
  return std::move(*this);
}

ScriptedReply ScriptedReply::WithCallId(uint32_t call_id) && {
  call_id_ = call_id;
  return std::move(*this);
}

ScriptedReply ScriptedReply::WithCorruption(Corruption corruption) && {
  corruption_ = corruption;
  return std::move(*this);
}

ScriptedReply ScriptedReply::CutAfter(uint64_t bytes) && {
  cut_after_ = bytes;
  return std::move(*this);
}

}  // namespace kelvane::standin
