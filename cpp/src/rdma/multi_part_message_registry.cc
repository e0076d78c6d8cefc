#include "rdma/multi_part_message_registry.h"

#include "rdma/queue_pair_generation.h"
#include "rdma/send_message_context.h"
#include "util/logging.h"

namespace kelvane::rdma {

namespace {

constexpr uint32_t IndexOf(uint32_t word) { return word & 0xffff; }
constexpr uint32_t CounterOf(uint32_t word) { return word >> 16; }
// `index` with the counter after `previous`'s.
constexpr uint32_t NextWord(uint32_t previous, uint32_t index) {
  return ((CounterOf(previous) + 1) & 0xffff) << 16 | index;
}

}  // namespace

BoundedIdQueue::BoundedIdQueue() {
  free_top_.value.store(kNone);
  for (uint32_t i = 0; i < kNumNodes; ++i) PushFreeNode(kNumNodes - 1 - i);
  const uint32_t dummy = PopFreeNode();
  nodes_[dummy].link.store(NextWord(nodes_[dummy].link.load(), kNone));
  head_.value.store(dummy);
  tail_.value.store(dummy);
}

void BoundedIdQueue::PushFreeNode(uint32_t index) {
  while (true) {
    uint32_t top = free_top_.value.load();
    nodes_[index].link.store(NextWord(nodes_[index].link.load(), IndexOf(top)));
    if (free_top_.value.compare_exchange_weak(top, NextWord(top, index))) return;
  }
}

uint32_t BoundedIdQueue::PopFreeNode() {
  while (true) {
    uint32_t top = free_top_.value.load();
    if (IndexOf(top) == kNone) return kNone;
    const uint32_t next = nodes_[IndexOf(top)].link.load();
    if (free_top_.value.compare_exchange_weak(top, NextWord(top, IndexOf(next)))) {
      return IndexOf(top);
    }
  }
}

bool BoundedIdQueue::Pop(uint32_t* id) {
  while (true) {
    uint32_t head = head_.value.load();
    uint32_t tail = tail_.value.load();
    const uint32_t next = nodes_[IndexOf(head)].link.load();
    if (head != head_.value.load()) continue;
    if (IndexOf(head) == IndexOf(tail)) {
      if (IndexOf(next) == kNone) return false;
      tail_.value.compare_exchange_strong(tail, NextWord(tail, IndexOf(next)));
      continue;
    }
    if (IndexOf(next) == kNone) continue;  // a stale read; head has moved on
    const uint32_t value = nodes_[IndexOf(next)].id.load();
    if (head_.value.compare_exchange_strong(head, NextWord(head, IndexOf(next)))) {
      PushFreeNode(IndexOf(head));
      *id = value;
      return true;
    }
  }
}

bool BoundedIdQueue::Push(uint32_t id) {
  const uint32_t node = PopFreeNode();
  if (node == kNone) return false;
  nodes_[node].id.store(id);
  nodes_[node].link.store(NextWord(nodes_[node].link.load(), kNone));
  uint32_t tail;
  while (true) {
    tail = tail_.value.load();
    uint32_t next = nodes_[IndexOf(tail)].link.load();
    if (tail != tail_.value.load()) continue;
    if (IndexOf(next) == kNone) {
      if (nodes_[IndexOf(tail)].link.compare_exchange_strong(next, NextWord(next, node))) break;
    } else {
      tail_.value.compare_exchange_strong(tail, NextWord(tail, IndexOf(next)));
    }
  }
  tail_.value.compare_exchange_strong(tail, NextWord(tail, node));
  return true;
}

SendingMultiPartMessageRegistry::SendingMultiPartMessageRegistry() {
  for (uint32_t id = ID_RANGE_OFFSET; id < kNumAckIds + ID_RANGE_OFFSET; ++id) {
    KCHECK(free_ids_queue_.Push(id));
  }
}

AckId SendingMultiPartMessageRegistry::Insert(SendMessageContext* context) {
  uint32_t id = 0;
  KCHECK_AS(free_ids_queue_.Pop(&id), "free_ids_queue_.Pop(&id)");
  SendMessageContext* previous = slots_[id - ID_RANGE_OFFSET].context.exchange(context);
  KCHECK(previous == nullptr);
  return AckId::CreateForMessage(id);
}

SendMessageContext* SendingMultiPartMessageRegistry::Remove(AckId ack_id) {
  const uint32_t id = ack_id.id();
  KCHECK(id >= ID_RANGE_OFFSET && id < kNumAckIds + ID_RANGE_OFFSET);
  SendMessageContext* context = slots_[id - ID_RANGE_OFFSET].context.exchange(nullptr);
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
