// A `ClientRequestCallback` for tests of the network clients: it records every interim
// response and every completion (so that a second completion is seen), and lets the test wait
// for the final one without sleeping. Plus `TestCall`, one request frame with its callback,
// built through the production frame code. Thread-safe: callbacks run on the clients' threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/buffer_view.h"
#include "net/client_request.h"
#include "net/client_request_callback.h"
#include "net/client_request_data.h"
#include "net/target_descriptor.h"
#include "pbrpc/RPC.pb.h"
#include "threads/mutex.h"

namespace kelvane::testing {

class RecordingRequestCallback : public rpc::ClientRequestCallback {
 public:
  struct Outcome {
    bool finished = false;  // Finish (true) or Fail (false)
    std::string message;    // the response message without its checksum record
    std::string data;
    pbrpc::RPCHeader::ErrorResponse error;
    bool from_server = false;
  };

  void Finish(BufferView* header, BufferView* message, BufferView* data,
              bool inline_completion) override;
  // Records the response; returns whether it is taken (see set_takes_interim_responses).
  bool HandleInterimResponse(BufferView* header, BufferView* message, BufferView* data,
                             bool inline_completion) override;
  void Fail(const pbrpc::RPCHeader::ErrorResponse& error, bool inline_completion,
            bool from_server) override;

  // True once the request completed; false after `timeout`.
  bool WaitForCompletion(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // True once `count` interim responses arrived.
  bool WaitForInterimResponses(size_t count,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // False makes the callback drop interim responses as an ordinary call does (they are still
  // recorded). True by default.
  void set_takes_interim_responses(bool takes);

  int completions() const;
  // The first completion; only meaningful once there was one.
  Outcome outcome() const;
  std::vector<std::string> interim_messages() const;

 private:
  mutable Mutex mutex_;
  ConditionVariable changed_;
  std::vector<Outcome> outcomes_;             // guarded by mutex_
  std::vector<std::string> interim_messages_;  // guarded by mutex_
  bool takes_interim_responses_ = true;        // guarded by mutex_
};

// One call: a request frame (interface and procedure id, call id, a message carrying `text`
// and an optional data part) and its recording callback.
struct TestCall {
  // `text` travels as the user name of a `UserCredentials` request message.
  TestCall(const rpc::TargetDescriptor& target, uint32_t call_id, const std::string& text,
           const std::string& data = {}, int32_t timeout_ms = 30'000, int32_t priority = 0,
           uint32_t interface_id = kInterfaceId, uint32_t proc_id = kProcId);

  static constexpr uint32_t kInterfaceId = 77;
  static constexpr uint32_t kProcId = 1;

  pbrpc::UserCredentials message;
  std::unique_ptr<rpc::ClientRequestData> request_data;
  RecordingRequestCallback callback;
  std::shared_ptr<rpc::ClientRequest> request;
};

// The `UserCredentials.username` of a response message as the callback recorded it, or the
// raw bytes when they do not parse.
std::string UsernameOf(const std::string& message_bytes);

}  // namespace kelvane::testing
