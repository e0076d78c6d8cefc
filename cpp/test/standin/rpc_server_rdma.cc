/*
 * Serves RPC requests over RDMA queue pairs and sends the scripted replies back on them. A
 * client's pair is accepted in Connect, reached through the server's own handler table; its
 * requests then arrive in OnMessage on a completion thread, which records them, runs the handler
 * and passes the reply to Plan. Plan turns a reply into frames with send times, and SendOrPlan
 * sends what is due or leaves it in planned_ for the background thread. That thread also takes up
 * the replies that StreamWriters queued and removes dead pairs. mutex_ guards the planned sends,
 * the per-pair states and the response numbers.
 */
#include "standin/rpc_server_rdma.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "net/buffer_pool.h"
#include "net/ip_address.h"
#include "net/record_marker.h"
#include "net/rpc_frame.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/target_descriptor.h"
#include "pbrpc/VERBS.pb.h"
#include "rdma/completion_handler.h"
#include "rdma/queue_pair.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/queue_pair_server.h"
#include "rdma/request_limiter.h"
#include "rdma/verbs_contexts.h"
#include "standin/rpc_frames.h"
#include "standin/rpc_server.h"
#include "standin/stream_outbox.h"

namespace kelvane::standin {
namespace {

using Clock = std::chrono::steady_clock;

// The background thread's longest sleep, and how often it removes dead queue pairs (and
// offers keep-alives, which go out after a second without a send).
constexpr auto kMaintenancePeriod = std::chrono::milliseconds(200);

BufferView ToPool(const std::string& bytes) {
  // At least one byte is allocated, so an empty string still gets a buffer; the returned view is
  // then narrowed to the real size, which is 0 in that case.
  BufferView view = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(
      static_cast<int64_t>(std::max<size_t>(bytes.size(), 1)));
  std::memcpy(view.data(), bytes.data(), bytes.size());
  return view.CreateView(Range(0, static_cast<int64_t>(bytes.size())));
}

std::string Bytes(const BufferView& view) {
  if (view.empty()) return {};
  return std::string(reinterpret_cast<const char*>(view.data()), static_cast<size_t>(view.size()));
}

}  // namespace

// What the face keeps for each queue pair number. The pair is held weakly, so this entry does not
// keep a dead pair alive, while the outbox is shared with the StreamWriters of its calls and may
// outlive both.
struct RdmaFace::QueuePairState {
  std::weak_ptr<rdma::QueuePair> queue_pair;
  size_t record = 0;  // index into the server's connection records
  std::shared_ptr<StreamOutbox> outbox;
};

// Returns null both without device contexts and when the completion handler does not initialise;
// the server then has no RDMA face. A thread count below 1 is raised to 1, because without a
// completion thread no request would be taken.
std::unique_ptr<RdmaFace> RdmaFace::CreateIfAvailable(RpcServer* server, int completion_threads) {
  rdma::VerbsContexts* contexts = rdma::VerbsContexts::Get();
  if (contexts == nullptr) return nullptr;
  std::unique_ptr<RdmaFace> face(new RdmaFace(server, contexts, completion_threads));
  if (!face->Start(std::max(completion_threads, 1))) return nullptr;
  RdmaFace* raw = face.get();
  // The handler holds a bare pointer to the face, so the face must live as long as requests can
  // still reach the server's handlers. It is registered only after Start succeeded, when
  // everything Connect uses exists.
  server->SetHandler(2, 1, [raw](const ReceivedRequest& request) { return raw->Connect(request); });
  return face;
}

RdmaFace::RdmaFace(RpcServer* server, rdma::VerbsContexts* verbs_contexts, int /*threads*/)
    : server_(server), verbs_contexts_(verbs_contexts) {}

// Builds the parts in the order of their dependencies and starts the threads last, so that the
// message callback and the wake descriptor are in place before a thread can need them.
bool RdmaFace::Start(int completion_threads) {
  repository_ = std::make_unique<rdma::QueuePairRepository>(verbs_contexts_);
  completion_handler_ =
      std::make_unique<rdma::CompletionHandler>(verbs_contexts_, repository_.get());
  if (!completion_handler_->Initialize()) {
    // Makes the destructor's Stop return at once: the background thread and the queue pair server
    // it would wait for were never created.
    stopped_ = true;
    return false;
  }
  queue_pair_server_ = std::make_unique<rdma::QueuePairServer>(
      verbs_contexts_, completion_handler_.get(), repository_.get());
  queue_pair_server_->SetMessageCallback(
      [this](rdma::QueuePair* queue_pair, const BufferView& header, const BufferView& message,
             const BufferView& data, int64_t, bool, int64_t) {
        OnMessage(queue_pair, header, message, data);
      });
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  for (int i = 0; i < completion_threads; ++i) {
    loops_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "standin-rdma");
      completion_handler_->Run();
    });
  }
  background_ = std::thread([this] { Background(); });
  return true;
}

