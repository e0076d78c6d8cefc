// `SendingMultiPartMessageRegistry` keeps the send contexts of messages with RDMA parts until
// the receiver acknowledges them, under ACK ids 1 to 16, one registry per queue pair. Insert
// runs on posting threads, Remove on completion threads and RemoveAndFailAll on the thread that
// completes a drain; slots change only by atomic exchange, so a context is taken out exactly
// once, and no lock is taken anywhere. No allocation after construction.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

#include "rdma/work_request_id.h"

namespace kelvane::rdma {

class QueuePairGeneration;
class SendMessageContext;

// A bounded lock-free FIFO of ids (the two-pointer queue of Michael and Scott over node
// indices; every link, head, tail and free-stack word carries a 16-bit change counter against
// reuse of an index between its read and its compare-and-swap). Every node, the head, the tail
// and the free-stack top sit on cache lines of their own. All methods are thread-safe.
class BoundedIdQueue {
 public:
  static constexpr uint32_t kCapacity = 16;

  BoundedIdQueue();
  // False when the queue is empty.
  bool Pop(uint32_t* id);
  // False when no free node is left (more than kCapacity ids).
  bool Push(uint32_t id);

 private:
  static constexpr uint32_t kNumNodes = kCapacity + 1;
  static constexpr uint32_t kNone = kNumNodes;
  struct alignas(64) Node {
    std::atomic<uint32_t> link{0};
    std::atomic<uint32_t> id{0};
  };
  struct alignas(64) Word {
    std::atomic<uint32_t> value{0};
  };

  void PushFreeNode(uint32_t index);
  uint32_t PopFreeNode();

  std::array<Node, kNumNodes> nodes_;
  Word head_;
  Word tail_;
  Word free_top_;
};

class SendingMultiPartMessageRegistry {
 public:
  static constexpr uint32_t ID_RANGE_OFFSET = 1;
  static constexpr uint32_t kNumAckIds = 16;

  SendingMultiPartMessageRegistry();
  // Contexts still held are the queue pair's to fail before it goes.
  ~SendingMultiPartMessageRegistry() = default;

  // The oldest free id, as a message ACK id; fatal when all 16 are taken (the queue pair's
  // window admits at most 16).
  AckId Insert(SendMessageContext* context);
  // The context of `ack_id` (fatal outside 1 to 16), or null when its slot is empty.
  SendMessageContext* Remove(AckId ack_id);
  // Fails every held context in id order with "Request was waiting for ACK when QueuePair
  // Generation ended", calls `on_removed` (may be empty; the queue pair frees a window place),
  // unregisters operation 0 of `generation` and destroys the context.
  void RemoveAndFailAll(QueuePairGeneration* generation,
                        const std::function<void()>& on_removed = nullptr);

 private:
  struct alignas(64) Slot {
    std::atomic<SendMessageContext*> context{nullptr};
  };
  std::array<Slot, kNumAckIds> slots_;
  BoundedIdQueue free_ids_queue_;
};

}  // namespace kelvane::rdma
