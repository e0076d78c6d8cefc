#include "rdma/multi_part_message_registry.h"

#include <thread>

#include "rdma/queue_pair_generation.h"
#include "rdma/send_message_context.h"
#include "util/logging.h"

namespace kelvane::rdma {

namespace {

// A cell claimed by another thread's unfinished push or pop frees within a few instructions,
// unless that thread lost its processor.
void PauseForClaimedCell(int* spins) {
  if (++*spins < 64) {
    __builtin_ia32_pause();
  } else {
    std::this_thread::yield();
  }
}

}  // namespace

BoundedIdQueue::BoundedIdQueue() {
  for (uint32_t i = 0; i < kCapacity; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
}

// Head and tail are sequentially consistent, so "empty" and "full" are exact: a queue that the
// caller's own ids keep from being full never looks full because of a stale head.
bool BoundedIdQueue::Pop(uint32_t* id) {
  uint64_t position = head_.value.load();
  int spins = 0;
  while (true) {
    Cell& cell = cells_[position % kCapacity];
    const uint64_t sequence = cell.sequence.load(std::memory_order_acquire);
    if (sequence == position + 1) {
      if (head_.value.compare_exchange_weak(position, position + 1)) {
        *id = cell.id;
        cell.sequence.store(position + kCapacity, std::memory_order_release);
        return true;
      }
    } else if (sequence <= position) {
      // Not pushed yet: empty, or its push has claimed the cell and is writing it.
      if (tail_.value.load() <= position) return false;
      PauseForClaimedCell(&spins);
      position = head_.value.load();
    } else {
      position = head_.value.load();  // another pop took this position
    }
  }
}

bool BoundedIdQueue::Push(uint32_t id) {
  uint64_t position = tail_.value.load();
  int spins = 0;
  while (true) {
    Cell& cell = cells_[position % kCapacity];
    const uint64_t sequence = cell.sequence.load(std::memory_order_acquire);
    if (sequence == position) {
      if (tail_.value.compare_exchange_weak(position, position + 1)) {
        cell.id = id;
        cell.sequence.store(position + 1, std::memory_order_release);
        return true;
      }
    } else if (sequence < position) {
      // The cell still holds the id of the lap before: full, or its pop is reading it. The
      // head, read after the tail, may already be past a position other pushes took.
      const int64_t queued = static_cast<int64_t>(position - head_.value.load());
      if (queued >= static_cast<int64_t>(kCapacity)) return false;
      PauseForClaimedCell(&spins);
      position = tail_.value.load();
    } else {
      position = tail_.value.load();  // another push took this position
    }
  }
}

SendingMultiPartMessageRegistry::SendingMultiPartMessageRegistry() {
  for (uint32_t id = ID_RANGE_OFFSET; id < kNumAckIds + ID_RANGE_OFFSET; ++id) {
    KCHECK(free_ids_queue_.Push(id));
  }
}

AckId SendingMultiPartMessageRegistry::Insert(SendMessageContext* context) {
  uint32_t id = 0;
  KCHECK_AS(free_ids_queue_.Pop(&id), "free_ids_queue_.Pop(&id)");
  // The id is this thread's alone until Remove takes it: a plain store publishes it.
  std::atomic<SendMessageContext*>& slot = slots_[id - ID_RANGE_OFFSET].context;
  KCHECK(slot.load(std::memory_order_relaxed) == nullptr);
  slot.store(context, std::memory_order_release);
  return AckId::CreateForMessage(id);
}

SendMessageContext* SendingMultiPartMessageRegistry::Remove(AckId ack_id) {
  const uint32_t id = ack_id.id();
  // The id comes from the peer's acknowledgement: one outside the range finds nothing.
  if (id < ID_RANGE_OFFSET || id >= kNumAckIds + ID_RANGE_OFFSET) return nullptr;
  SendMessageContext* context =
      slots_[id - ID_RANGE_OFFSET].context.exchange(nullptr, std::memory_order_acq_rel);
  if (context == nullptr) return nullptr;
  KCHECK_AS(free_ids_queue_.Push(id), "free_ids_queue_.Push(id)");
  return context;
}

void SendingMultiPartMessageRegistry::RemoveAndFailAll(QueuePairGeneration* generation,
                                                       const std::function<void()>& on_removed) {
  for (uint32_t index = 0; index < kNumAckIds; ++index) {
    SendMessageContext* context = slots_[index].context.exchange(nullptr);
    if (context == nullptr) continue;
    KCHECK_AS(free_ids_queue_.Push(index + ID_RANGE_OFFSET),
              "free_ids_queue_.Push(index + ID_RANGE_OFFSET)");
    context->Fail("Request was waiting for ACK when QueuePair Generation ended",
                  generation->generation_id());
    if (on_removed) on_removed();
    generation->UnregisterNonOwning(QueuePairGeneration::kSendWithRdmaInProgress);
    delete context;
  }
}

}  // namespace kelvane::rdma
