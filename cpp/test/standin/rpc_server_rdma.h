// `standin::RdmaFace`: the RDMA side of a stand-in RPC server, present when the process's
// buffer pool has RDMA device contexts (the loopback provider in tests and benchmarks). It
// serves `VerbsService.connectQueuePair` on the server's TCP port through a `QueuePairServer`
// of the library, with a server repository and completion handler of its own; requests that
// arrive on its queue pairs go to the same handlers as TCP requests, and their replies go back
// on the queue pair, numbered from 1 per call (interim responses first). What a reply scripts
// maps onto RDMA like this: an answer or error (optionally corrupt, late, after interim
// responses, under another call id) is one message; silence sends nothing; a close, or a cut
// frame, which RDMA cannot deliver in part, moves the queue pair to ERR; raw bytes travel as
// a message of those bytes.
//
// Threads: `completion_threads` completion loops ("standin-rdma"), on which handlers run and
// immediate replies are sent (as a TCP connection's thread does); one thread for replies that
// are due later or that StreamWriters queue, and for the keep-alives and the removal of dead
// queue pairs. All public methods are thread-safe; Stop (or the destructor) ends every thread
// and queue pair.
// Lock order: `mutex_` -> the server's lock; neither is held while a handler runs or a message
// is sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/buffer_view.h"
#include "standin/scripted_reply.h"

namespace kelvane::rdma {
class CompletionHandler;
class QueuePair;
class QueuePairRepository;
class QueuePairServer;
class VerbsContexts;
}  // namespace kelvane::rdma

namespace kelvane::standin {

class RpcServer;
struct ReceivedRequest;
struct StreamOutbox;

class RdmaFace {
 public:
  // The face of `server` over the buffer pool's device contexts; null when there are none or
  // the completion queues cannot be made. Registers the connect handler on `server` (a test
  // may replace it). `server` must outlive the face.
  static std::unique_ptr<RdmaFace> CreateIfAvailable(RpcServer* server, int completion_threads);
  ~RdmaFace();
  RdmaFace(const RdmaFace&) = delete;
  RdmaFace& operator=(const RdmaFace&) = delete;

  // Refuses further connects, closes every queue pair, waits until they are gone and ends
  // every thread. Idempotent.
  void Stop();

  // The connect handshake: accepts the client's queue pair and answers the address of the
  // server's; an error response when the request does not parse or the accept is refused.
  ScriptedReply Connect(const ReceivedRequest& request);
  // Moves every server queue pair to ERR, as a device fault would (the clients' work on them
  // fails or waits); the pairs are then closed and removed like any dead queue pair.
  void FailAllQueuePairs();
  // Server queue pairs now in the repository.
  int64_t queue_pair_count() const;

 private:
  struct QueuePairState;
  struct PlannedSend {
    std::weak_ptr<rdma::QueuePair> queue_pair;
    // Empty frame views: move the queue pair to ERR instead.
    std::vector<BufferView> frame;
  };

  RdmaFace(RpcServer* server, rdma::VerbsContexts* verbs_contexts, int completion_threads);
  bool Start(int completion_threads);

  // A request from a queue pair, on a completion thread.
  void OnMessage(rdma::QueuePair* queue_pair, const BufferView& header, const BufferView& message,
                 const BufferView& data);
  // The frames of `reply` to the call `call_id` of `queue_pair`, sent now or planned.
  void Plan(const std::shared_ptr<rdma::QueuePair>& queue_pair, const ScriptedReply& reply,
            uint32_t request_call_id, std::chrono::steady_clock::time_point arrival,
            bool from_handler_thread);
  // Sends now when due and allowed, else plans for the background thread.
  void SendOrPlan(const std::shared_ptr<rdma::QueuePair>& queue_pair,
                  std::vector<BufferView> frame, int32_t response_number,
                  std::chrono::steady_clock::time_point when, bool send_now_allowed);
  void Send(rdma::QueuePair* queue_pair, std::vector<BufferView> frame, int32_t response_number);
  // The next response number of the call; the last one (`final`) forgets the call.
  int32_t NextResponseNumber(uint32_t qp_num, uint32_t call_id, bool final);
  std::shared_ptr<QueuePairState> StateOf(uint32_t qp_num);
  void Background();

  RpcServer* const server_;
  rdma::VerbsContexts* const verbs_contexts_;
  std::unique_ptr<rdma::QueuePairRepository> repository_;
  std::unique_ptr<rdma::CompletionHandler> completion_handler_;
  std::unique_ptr<rdma::QueuePairServer> queue_pair_server_;
  std::vector<std::thread> loops_;
  std::thread background_;
  int wake_fd_ = -1;  // the StreamWriters' and the planner's wake-up of the background thread

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;  // guarded by mutex_
  bool stopped_ = false;   // guarded by mutex_
  // Per server queue pair number: its connection record and outbox.
  std::map<uint32_t, std::shared_ptr<QueuePairState>> queue_pairs_;  // guarded by mutex_
  // (queue pair, call id) -> the next response number of a call still open.
  std::map<std::pair<uint32_t, uint32_t>, int32_t> response_numbers_;  // guarded by mutex_
  std::multimap<std::chrono::steady_clock::time_point, std::pair<PlannedSend, int32_t>>
      planned_;  // guarded by mutex_
};

}  // namespace kelvane::standin