// The descriptor is closed only after Stop has joined the background thread, which polls it, and
// has marked closed the outboxes that carry a copy of it.
RdmaFace::~RdmaFace() {
  Stop();
  if (wake_fd_ >= 0) close(wake_fd_);
}

// Ends the sources of new sends first, then the connections, then the threads that poll
// completions. Only the first call does the work; a later one returns at the stopped_ check.
void RdmaFace::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    planned_.clear();
    for (auto& [number, state] : queue_pairs_) {
      // The outbox's mutex is taken inside mutex_, the same order as in Background. Once closed is
      // set, a handle that somebody still keeps can queue nothing more.
      std::lock_guard outbox_lock(state->outbox->mutex);
      state->outbox->closed = true;
      state->outbox->replies.clear();
    }
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof(one));
  // Joined without mutex_, which the thread needs to see stopping_, and before the shutdown, so
  // that it sends nothing on pairs that are being closed.
  background_.join();
  queue_pair_server_->InitiateShutdown();
  // The close drains end as the loops poll the flushed work; the closed pairs then go.
  while (!queue_pair_server_->CheckShutdownComplete()) {
    repository_->RemoveDeadQueuePairs();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  completion_handler_->TakeWakeupFlag();
  // The loops are joined only now because the drain above needs them to poll; the queues they poll
  // are destroyed after that.
  for (std::thread& loop : loops_) loop.join();
  loops_.clear();
  completion_handler_->DestroyQueues();
  queue_pair_server_.reset();
}

// Runs as an ordinary handler on a TCP connection's thread. A request that does not parse and a
// pair that is not accepted both become error replies, so the TCP connection stays usable.
ScriptedReply RdmaFace::Connect(const ReceivedRequest& request) {
  pbrpc::ConnectQueuePairRequest connect;
  if (!connect.ParseFromString(request.message)) {
    return ScriptedReply::Error(pbrpc::INTERNAL_SERVER_ERROR,
                                "connect request does not parse");
  }
  rdma::AdmissionKey key;
  key.target = connect.rpc_target();
  key.priority = connect.priority();
  key.is_fifo = connect.is_fifo();
  const QosSettings qos(connect.qos_settings().ib_traffic_class(),
                        connect.qos_settings().ib_service_level(),
                        connect.qos_settings().roce_dscp());
  int context_id = 0;
  // Clients run on this host: a connection to one of its addresses comes from that address.
  const rdma::QueuePairAddress local = queue_pair_server_->AcceptConnection(
      rpc::IpAddress(server_->address()), connect.address(), key, qos, &context_id);
  // An address that serialises to zero bytes is the sign that the pair was not accepted.
  if (local.ByteSizeLong() == 0) {
    return ScriptedReply::Error(pbrpc::INTERNAL_SERVER_ERROR, "queue pair not accepted");
  }
  // Called for its effect: the connection record and the rdma_connections count exist before the
  // client learns the address.
  StateOf(local.qpn());
  pbrpc::ConnectQueuePairResponse response;
  *response.mutable_address() = local;
  return ScriptedReply::Answer(response.SerializeAsString());
}

