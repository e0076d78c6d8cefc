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

// A bounded FIFO of ids: a ring of kCapacity cells, each with a sequence number that says
// whether it waits for a push or a pop of a given position (one compare-and-swap of the tail or
// head position per operation, no allocation, no lock). Head and tail count positions in 64
// bits, so a position is never reused. An operation that finds its cell claimed by a push or
// pop still in progress on another thread waits for that one to finish. Cells, head and tail
// sit on cache lines of their own. All methods are thread-safe.
class BoundedIdQueue {
 public:
  static constexpr uint32_t kCapacity = 16;

  BoundedIdQueue();
  // False when the queue is empty.
  bool Pop(uint32_t* id);
  // False when the queue is full (more than kCapacity ids).
  bool Push(uint32_t id);

 private:
  struct alignas(64) Cell {
    // Equal to the position: free for that push; the position + 1: holds that push's id.
    std::atomic<uint64_t> sequence{0};
    uint32_t id = 0;
  };
  struct alignas(64) Position {
    std::atomic<uint64_t> value{0};
  };

  std::array<Cell, kCapacity> cells_;
  Position head_;
  Position tail_;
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
  // The context of `ack_id`, or null when its slot is empty or the id is outside 1 to 16 (a
  // peer's acknowledgement never ends the process).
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
