/*
 * Keeps one striped hash map per context and sends each lookup by context id through GetMap, which
 * rejects ids out of range. Closing and erasing are separate steps: the dead rule in CloseIfDead
 * closes a pair in the error state, but lets the map drop it only once it is drained and unshared,
 * so a pair may take several passes to leave.
 */
#include "rdma/queue_pair_repository.h"

#include <algorithm>
#include <utility>

#include "base/cpu_set.h"
#include "rdma/queue_pair.h"
#include "rdma/verbs_contexts.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane::rdma {

namespace {

constexpr uint64_t kInitialBuckets = 1024;

// Twenty stripes per usable CPU, capped at the bucket count: 8 CPUs give 160, while 64 would give
// 1280 and are cut to 1024.
uint64_t NumStripes() {
  return std::min<uint64_t>(20 * static_cast<uint64_t>(GetNumberOfUsableCpus()),
                            kInitialBuckets);
}

}  // namespace

bool CloseIfDead(bool* removed, std::shared_ptr<QueuePair>* queue_pair) {
  QueuePair& pair = **queue_pair;
  if (pair.GetQueuePairState() != IBV_QPS_ERR) {
    *removed = false;
    return false;
  }
  // Later passes meet the same pair again while it drains, so a repeated close must be accepted. A
  // reference count of 1 is the map's own; a caller still holding a copy from GetQueuePair puts
  // removal off to a later pass.
  pair.Close(/*allow_already_closed=*/true);
  *removed = pair.IsFullyClosed() && queue_pair->use_count() == 1;
  return *removed;
}

QueuePairRepository::QueuePairRepository(const VerbsContexts* verbs_contexts)
    : num_contexts_(verbs_contexts->count()) {
  maps_.reserve(static_cast<size_t>(num_contexts_));
  for (int64_t id = 0; id < num_contexts_; ++id) {
    maps_.push_back(std::make_unique<Map>(NumStripes(), kInitialBuckets));
  }
}

QueuePairRepository::~QueuePairRepository() = default;

QueuePairRepository::Map& QueuePairRepository::GetMap(VerbsContextId context_id) const {
  // Checked before the cast, since a negative id would turn into a huge index.
  KCHECK(context_id.Get() >= 0 && context_id.Get() < num_contexts_) << context_id.Get();
  return *maps_[static_cast<size_t>(context_id.Get())];
}

void QueuePairRepository::Add(const std::shared_ptr<QueuePair>& queue_pair) {
  const uint32_t qp_num = queue_pair->qp_num();
  const bool success = GetMap(queue_pair->GetContextId()).Insert(qp_num, queue_pair);
  KCHECK(success) << qp_num;
}

std::shared_ptr<QueuePair> QueuePairRepository::GetQueuePair(VerbsContextId context_id,
                                                             uint32_t qp_num) const {
  std::shared_ptr<QueuePair> queue_pair;
  GetMap(context_id).Find(qp_num, &queue_pair);
  return queue_pair;
}

void QueuePairRepository::Remove(VerbsContextId context_id, uint32_t qp_num) {
  // Takes over the map's reference, so a last release runs the destructor on return, after Erase
  // has finished.
  std::shared_ptr<QueuePair> released;
  const bool success = GetMap(context_id).Erase(qp_num, &released);
  KCHECK(success) << qp_num;
}

void QueuePairRepository::IterateOverQueuePairs(VerbsContextId context_id,
                                                const Visitor& visit) const {
  GetMap(context_id).Iterate(
      [&visit](const std::shared_ptr<QueuePair>* queue_pair, const uint32_t& qp_num) {
        visit(queue_pair, qp_num);
      });
}

bool QueuePairRepository::RemoveQueuePairIfDead(VerbsContextId context_id, uint32_t qp_num) {
  bool removed = false;
  // Declared first so that an erased queue pair is destroyed after the stripe lock is dropped.
  std::shared_ptr<QueuePair> released;
  GetMap(context_id).UpdateAndMaybeErase(
      qp_num,
      [&removed](std::shared_ptr<QueuePair>* queue_pair) {
        return CloseIfDead(&removed, queue_pair);
      },
      &released);
  return removed;
}

void QueuePairRepository::CloseAllQueuePairs() {
  for (int64_t id = 0; id < num_contexts_; ++id) {
    IterateOverQueuePairs(VerbsContextId(static_cast<int32_t>(id)),
                          [](const std::shared_ptr<QueuePair>* queue_pair, uint32_t qp_num) {
                            KLOG_INFO << "qp=" << qp_num << ": closing because of server shutdown";
                            (*queue_pair)->Close(/*allow_already_closed=*/true);
                          });
  }
}

void QueuePairRepository::RemoveDeadQueuePairs() {
  for (const auto& map : maps_) {
    // Erased queue pairs are moved out here and destroyed after the walk, outside the stripes.
    std::vector<std::shared_ptr<QueuePair>> released;
    map->IterateAndMaybeErase(
        [&released](std::shared_ptr<QueuePair>* queue_pair, const uint32_t& /*qp_num*/) {
          bool removed = false;
          // The move comes after CloseIfDead has read the reference count and leaves a null
          // pointer in the entry, which the map then erases because true is returned.
          if (CloseIfDead(&removed, queue_pair)) released.push_back(std::move(*queue_pair));
          return removed;
        });
  }
}

void QueuePairRepository::SendKeepAlivesAndRemoveDead() {
  const int64_t now = Clock::Get()->SteadyCoarseNow();
  for (const auto& map : maps_) {
    for (const uint32_t qp_num : *map) {
      // Scoped to one turn of the loop: a copy still held during RemoveDeadQueuePairs would raise
      // the count above 1 and keep a dead pair in the map.
      std::shared_ptr<QueuePair> queue_pair;
      // The entry may have been erased since the iterator produced its number, so a miss is
      // skipped.
      if (map->Find(qp_num, &queue_pair)) queue_pair->MaybeSendKeepAlive(now);
    }
  }
  RemoveDeadQueuePairs();
}

void QueuePairRepository::Clear() {
  for (const auto& map : maps_) map->Clear();
}

bool QueuePairRepository::IsEmpty() const {
  // Maps are looked at one after another, so the answer lasts only if the caller has stopped
  // additions.
  return std::all_of(maps_.begin(), maps_.end(), [](const auto& map) { return map->empty(); });
}

}  // namespace kelvane::rdma