// Finds or creates the state of a queue pair. Connect and OnMessage may both be first with a
// number; since the whole creation runs under mutex_, one state and one connection record result.
std::shared_ptr<RdmaFace::QueuePairState> RdmaFace::StateOf(uint32_t qp_num) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<QueuePairState>& state = queue_pairs_[qp_num];
  if (state != nullptr) return state;
  state = std::make_shared<QueuePairState>();
  // The number comes without its device context, so the contexts are tried in turn until one knows
  // a live pair with it.
  for (int32_t id = 0; id < verbs_contexts_->count() && state->queue_pair.expired(); ++id) {
    state->queue_pair = repository_->GetQueuePair(rdma::VerbsContextId(id), qp_num);
  }
  state->outbox = std::make_shared<StreamOutbox>();
  state->outbox->wake_fd = wake_fd_;
  // Takes the server's lock while mutex_ is held, so code that runs inside Update must not call
  // back into the face. The index is read and the record appended under that one lock: with 3
  // records present, this pair gets index 3, whatever TCP connections arrive meanwhile.
  server_->Update([&](RpcServerCounters& counters, std::vector<ConnectionRecord>& records,
                      std::vector<ReceivedRequest>&) {
    counters.rdma_connections++;
    state->record = records.size();
    ConnectionRecord& record = records.emplace_back();
    record.queue_pair = qp_num;
  });
  return state;
}

// Handles one request from checksum to reply on the completion thread that received it, so a slow
// handler occupies that thread.
void RdmaFace::OnMessage(rdma::QueuePair* raw_queue_pair, const BufferView& header,
                         const BufferView& message, const BufferView& data) {
  // Holds the pair for the whole call, handler included, even if the repository drops it
  // meanwhile.
  const std::shared_ptr<rdma::QueuePair> queue_pair = raw_queue_pair->shared_from_this();
  ReceivedRequest request;
  std::string error;
  if (rpc::CheckResponseChecksums(header, message, "rdma client", &request.header, &error) != 0) {
    // The queue pair checked the frame already; a second look that fails ends the connection.
    queue_pair->SetToErrorState();
    return;
  }
  const Clock::time_point arrival = Clock::now();
  const std::shared_ptr<QueuePairState> state = StateOf(queue_pair->qp_num());
  request.connection = state->record;
  request.queue_pair = queue_pair->qp_num();
  request.call_id = request.header.call_id();
  request.interface_id = request.header.request_header().interface_id();
  request.proc_id = request.header.request_header().proc_id();
  // The message part starts with its checksum record, which is cut off here: a part of
  // kChecksumRecordSize + 10 bytes leaves a 10-byte message, and one no longer than the record
  // leaves it empty.
  if (message.size() > static_cast<int64_t>(rpc::kChecksumRecordSize)) {
    request.message.assign(reinterpret_cast<const char*>(message.data()) + rpc::kChecksumRecordSize,
                           static_cast<size_t>(message.size()) - rpc::kChecksumRecordSize);
  }
  request.data = Bytes(data);
  request.arrival = arrival;
  request.stream = std::make_shared<StreamWriter>(state->outbox, request.call_id);
  const bool record = server_->options_.record;
  // The callback gets the parts without the record marker, so its size is added to count the whole
  // frame.
  const uint64_t frame_size = rpc::RecordMarker::kSize + static_cast<uint64_t>(header.size()) +
                              static_cast<uint64_t>(message.size()) +
                              static_cast<uint64_t>(data.size());
  RpcServer::CountRequestOfAllServers();
  server_->Update([&](RpcServerCounters& counters, std::vector<ConnectionRecord>& records,
                      std::vector<ReceivedRequest>& requests) {
    counters.requests++;
    counters.rdma_requests++;
    counters.bytes_received += frame_size;
    if (record) {
      records[request.connection].call_ids.push_back(request.call_id);
      // Copied before the handler runs, because the handler may move the data out of its request.
      requests.push_back(request);
    }
  });
  // The shared pointer keeps this handler alive through the call even if SetHandler replaces it
  // meanwhile.
  const std::shared_ptr<const RpcServer::Handler> handler =
      server_->FindHandler(request.interface_id, request.proc_id);
  std::optional<ScriptedReply> reply;
  if (handler == nullptr) {
    reply = server_->NoHandlerReply(request.interface_id, request.proc_id);
  } else {
    try {
      reply = (*handler)(request);
    } catch (const std::exception& e) {
      reply = ScriptedReply::Error(pbrpc::INTERNAL_SERVER_ERROR, e.what());
    }
  }
  try {
    Plan(queue_pair, *reply, request.call_id, arrival, /*from_handler_thread=*/true);
  } catch (const std::exception& e) {
    const std::string text = std::string("cannot build the reply: ") + e.what();
    server_->Update([&](RpcServerCounters&, std::vector<ConnectionRecord>& records,
                        std::vector<ReceivedRequest>&) { records[state->record].error = text; });
    queue_pair->SetToErrorState();
  }
}

