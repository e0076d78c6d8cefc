// `rpc::ClientRequestCallback`: the completion interface of one request handed to a network
// client. The retry logic and the RDMA bridge implement it and outlive their requests. A
// network client calls HandleInterimResponse for each interim response and then exactly one of
// Finish or Fail. Views are passed by pointer; a callee keeps what it needs by copying views.
// Only a taken interim response exempts a request from its deadline: a request whose caller
// drops them keeps timing out like any other.
#pragma once

#include <string>

#include "pbrpc/RPC.pb.h"

namespace kelvane {
class BufferView;
}

namespace kelvane::rpc {

// The error a network client fails a request with: `type` and `text`, no POSIX error.
inline pbrpc::RPCHeader::ErrorResponse MakeClientError(pbrpc::ErrorType type,
                                                       const std::string& text) {
  pbrpc::RPCHeader::ErrorResponse error;
  error.set_error_type(type);
  error.set_posix_errno(pbrpc::POSIX_ERROR_NONE);
  error.set_error_message(text);
  return error;
}

class ClientRequestCallback {
 public:
  virtual ~ClientRequestCallback() = default;
  // The final response. With `inline_completion` the caller's completion runs on this thread.
  virtual void Finish(BufferView* header, BufferView* message, BufferView* data,
                      bool inline_completion) = 0;
  // One interim response; the call stays open. True when the callee took it (a streaming
  // call), false when it dropped it.
  virtual bool HandleInterimResponse(BufferView* header, BufferView* message, BufferView* data,
                                     bool inline_completion) = 0;
  // The call failed, with the server's error (`from_server`) or one the client made.
  virtual void Fail(const pbrpc::RPCHeader::ErrorResponse& error, bool inline_completion,
                    bool from_server) = 0;
};

}  // namespace kelvane::rpc
