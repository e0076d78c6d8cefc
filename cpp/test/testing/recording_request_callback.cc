/*
 * Records what a network client reports for a request and builds the requests to report on. Each
 * callback copies the bytes it needs, appends them under the mutex and wakes the waiting test,
 * which then reads copies of the records. Completions are appended rather than overwritten, so a
 * test can count them and still read the first.
 */
#include "testing/recording_request_callback.h"

#include "net/buffer_pool.h"
#include "net/rpc_frame.h"
#include "net/scoped_global_buffer_pool.h"

namespace kelvane::testing {

namespace {

// Copies the view without its first `skip` bytes: 10 bytes with a skip of 4 give the last 6. A
// null view, or one no longer than `skip`, gives an empty string.
std::string Bytes(const BufferView* view, size_t skip) {
  if (view == nullptr || view->size() <= static_cast<int64_t>(skip)) return {};
  return std::string(reinterpret_cast<const char*>(view->data()) + skip,
                     static_cast<size_t>(view->size()) - skip);
}

}  // namespace

void RecordingRequestCallback::Finish(BufferView* /*header*/, BufferView* message,
                                      BufferView* data, bool /*inline_completion*/) {
  Outcome outcome;
  outcome.finished = true;
  // A message starts with a checksum record, which is cut off; the data part is kept whole.
  outcome.message = Bytes(message, rpc::kChecksumRecordSize);
  outcome.data = Bytes(data, 0);
  MutexLock lock(&mutex_);
  outcomes_.push_back(std::move(outcome));
  changed_.NotifyAll();
}

bool RecordingRequestCallback::HandleInterimResponse(BufferView* /*header*/, BufferView* message,
                                                     BufferView* /*data*/,
                                                     bool /*inline_completion*/) {
  // The copy is made before locking, so the mutex is held only for the append.
  std::string text = Bytes(message, rpc::kChecksumRecordSize);
  MutexLock lock(&mutex_);
  interim_messages_.push_back(std::move(text));
  changed_.NotifyAll();
  // The response has been recorded by now whatever this returns; the flag only tells the client
  // whether it was taken.
  return takes_interim_responses_;
}

void RecordingRequestCallback::set_takes_interim_responses(bool takes) {
  MutexLock lock(&mutex_);
  takes_interim_responses_ = takes;
}

// `finished` keeps its default of false, which is what marks this outcome as a failure.
void RecordingRequestCallback::Fail(const pbrpc::RPCHeader::ErrorResponse& error,
                                    bool /*inline_completion*/, bool from_server) {
  Outcome outcome;
  outcome.error = error;
  outcome.from_server = from_server;
  MutexLock lock(&mutex_);
  outcomes_.push_back(std::move(outcome));
  changed_.NotifyAll();
}

bool RecordingRequestCallback::WaitForCompletion(std::chrono::milliseconds timeout) {
  // A fixed deadline keeps early wake-ups from extending the wait: each round waits only for the
  // time left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(&mutex_);
  while (outcomes_.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is cut to whole milliseconds, so less than one millisecond counts as expired.
    // The loop condition is checked first, so a completion already recorded gives true even with a
    // zero timeout.
    if (left.count() <= 0) return false;
    changed_.WaitForMilliseconds(&lock, left.count());
  }
  return true;
}

bool RecordingRequestCallback::WaitForInterimResponses(size_t count,
                                                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(&mutex_);
  // More responses than asked for also satisfy the wait, and a `count` of 0 returns true at once.
  while (interim_messages_.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    changed_.WaitForMilliseconds(&lock, left.count());
  }
  return true;
}

int RecordingRequestCallback::completions() const {
  MutexLock lock(&mutex_);
  return static_cast<int>(outcomes_.size());
}

RecordingRequestCallback::Outcome RecordingRequestCallback::outcome() const {
  MutexLock lock(&mutex_);
  // Before any completion this is a default Outcome, which has `finished` false just like a
  // failure; wait for completion first to tell them apart.
  return outcomes_.empty() ? Outcome() : outcomes_.front();
}

std::vector<std::string> RecordingRequestCallback::interim_messages() const {
  MutexLock lock(&mutex_);
  return interim_messages_;
}

// The request keeps a plain pointer to this object's `callback`, so the TestCall must stay in
// place and alive until the client is done with the request.
TestCall::TestCall(const rpc::TargetDescriptor& target, uint32_t call_id,
                   const std::string& text, const std::string& data_part, int32_t timeout_ms,
                   int32_t priority, uint32_t interface_id, uint32_t proc_id) {
  message.set_username(text);
  std::vector<BufferView> payload;
  // Empty data adds no payload entry at all, rather than one of length zero. Otherwise the bytes
  // are copied into a view from the global buffer pool, which must be set up beforehand.
  if (!data_part.empty()) {
    BufferView view = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(
        static_cast<int64_t>(data_part.size()));
    view.CopyIn(Range(0, static_cast<int64_t>(data_part.size())), data_part.data());
    payload.push_back(std::move(view));
  }
  // The call id doubles as the request id, so one number identifies the call in both places.
  request_data = std::make_unique<rpc::ClientRequestData>(
      interface_id, proc_id, call_id, /*request_id=*/call_id, nullptr, &message, payload,
      priority, false, 0);
  // The target and the serialization come before GetSendBuffers below, which hands the finished
  // frame to the request.
  request_data->SetRpcTarget(target.rpc_target());
  request_data->SerializeToInternalBuffer();
  request = std::make_shared<rpc::ClientRequest>(target, call_id, priority, false,
                                                 request_data->GetSendBuffers(), timeout_ms,
                                                 &callback, nullptr);
}

// Expects bytes already stripped of the checksum record, as Outcome::message and
// interim_messages() hold them.
std::string UsernameOf(const std::string& message_bytes) {
  pbrpc::UserCredentials credentials;
  if (!credentials.ParseFromString(message_bytes)) return message_bytes;
  return credentials.username();
}

}  // namespace kelvane::testing
