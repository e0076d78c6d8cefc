// `rdma::CompletionHandler`: the completion channel and the one completion queue of every
// device context. All queue pairs of a context post their send and receive completions to its
// queue, so this object is the only place where completions are read. The owner (the client's
// channel factory, or the server's bridge) creates it with its queue-pair repository, calls
// Initialize before creating queue pairs and DestroyQueues after the last completion loop has
// ended.
//
// Thread safety: Initialize and DestroyQueues run on the owner's thread while no loop runs;
// in between the queues are only read, from any thread, without locks.
#pragma once

#include <infiniband/verbs.h>

#include <cstdint>
#include <vector>

#include "rdma/verbs_context.h"

namespace kelvane::rdma {

class QueuePairRepository;
class VerbsContexts;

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
  // Adds every channel's descriptor to the epoll set `epoll_fd` (readable, data 0). Fatal when
  // the kernel refuses: the caller passes a set of its own.
  void AddCompletionChannelsToEPoll(int epoll_fd);
  // The queue that queue pairs of `context_id` must use. Fatal for an id outside the contexts;
  // throws std::out_of_range when the queues have not been created.
  ibv_cq* GetCompletionQueue(VerbsContextId context_id) const;

 private:
  // Appends the channel and the queue of `context`; false (logged) when a step fails.
  bool CreateQueue(const VerbsContext& context);

  VerbsContexts* const verbs_contexts_;
  // Where the completion loop finds the queue pair of a completion.
  [[maybe_unused]] QueuePairRepository* const qp_repo_;
  std::vector<ibv_comp_channel*> completion_channels_;  // position = context id
  std::vector<ibv_cq*> completion_queues_;              // position = context id
};

}  // namespace kelvane::rdma