// Turns one reply into timed sends. Times count from `arrival`: with a delay of 10 ms, two interim
// messages and an interval of 5 ms, the interims are due at 10 and 15 ms and the final answer at
// 20 ms.
void RdmaFace::Plan(const std::shared_ptr<rdma::QueuePair>& queue_pair, const ScriptedReply& reply,
                    uint32_t request_call_id, Clock::time_point arrival, bool send_now_allowed) {
  Clock::time_point when = arrival + reply.delay();
  const uint32_t call_id = reply.call_id().value_or(request_call_id);
  const uint32_t qp_num = queue_pair->qp_num();
  const bool has_final =
      reply.kind() == ScriptedReply::Kind::kAnswer || reply.kind() == ScriptedReply::Kind::kError;
  // Closes and raw bytes go out without the reply's interim messages.
  if (reply.kind() == ScriptedReply::Kind::kSilence || has_final) {
    for (const std::string& message : reply.interim_messages()) {
      SendOrPlan(queue_pair, {ToPool(BuildFrame(SuccessHeader(call_id, true), message))},
                 NextResponseNumber(qp_num, call_id, false), when, send_now_allowed);
      when += reply.interim_interval();
    }
  }
  switch (reply.kind()) {
    case ScriptedReply::Kind::kSilence:
      // No final number is taken, so the call's numbering continues when a StreamWriter answers it
      // later.
      return;
    case ScriptedReply::Kind::kClose:
      // An empty frame stands for closing the connection; Send puts the pair into the error state
      // for it. This way a close can be delayed like a frame.
      SendOrPlan(queue_pair, {}, 0, when, send_now_allowed);
      return;
    case ScriptedReply::Kind::kRawBytes:
      SendOrPlan(queue_pair, {ToPool(reply.raw_bytes())}, NextResponseNumber(qp_num, call_id, true),
                 when, send_now_allowed);
      if (reply.close_after()) SendOrPlan(queue_pair, {}, 0, when, send_now_allowed);
      return;
    case ScriptedReply::Kind::kAnswer:
    case ScriptedReply::Kind::kError:
      break;
  }
  if (reply.cut_after().has_value()) {
    // A packet arrives whole or not at all: the part of a frame is a broken connection.
    SendOrPlan(queue_pair, {}, 0, when, send_now_allowed);
    return;
  }
  const bool answer = reply.kind() == ScriptedReply::Kind::kAnswer;
  const ScriptedReply::Corruption corruption = reply.corruption();
  const std::shared_ptr<const std::string>& data = reply.data();
  // The prefix announces the size of the data part but does not contain its bytes; they follow as
  // a view of their own.
  std::string prefix =
      BuildFramePrefix(answer ? SuccessHeader(call_id) : ErrorHeader(call_id, reply.error()),
                       reply.message(), answer && data != nullptr ? data->size() : 0,
                       answer || corruption == ScriptedReply::Corruption::kMessageChecksum);
  // Parsed back from the finished prefix to learn the header's length, from which the corruptions
  // below compute their offsets.
  rpc::RecordMarker marker;
  marker.Parse(reinterpret_cast<const uint8_t*>(prefix.data()));
  constexpr size_t kChecksumByte = 2;  // behind the record's two tag bytes
  switch (corruption) {
    case ScriptedReply::Corruption::kNone:
      break;
    case ScriptedReply::Corruption::kHeaderChecksum:
      // Flipping one bit guarantees a checksum different from the right one, while all lengths
      // stay valid.
      prefix[rpc::RecordMarker::kSize + kChecksumByte] ^= 0x01;
      break;
    case ScriptedReply::Corruption::kMessageChecksum:
      prefix[rpc::RecordMarker::kSize + marker.header_len() + kChecksumByte] ^= 0x01;
      break;
    case ScriptedReply::Corruption::kGarbledHeader:
      // Overwrites only the header's own bytes. header_len also covers the checksum record in
      // front of them, which is left as it was, as are the marker and the message.
      std::fill(prefix.begin() + rpc::RecordMarker::kSize + rpc::kChecksumRecordSize,
                prefix.begin() + rpc::RecordMarker::kSize + marker.header_len(), '\xff');
      break;
  }
  std::vector<BufferView> frame{ToPool(prefix)};
  if (answer && data != nullptr && !data->empty()) frame.push_back(ToPool(*data));
  SendOrPlan(queue_pair, std::move(frame), NextResponseNumber(qp_num, call_id, true), when,
             send_now_allowed);
}

