// `rdma::QueuePairRepository`: the live queue pairs of one side of the RDMA transport (the
// server's, or the client stack's), found by (context id, verbs queue-pair number), which is
// all a completion or a call from Java names. The repository holds one strong reference to
// every queue pair entered; a queue pair leaves only through Remove, the dead-queue-pair rule
// or Clear. Created before the server or clients that fill it, destroyed after them.
//
// All methods are thread-safe. There is one striped map per context and no lock of the
// repository's own. Lock order: a map's stripe lock, then the queue pair's state lock; a
// function handed to IterateOverQueuePairs runs under a stripe and must not call back into the
// repository.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "rdma/verbs_context.h"
#include "threads/concurrent_hashmap.h"

namespace kelvane::rdma {

class QueuePair;
class VerbsContexts;

// The dead-queue-pair rule, applied to one entry under its stripe: a queue pair whose verbs
// state is ERR (or cannot be queried) is closed (a close already under way is accepted); it is
// accepted for removal once it is fully closed and `*queue_pair` is its only reference. Sets
// and returns *removed.
bool CloseIfDead(bool* removed, std::shared_ptr<QueuePair>* queue_pair);

class QueuePairRepository {
 public:
  using Visitor = std::function<void(const std::shared_ptr<QueuePair>*, uint32_t)>;

  // One empty map per context `verbs_contexts` has now.
  explicit QueuePairRepository(const VerbsContexts* verbs_contexts);
  ~QueuePairRepository();
  QueuePairRepository(const QueuePairRepository&) = delete;
  QueuePairRepository& operator=(const QueuePairRepository&) = delete;

  // Every operation that takes a context id is fatal for one outside the contexts.

  // Enters the queue pair under its context and number; fatal when the number is present.
  void Add(const std::shared_ptr<QueuePair>& queue_pair);
  // A strong reference, or null when the number is not present.
  std::shared_ptr<QueuePair> GetQueuePair(VerbsContextId context_id, uint32_t qp_num) const;
  // Erases the entry; fatal when the number is not present. The queue pair is released after
  // the stripe lock.
  void Remove(VerbsContextId context_id, uint32_t qp_num);
  // Calls `visit` for every queue pair of the context in bucket order (number modulo the
  // table size; within a bucket the newest first), one stripe held (shared) at a time.
  void IterateOverQueuePairs(VerbsContextId context_id, const Visitor& visit) const;
  // Applies the dead-queue-pair rule to one queue pair; true when it was erased, false when it
  // is alive, still draining, held elsewhere or not present.
  bool RemoveQueuePairIfDead(VerbsContextId context_id, uint32_t qp_num);
  // Closes every queue pair (Info "qp=N: closing because of server shutdown"); erases
  // nothing, and a queue pair already closing or closed is left as it is.
  void CloseAllQueuePairs();
  // Applies the dead-queue-pair rule to every queue pair and erases what it accepts.
  void RemoveDeadQueuePairs();
  // Offers every queue pair a keep-alive at one reading of the steady coarse clock, then
  // removes the dead ones. Keep-alive checks run on copies, without a stripe held.
  void SendKeepAlivesAndRemoveDead();
  // Erases every entry.
  void Clear();
  // True when no context holds an entry.
  bool IsEmpty() const;
  // The number of contexts it was built for (ids 0 to this minus one).
  int32_t context_count() const { return static_cast<int32_t>(num_contexts_); }

 private:
  using Map = ConcurrentHashmap<uint32_t, std::shared_ptr<QueuePair>>;

  Map& GetMap(VerbsContextId context_id) const;

  const int64_t num_contexts_;
  std::vector<std::unique_ptr<Map>> maps_;  // position = context id
};

}  // namespace kelvane::rdma
