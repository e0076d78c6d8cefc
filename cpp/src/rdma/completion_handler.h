// `rdma::CompletionHandler`: the completion channel and the one completion queue of every
// device context. All queue pairs of a context post their send and receive completions to its
// queue, so this object is the only place where completions are read. The owner (the client's
// channel factory, or the server's bridge) creates it with its queue-pair repository, calls
// Initialize before creating queue pairs and DestroyQueues after the last completion loop has
// ended.
//
// The completion loop (Run, or HandleCompletionsOnce on a caller's thread) waits on the
// channels, re-arms the queues, polls them in batches and hands every completion to its queue
// pair, found in the repository.
//
// Thread safety: Initialize and DestroyQueues run on the owner's thread while no loop runs;
// in between the queues are only read, from any thread, without locks. Any number of threads
// may run loops at once, each with its own epoll set and event counters; no lock of this
// object exists.
#pragma once

#include <infiniband/verbs.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/global_constant.h"
#include "rdma/verbs_context.h"

namespace kelvane::rdma {

class QueuePairRepository;
class VerbsContexts;

// "rdma.completion_batch_size" (15): completions polled from a queue at once. Values below 1
// are used as 1 (with one Warning per value).
GlobalConstant<int32_t>& RdmaCompletionBatchSize();

class CompletionHandler {
 public:
  // Entries of every completion queue.
  static constexpr int kCompletionQueueEntries = 10000;

  // Neither is owned; both must outlive the handler. The repository is where completions find
  // their queue pairs.
  CompletionHandler(VerbsContexts* verbs_contexts, QueuePairRepository* qp_repo);
  // Frees nothing of the device: DestroyQueues must have run (or Initialize never succeeded).
  ~CompletionHandler();
  CompletionHandler(const CompletionHandler&) = delete;
  CompletionHandler& operator=(const CompletionHandler&) = delete;

  // Creates, arms and makes non-blocking a channel and a queue for every context, in id order.
  // All or none: at the first failure (logged at Error) everything created so far is destroyed
  // again and the answer is false. Fatal when queues exist already.
  bool Initialize();
  // Destroys every queue, then every channel; a refusal is a Warning and the teardown goes on.
  // Afterwards the handler holds none, so a second call destroys nothing.
  void DestroyQueues();
  // Adds every channel's descriptor to the epoll set `epoll_fd` (readable, data 0, exclusive:
  // of all the sets that hold a channel, one waiter is woken per event). Fatal when the
  // kernel refuses: the caller passes a set of its own.
  void AddCompletionChannelsToEPoll(int epoll_fd);
  // The queue that queue pairs of `context_id` must use. Fatal for an id outside the contexts;
  // throws std::out_of_range when the queues have not been created.
  ibv_cq* GetCompletionQueue(VerbsContextId context_id) const;

  // One cycle: waits up to a second on `epoll_fd` (a set holding every channel), takes and
  // counts each context's pending event and re-arms its queue, then drains every queue in
  // batches. `num_handled_completion_events` holds one count per context of events taken
  // and not yet acknowledged. Fatal when epoll fails other than by EINTR.
  void HandleCompletions(int epoll_fd, std::vector<int>* num_handled_completion_events);
  // One cycle with counters of its own, acknowledging every event it took before returning.
  void HandleCompletionsOnce(int epoll_fd);
  // Acknowledges the events of every context whose count is above `threshold`.
  void AckEvents(int threshold, std::vector<int>* num_handled_completion_events);
  // The loop of an executor thread, until TakeWakeupFlag: returns within about a second of it,
  // every event it took acknowledged. Must not be started again after TakeWakeupFlag.
  void Run();
  // Asks every Run to end; the run flag's previous value.
  bool TakeWakeupFlag();
  // "IBV_WC_SEND", ..., or "unknown (130)".
  static std::string WcOpcodeName(int opcode);

 private:
  // Polls one batch of context `context_id`'s queue and dispatches it; the number polled.
  int PollCompletionQueue(int32_t context_id);
  // Appends the channel and the queue of `context`; false (logged) when a step fails.
  bool CreateQueue(const VerbsContext& context);

  VerbsContexts* const verbs_contexts_;
  // Where the completion loop finds the queue pair of a completion.
  QueuePairRepository* const qp_repo_;
  std::vector<ibv_comp_channel*> completion_channels_;  // position = context id
  std::vector<ibv_cq*> completion_queues_;              // position = context id
  std::atomic<bool> run_{true};
};

}  // namespace kelvane::rdma