// Numbers the responses of one call from 1: two interims and an answer get 1, 2 and 3. The final
// one removes the entry, so a later call with the same id on the same pair starts at 1 again.
// Numbers are given when a frame is planned, not when it leaves.
int32_t RdmaFace::NextResponseNumber(uint32_t qp_num, uint32_t call_id, bool final) {
  std::lock_guard lock(mutex_);
  const auto key = std::make_pair(qp_num, call_id);
  const auto found = response_numbers_.find(key);
  const int32_t number = found != response_numbers_.end() ? found->second : 1;
  if (final) {
    if (found != response_numbers_.end()) response_numbers_.erase(found);
  } else {
    response_numbers_[key] = number + 1;
  }
  return number;
}

void RdmaFace::SendOrPlan(const std::shared_ptr<rdma::QueuePair>& queue_pair,
                          std::vector<BufferView> frame, int32_t response_number,
                          Clock::time_point when, bool send_now_allowed) {
  if (send_now_allowed && when <= Clock::now()) {
    Send(queue_pair.get(), std::move(frame), response_number);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Stop has already cleared the planned sends, and nobody would send one added now.
    if (stopping_) return;
    planned_.emplace(when, std::make_pair(PlannedSend{queue_pair, std::move(frame)},
                                          response_number));
  }
  // The new send may be due before the time the background thread sleeps until, so it is woken to
  // work out its wait again.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof(one));
}

void RdmaFace::Send(rdma::QueuePair* queue_pair, std::vector<BufferView> frame,
                    int32_t response_number) {
  if (frame.empty()) {
    queue_pair->SetToErrorState();
    return;
  }
  RpcServer* server = server_;
  queue_pair->SendMessage(
      std::move(frame), /*call_id=*/0, response_number,
      [server](const std::vector<uint32_t>&, rpc::TransportInterface::TransportError error,
               const std::string&, int64_t) {
        // Frames are counted when their send completes, not when it is posted; failed sends do not
        // count.
        if (error != rpc::TransportInterface::TRANSPORT_OK) return;
        server->Update([](RpcServerCounters& counters, std::vector<ConnectionRecord>&,
                          std::vector<ReceivedRequest>&) {
          counters.frames_sent++;
          counters.rdma_frames_sent++;
        });
      });
}

