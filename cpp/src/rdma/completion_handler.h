// `rdma::CompletionHandler`: the completion channel and the one completion queue of every
// device context. All queue pairs of a context post their send and receive completions to its
// queue, so this object is the only place where completions are read. The owner (the client's
// channel factory, or the server's bridge) creates it with its queue-pair repository, calls
// Initialize before creating queue pairs and DestroyQueues after the last completion loop has
// ended.
//
// The completion loop (Run, or HandleCompletionsOnce on a caller's thread) waits on the
// channels, polls the queues in batches and hands every completion to its queue pair, found in
// the repository. Run keeps polling for a short while ("rdma.completion_poll_micros") after the
// last completion it found before it sleeps again: the answer to what it just handled, or the
// next request, is then taken without waking a thread. A queue is armed only while no loop
// polls it: the loop that stops polling last arms it and drains it once more, so that nothing
// that came before the arm is left without an event, and a loop woken while another polls every
// queue does not stay. Before code outside the transport that may block runs on a loop (a
// call's callback, a server's handler: ScopedForeignCodeHook), the loop arms the queues, so
// that another loop is woken for what arrives meanwhile.
//
// Thread safety: Initialize and DestroyQueues run on the owner's thread while no loop runs;
// in between the queues are only read, from any thread, without locks. Any number of threads
// may run loops at once, each with its own epoll set and event counters; the count of loops
// polling each queue is atomic; no lock of this object exists.
#pragma once

#include <infiniband/verbs.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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
// "rdma.completion_poll_micros" (1000): how long Run goes on polling after the last completion
// it found before it arms the queues and sleeps. 0 or less: it sleeps at once.
GlobalConstant<int32_t>& RdmaCompletionPollMicros();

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
  // counts each context's pending event, then drains every queue in batches, and goes on
  // polling until no completion has come for `keep_polling` (or Run is asked to end). A queue
  // that no other loop polls then is armed and drained once more.
  // `num_handled_completion_events` holds one count per context of events taken and not yet
  // acknowledged. Fatal when epoll fails other than by EINTR.
  void HandleCompletions(int epoll_fd, std::vector<int>* num_handled_completion_events,
                         std::chrono::microseconds keep_polling = {});
  // One cycle that returns when the queues are drained (its caller has work of its own), with
  // counters of its own, acknowledging every event it took before returning.
  void HandleCompletionsOnce(int epoll_fd);
  // Acknowledges the events of every context whose count is above `threshold`.
  void AckEvents(int threshold, std::vector<int>* num_handled_completion_events);
  // The loop of an executor thread, until TakeWakeupFlag: cycles that keep polling for the
  // poll time; returns within about a second of TakeWakeupFlag, every event it took
  // acknowledged. Must not be started again after TakeWakeupFlag.
  void Run();
  // Asks every Run to end; the run flag's previous value.
  bool TakeWakeupFlag();
  // "IBV_WC_SEND", ..., or "unknown (130)".
  static std::string WcOpcodeName(int opcode);

 private:
  // Polls one batch of context `context_id`'s queue and dispatches it; the number polled.
  int PollCompletionQueue(int32_t context_id);
  // Drains every queue in batches; whether any completion was found.
  bool DrainQueues();
  // Stops polling context `context_id`'s queue; the last poller arms it and drains it again.
  void StopPolling(int32_t context_id);
  // Whether every queue has a poller besides this loop.
  bool OthersPollEveryQueue() const;
  // Arms every queue (a refusal is logged): the next completion wakes a loop.
  void ArmQueues();
  // Appends the channel and the queue of `context`; false (logged) when a step fails.
  bool CreateQueue(const VerbsContext& context);

  VerbsContexts* const verbs_contexts_;
  // Where the completion loop finds the queue pair of a completion.
  QueuePairRepository* const qp_repo_;
  std::vector<ibv_comp_channel*> completion_channels_;  // position = context id
  std::vector<ibv_cq*> completion_queues_;              // position = context id
  // Loops polling each queue now (position = context id); the queue is armed when it drops
  // to 0.
  std::unique_ptr<std::atomic<int32_t>[]> pollers_;
  std::atomic<bool> run_{true};
};

}  // namespace kelvane::rdma
