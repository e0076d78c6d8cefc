/*
 * Lets a test play the network side of a transport by hand. FakeTransport forwards calls to a
 * shared FakeTransportControl, which records them and queues their callbacks in order of arrival;
 * the test then completes the oldest one or feeds frames to the installed receive handler. The
 * control outlives the transport, so its counters can still be read after destruction. One mutex
 * guards the changing state, and user callbacks run with it released, because they commonly call
 * straight back into the transport. Sync sends, resets and closes can instead be completed inline,
 * on the caller's thread.
 */
#include "testing/fake_transport.h"

#include <gtest/gtest.h>

#include <utility>

#include "base/range.h"
#include "net/buffer_view.h"
#include "standin/rpc_frames.h"

namespace kelvane::testing {

namespace {

// Copies the bytes into the view's own buffer, so the view does not depend on the string's
// lifetime; an empty string becomes a default view with no buffer created.
BufferView ViewOf(const std::string& bytes) {
  if (bytes.empty()) return BufferView();
  BufferView view = BufferView::CreateOwned(static_cast<int64_t>(bytes.size()));
  view.CopyIn(Range(0, static_cast<int64_t>(bytes.size())), bytes.data());
  return view;
}

}  // namespace

FakeTransportControl::FakeTransportControl(std::string host, uint16_t port)
    : host_(std::move(host)), port_(port) {}

int FakeTransportControl::connect_calls() const {
  MutexLock lock(&mutex_);
  return connect_calls_;
}

int FakeTransportControl::reset_calls() const {
  MutexLock lock(&mutex_);
  return reset_calls_;
}

int FakeTransportControl::close_calls() const {
  MutexLock lock(&mutex_);
  return close_calls_;
}

int FakeTransportControl::empty_rpc_calls() const {
  MutexLock lock(&mutex_);
  return empty_rpc_calls_;
}

// Returns a copy, so a test can walk it while other threads send. Entries are never removed, so an
// index keeps naming the same batch.
std::vector<FakeTransportControl::Batch> FakeTransportControl::batches() const {
  MutexLock lock(&mutex_);
  return batches_;
}

// Falls only when CompleteConnect takes an entry; RunAttemptHook and ReportConnect leave the
// connect pending.
size_t FakeTransportControl::pending_connects() const {
  MutexLock lock(&mutex_);
  return connects_.size();
}

size_t FakeTransportControl::pending_sends() const {
  MutexLock lock(&mutex_);
  return sends_.size();
}

size_t FakeTransportControl::pending_resets() const {
  MutexLock lock(&mutex_);
  return resets_.size();
}

size_t FakeTransportControl::pending_closes() const {
  MutexLock lock(&mutex_);
  return closes_.size();
}

int64_t FakeTransportControl::generation() const {
  MutexLock lock(&mutex_);
  return generation_;
}

bool FakeTransportControl::transport_destroyed() const {
  MutexLock lock(&mutex_);
  return destroyed_;
}

bool FakeTransportControl::WaitForBatches(size_t count, std::chrono::milliseconds timeout) {
  // A fixed deadline keeps repeated wake-ups from stretching the wait: each round waits only for
  // what is left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(&mutex_);
  // The count is tested before the time, so batches that are already there give true even with a
  // zero timeout.
  while (batches_.size() < count) {
    // The cast drops fractions: with 0.6 ms left it gives 0, and the wait ends as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    changed_.WaitForMilliseconds(&lock, left.count());
  }
  return true;
}

void FakeTransportControl::RunAttemptHook() {
  rpc::TransportInterface::AttemptHook hook;
  {
    MutexLock lock(&mutex_);
    if (connects_.empty()) {
      ADD_FAILURE() << "no connect pending";
      return;
    }
    // Copied, and the connect stays queued, so a test can run the hook several times to act out
    // several attempts before completing the connect.
    hook = connects_.front().on_attempt;
  }
  if (hook) hook();
}

void FakeTransportControl::CompleteConnect(TransportError error, const std::string& text) {
  rpc::TransportInterface::ConnectCallback callback;
  {
    MutexLock lock(&mutex_);
    if (connects_.empty()) {
      ADD_FAILURE() << "no connect pending";
      return;
    }
    callback = std::move(connects_.front().on_connected);
    connects_.pop_front();
    // Set before the callback runs, so that the callback already finds a remote and local address.
    // A failed connect leaves the flag as it was.
    if (error == rpc::TransportInterface::TRANSPORT_OK) connected_ = true;
  }
  callback(error, text);
}

void FakeTransportControl::ReportConnect(TransportError error, const std::string& text) {
  rpc::TransportInterface::ConnectCallback callback;
  {
    MutexLock lock(&mutex_);
    if (connects_.empty()) {
      ADD_FAILURE() << "no connect pending";
      return;
    }
    // Unlike CompleteConnect, this copies the callback and keeps the entry, so the same connect
    // can report again; connected_ is not touched, even for a success.
    callback = connects_.front().on_connected;
  }
  callback(error, text);
}

void FakeTransportControl::CompleteSend(TransportError error, const std::string& text,
                                        int64_t generation) {
  PendingSend send;
  {
    MutexLock lock(&mutex_);
    if (sends_.empty()) {
      ADD_FAILURE() << "no send pending";
      return;
    }
    send = std::move(sends_.front());
    sends_.pop_front();
    // A negative value means the generation at completion, not at the time of the send. To act out
    // a late completion, pass the older number: after a reset from 4 to 5, passing 4 reports the
    // send as belonging to the earlier connection.
    if (generation < 0) generation = generation_;
  }
  send.callback(send.call_ids, error, text, generation);
}

// Delivers only the notice. The new generation and the dropped connection took effect when the
// reset was asked for, in OnAsyncReset.
void FakeTransportControl::CompleteReset() {
  std::function<void()> callback;
  {
    MutexLock lock(&mutex_);
    if (resets_.empty()) {
      ADD_FAILURE() << "no reset pending";
      return;
    }
    callback = std::move(resets_.front());
    resets_.pop_front();
  }
  callback();
}

// As with resets, the transport has counted as disconnected since OnAsyncClose; only the callback
// was held back.
void FakeTransportControl::CompleteClose() {
  std::function<void()> callback;
  {
    MutexLock lock(&mutex_);
    if (closes_.empty()) {
      ADD_FAILURE() << "no close pending";
      return;
    }
    callback = std::move(closes_.front());
    closes_.pop_front();
  }
  callback();
}

void FakeTransportControl::ReceiveFrame(const pbrpc::RPCHeader& header,
                                        const std::string& message, const std::string& data,
                                        int32_t response_number, int64_t generation) {
  // Building a whole frame and splitting it again gives the handler the header and message areas
  // as they are laid out in a frame, rather than bare serialized messages.
  std::expected<standin::FrameParts, std::string> parts =
      standin::SplitFrame(standin::BuildFrame(header, message, data));
  // A failed ASSERT returns from this function only; the calling test goes on unless it checks for
  // fatal failures.
  ASSERT_TRUE(parts.has_value()) << parts.error();
  ReceiveParts(parts->header_area, parts->message_area, parts->data, response_number,
               generation);
}

// Takes the areas as raw bytes and does not parse them, so a test can also deliver malformed ones.
void FakeTransportControl::ReceiveParts(const std::string& header_area,
                                        const std::string& message_area,
                                        const std::string& data, int32_t response_number,
                                        int64_t generation) {
  // Works on a copy, as the handler runs without the lock and may replace itself or destroy the
  // transport meanwhile.
  rpc::TransportInterface::ReceiveHandler handler = CopyReceiveHandler();
  ASSERT_TRUE(handler) << "no receive handler installed";
  // The parameter hides the method of the same name, hence this->. The method takes mutex_, so it
  // must not be held here.
  if (generation < 0) generation = this->generation();
  // Lives only for this call, so a handler must not keep the pointer.
  TraceEventList trace;
  handler(rpc::TransportInterface::TRANSPORT_OK, "", ViewOf(header_area), ViewOf(message_area),
          ViewOf(data), generation, response_number, &trace);
}

void FakeTransportControl::ReceiveKeepAlive() {
  rpc::TransportInterface::ReceiveHandler handler = CopyReceiveHandler();
  ASSERT_TRUE(handler) << "no receive handler installed";
  // A keep-alive is a success with three empty views, no response number and no trace.
  handler(rpc::TransportInterface::TRANSPORT_OK, "", BufferView(), BufferView(), BufferView(),
          generation(), rpc::NO_RESPONSE_NUMBER, nullptr);
}

// Only tells the handler: connected_ and the queued callbacks stay as they are, so a test that
// wants the socket gone as well calls set_connected(false).
void FakeTransportControl::ReceiveError(TransportError error, const std::string& text,
                                        int64_t generation) {
  rpc::TransportInterface::ReceiveHandler handler = CopyReceiveHandler();
  ASSERT_TRUE(handler) << "no receive handler installed";
  if (generation < 0) generation = this->generation();
  handler(error, text, BufferView(), BufferView(), BufferView(), generation,
          rpc::NO_RESPONSE_NUMBER, nullptr);
}

// Turns false again once the transport is destroyed, as OnDestroyed drops the handler.
bool FakeTransportControl::has_receive_handler() const {
  MutexLock lock(&mutex_);
  return static_cast<bool>(receive_handler_);
}

// Read at the moment of each send, so sends already queued still need CompleteSend. Asynchronous
// sends are queued whatever this says.
void FakeTransportControl::set_complete_sync_sends_inline(bool inline_completion) {
  MutexLock lock(&mutex_);
  sync_inline_ = inline_completion;
}

void FakeTransportControl::set_complete_resets_inline(bool inline_completion) {
  MutexLock lock(&mutex_);
  reset_inline_ = inline_completion;
}

void FakeTransportControl::set_complete_closes_inline(bool inline_completion) {
  MutexLock lock(&mutex_);
  close_inline_ = inline_completion;
}

void FakeTransportControl::set_empty_rpc_result(std::expected<void, std::string> result) {
  MutexLock lock(&mutex_);
  empty_rpc_result_ = std::move(result);
}

// Independent of connected_: the endpoint getters answer before any connect, as when a name has
// been resolved but no socket exists. A reset forgets the endpoint, so set it again afterwards if
// needed.
void FakeTransportControl::set_endpoint(const std::string& address, uint16_t port) {
  MutexLock lock(&mutex_);
  endpoint_address_ = address;
  endpoint_port_ = port;
  has_endpoint_ = true;
}

// Clears only the flag; the old address and port remain stored, but the getters test the flag
// first.
void FakeTransportControl::clear_endpoint() {
  MutexLock lock(&mutex_);
  has_endpoint_ = false;
}

void FakeTransportControl::set_connected(bool connected) {
  MutexLock lock(&mutex_);
  connected_ = connected;
}

void FakeTransportControl::set_rdma(bool rdma) {
  MutexLock lock(&mutex_);
  rdma_ = rdma;
}

// Neither callback runs here, so a connect never completes before AsyncConnect has returned to a
// single-threaded test.
void FakeTransportControl::OnAsyncConnect(rpc::TransportInterface::ConnectCallback on_connected,
                                          rpc::TransportInterface::AttemptHook on_attempt) {
  MutexLock lock(&mutex_);
  ++connect_calls_;
  connects_.push_back(Connect{std::move(on_connected), std::move(on_attempt)});
}

void FakeTransportControl::OnSend(std::vector<uint32_t> call_ids,
                                  std::vector<std::shared_ptr<rpc::ClientRequest>> requests,
                                  rpc::TransportInterface::SendCallback callback, bool sync) {
  int64_t generation = 0;
  bool complete_now = false;
  {
    MutexLock lock(&mutex_);
    // The ids are copied because the pending entry or the inline callback below still needs them;
    // the requests are not used again and can be moved. The thread id lets a test tell who did the
    // sending.
    batches_.push_back(Batch{call_ids, std::move(requests), sync, std::this_thread::get_id()});
    // The waiter cannot go on until the lock is released, and by then a send that is not completed
    // inline is in sends_ too. So CompleteSend right after WaitForBatches finds it.
    changed_.NotifyAll();
    complete_now = sync && sync_inline_;
    generation = generation_;
    if (!complete_now) sends_.push_back(PendingSend{std::move(call_ids), std::move(callback)});
  }
  // The callback was moved away only in the queued case, so it is still valid here. It runs before
  // SyncSendRequest returns, with the generation read under the lock.
  if (complete_now) callback(call_ids, rpc::TransportInterface::TRANSPORT_OK, "", generation);
}

std::expected<void, std::string> FakeTransportControl::OnSendEmptyRpc() {
  MutexLock lock(&mutex_);
  ++empty_rpc_calls_;
  // The call is counted whether the preset result is a success or an error.
  return empty_rpc_result_;
}

void FakeTransportControl::OnSetReceiveHandler(rpc::TransportInterface::ReceiveHandler handler) {
  MutexLock lock(&mutex_);
  receive_handler_ = std::move(handler);
}

// The new generation is stored through the pointer before the callback is queued or run, so even
// an inline callback can read it. From generation 3, both the field and the caller's variable
// become 4, and a frame then delivered with 3 counts as left over from the old connection.
void FakeTransportControl::OnAsyncReset(int64_t* new_generation, std::function<void()> callback) {
  bool complete_now = false;
  {
    MutexLock lock(&mutex_);
    ++reset_calls_;
    *new_generation = ++generation_;
    connected_ = false;
    // The next connect may resolve to another address, so the endpoint goes too; OnAsyncClose
    // keeps it.
    has_endpoint_ = false;
    complete_now = reset_inline_;
    if (!complete_now) resets_.push_back(std::move(callback));
  }
  if (complete_now) callback();
}

// Neither the generation nor the endpoint changes here. Sends and connects still queued are not
// failed either; the test completes them itself, which allows any order relative to the close.
void FakeTransportControl::OnAsyncClose(std::function<void()> callback) {
  bool complete_now = false;
  {
    MutexLock lock(&mutex_);
    ++close_calls_;
    connected_ = false;
    complete_now = close_inline_;
    if (!complete_now) closes_.push_back(std::move(callback));
  }
  if (complete_now) callback();
}

// Dropping the handler releases whatever it captured, although the test still holds the control. A
// frame delivered after this fails the assertion in ReceiveParts instead of reaching a dead owner.
void FakeTransportControl::OnDestroyed() {
  MutexLock lock(&mutex_);
  destroyed_ = true;
  receive_handler_ = nullptr;
}

rpc::TransportInterface::ReceiveHandler FakeTransportControl::CopyReceiveHandler() const {
  MutexLock lock(&mutex_);
  return receive_handler_;
}

FakeTransport::FakeTransport(std::shared_ptr<FakeTransportControl> control)
    : control_(std::move(control)) {}

FakeTransport::~FakeTransport() { control_->OnDestroyed(); }

void FakeTransport::AsyncConnect(ConnectCallback on_connected, AttemptHook on_attempt) {
  control_->OnAsyncConnect(std::move(on_connected), std::move(on_attempt));
}

// Differs from SyncSendRequest only in the flag, which is recorded in the batch and decides
// whether inline completion can apply.
void FakeTransport::AsyncSendRequest(std::vector<uint32_t> call_ids,
                                     std::vector<std::shared_ptr<rpc::ClientRequest>> requests,
                                     SendCallback callback) {
  control_->OnSend(std::move(call_ids), std::move(requests), std::move(callback), false);
}

void FakeTransport::SyncSendRequest(std::vector<uint32_t> call_ids,
                                    std::vector<std::shared_ptr<rpc::ClientRequest>> requests,
                                    SendCallback callback) {
  control_->OnSend(std::move(call_ids), std::move(requests), std::move(callback), true);
}

std::expected<void, std::string> FakeTransport::SendEmptyRPC() {
  return control_->OnSendEmptyRpc();
}

void FakeTransport::SetReceiveHandler(ReceiveHandler handler) {
  control_->OnSetReceiveHandler(std::move(handler));
}

void FakeTransport::AsyncReset(int64_t* new_generation, std::function<void()> callback) {
  control_->OnAsyncReset(new_generation, std::move(callback));
}

void FakeTransport::AsyncClose(std::function<void()> callback) {
  control_->OnAsyncClose(std::move(callback));
}

// Takes no lock, as no method here changes the host or port after construction.
std::string FakeTransport::GetName() {
  return control_->host_ + ":" + std::to_string(control_->port_);
}

std::expected<std::string, std::string> FakeTransport::GetEndpointAddress() {
  MutexLock lock(&control_->mutex_);
  // Depends on the endpoint alone, not on being connected, unlike the remote and local getters
  // below.
  if (!control_->has_endpoint_) return std::unexpected(std::string("No endpoint"));
  return control_->endpoint_address_;
}

std::expected<uint16_t, std::string> FakeTransport::GetEndpointPort() {
  MutexLock lock(&control_->mutex_);
  if (!control_->has_endpoint_) return std::unexpected(std::string("No endpoint"));
  return control_->endpoint_port_;
}

std::expected<std::string, std::string> FakeTransport::GetRemoteAddress() {
  MutexLock lock(&control_->mutex_);
  if (!control_->connected_) return std::unexpected(std::string("No socket"));
  // The resolved endpoint wins over the host name given at construction, which serves as the
  // fallback while none is set.
  return control_->has_endpoint_ ? control_->endpoint_address_ : control_->host_;
}

std::expected<uint16_t, std::string> FakeTransport::GetRemotePort() {
  MutexLock lock(&control_->mutex_);
  if (!control_->connected_) return std::unexpected(std::string("No socket"));
  return control_->port_;
}

std::expected<std::string, std::string> FakeTransport::GetLocalAddress() {
  MutexLock lock(&control_->mutex_);
  if (!control_->connected_) return std::unexpected(std::string("No socket"));
  return std::string(kLocalAddress);
}

std::expected<uint16_t, std::string> FakeTransport::GetLocalPort() {
  MutexLock lock(&control_->mutex_);
  if (!control_->connected_) return std::unexpected(std::string("No socket"));
  return kLocalPort;
}

std::expected<std::string, std::string> FakeTransport::GetSocketDescription() {
  MutexLock lock(&control_->mutex_);
  if (!control_->connected_) return std::unexpected(std::string("No socket"));
  return std::string(kSocketDescription);
}

std::expected<ChannelSecurityInformation, std::string> FakeTransport::GetSecurityInfo() {
  MutexLock lock(&control_->mutex_);
  if (!control_->connected_) return std::unexpected(std::string("No socket"));
  // A connected transport reports default-constructed security details; a test cannot vary them
  // through the control.
  return ChannelSecurityInformation();
}

// Answers whether connected or not, so it can be asked before the first connect.
bool FakeTransport::IsRdma() {
  MutexLock lock(&control_->mutex_);
  return control_->rdma_;
}

}  // namespace kelvane::testing