void RdmaFace::Background() {
  Clock::time_point next_maintenance = Clock::now() + kMaintenancePeriod;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    // `now` is fixed for the pass, so sends that fall due meanwhile wait for the next one. The
    // earliest entry is looked up afresh each time because the lock is released during a send,
    // when others may add entries or Stop may clear them.
    while (!planned_.empty() && planned_.begin()->first <= now) {
      auto [send, response_number] = std::move(planned_.begin()->second);
      planned_.erase(planned_.begin());
      lock.unlock();
      if (std::shared_ptr<rdma::QueuePair> queue_pair = send.queue_pair.lock()) {
        Send(queue_pair.get(), std::move(send.frame), response_number);
      }
      lock.lock();
    }
    // What StreamWriters queued, as replies arriving now.
    std::vector<std::pair<std::shared_ptr<rdma::QueuePair>, std::pair<uint32_t, ScriptedReply>>>
        queued;
    // Replies are only collected here and planned after the unlock, since Plan takes mutex_
    // itself. Those of a pair that is gone are dropped, and its outbox is closed so that later
    // sends through it fail.
    for (const auto& [number, state] : queue_pairs_) {
      std::lock_guard outbox_lock(state->outbox->mutex);
      std::shared_ptr<rdma::QueuePair> queue_pair = state->queue_pair.lock();
      while (!state->outbox->replies.empty()) {
        if (queue_pair != nullptr) queued.emplace_back(queue_pair, state->outbox->replies.front());
        state->outbox->replies.pop_front();
      }
      if (queue_pair == nullptr) state->outbox->closed = true;
    }
    lock.unlock();
    for (const auto& [queue_pair, entry] : queued) {
      // A reply's delay counts from this pass, not from the arrival of the request it answers.
      Plan(queue_pair, entry.second, entry.first, now, /*send_now_allowed=*/true);
    }
    if (Clock::now() >= next_maintenance) {
      next_maintenance = Clock::now() + kMaintenancePeriod;
      // Only whether the period is positive matters here, not its length. Dead pairs are removed
      // in both cases.
      if (server_->keep_alive_period_ms_.load() > 0) {
        repository_->SendKeepAlivesAndRemoveDead();
      } else {
        repository_->RemoveDeadQueuePairs();
      }
    }
    lock.lock();
    Clock::time_point wake = next_maintenance;
    if (!planned_.empty()) wake = std::min(wake, planned_.begin()->first);
    // A send planned between this unlock and the poll is not missed: its write to the eventfd
    // makes the poll return at once.
    lock.unlock();
    // Rounded up, because with 0.4 ms left a wait of 0 would make the loop spin until the send is
    // due; it waits 1 ms instead.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
    pollfd entry{wake_fd_, POLLIN, 0};
    // A time already past gives a negative wait, which poll would take as no timeout at all, hence
    // the floor of 0.
    if (poll(&entry, 1, static_cast<int>(std::max<int64_t>(wait, 0))) > 0) {
      uint64_t count = 0;
      // Resets the eventfd's counter, so any number of wake-ups since the last read cost one pass;
      // left unread, it would end each later poll at once.
      [[maybe_unused]] const ssize_t drained = read(wake_fd_, &count, sizeof(count));
    }
    lock.lock();
  }
}

// Collects the pairs first and fails them afterwards, so that no pair changes state inside the
// repository's iteration; the shared pointers keep them alive in between.
void RdmaFace::FailAllQueuePairs() {
  std::vector<std::shared_ptr<rdma::QueuePair>> all;
  for (int32_t id = 0; id < verbs_contexts_->count(); ++id) {
    repository_->IterateOverQueuePairs(
        rdma::VerbsContextId(id),
        [&all](const std::shared_ptr<rdma::QueuePair>* queue_pair, uint32_t) {
          all.push_back(*queue_pair);
        });
  }
  for (const std::shared_ptr<rdma::QueuePair>& queue_pair : all) queue_pair->SetToErrorState();
}

// Counts what the repository still holds, so a pair that has failed may be included until a
// maintenance pass removes it.
int64_t RdmaFace::queue_pair_count() const {
  int64_t count = 0;
  for (int32_t id = 0; id < verbs_contexts_->count(); ++id) {
    repository_->IterateOverQueuePairs(
        rdma::VerbsContextId(id),
        [&count](const std::shared_ptr<rdma::QueuePair>*, uint32_t) { ++count; });
  }
  return count;
}

}  // namespace kelvane::standin
