// `VerbQueue` puts one bound of a queue pair in front of it: work is posted at once while fewer
// than the capacity are outstanding, and otherwise waits in a `ConcurrentQueue` until a
// completion frees a slot. A queue pair owns three: the send verb queue (500 sends: messages,
// ACKs and keep-alives), the RDMA read queue (16 reads) and the RDMA message window (16
// messages with RDMA parts waiting for their ACK; they pass on to the send verb queue).
//
// Thread safety: Submit and SubmitKeepAlive run on any sending thread, OnVerbCompleted on
// completion threads and on threads whose post failed. The queue takes no lock of its own on
// the fast path (one atomic add) and holds none while it posts; the owner's post operations
// take what they need.
#pragma once

#include <infiniband/verbs.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/cpu_set.h"
#include "rdma/concurrent_queue.h"

namespace kelvane::rdma {

class SendMessageContext;
class QueuedVerb;
class QueuedRdmaRead;
class QueuedRdmaMessage;
template <typename T>
class VerbQueue;

// What the verb queues need of their queue pair. The post operations report their own
// failures; each gives its slot back with OnVerbCompleted where the queue pair's rules say so.
class VerbQueueOwner {
 public:
  virtual ~VerbQueueOwner() = default;
  // Posts a send of `message`, which it consumes.
  virtual void PostMessage(std::unique_ptr<SendMessageContext> message) = 0;
  // Posts the acknowledgement `ack_id` of a packet of generation `generation_id`.
  virtual void PostAck(uint32_t ack_id, int64_t generation_id) = 0;
  virtual void PostKeepAlive() = 0;
  // Posts a prepared RDMA READ; `work_request` and its element are only valid during the call.
  virtual void PostRdmaRead(ibv_send_wr* work_request) = 0;
  virtual VerbQueue<QueuedVerb>& send_verb_queue() = 0;
  virtual VerbQueue<QueuedRdmaRead>& rdma_read_queue() = 0;
  virtual VerbQueue<QueuedRdmaMessage>& rdma_message_window() = 0;
};

template <typename T>
class VerbQueue {
 public:
  static constexpr int32_t kSendCapacity = 500;
  static constexpr int32_t kRdmaReadCapacity = 16;
  static constexpr int32_t kRdmaMessageCapacity = 16;

  // `queue_pair` must outlive the queue.
  VerbQueue(VerbQueueOwner* queue_pair, int32_t capacity)
      : queue_pair_(queue_pair),
        pending_(10 * static_cast<int64_t>(GetNumberOfUsableCpus())),
        capacity_(capacity) {}
  VerbQueue(const VerbQueue&) = delete;
  VerbQueue& operator=(const VerbQueue&) = delete;

  // Posts through the queue pair at once (T::PostNow with `args`) while below the capacity,
  // else keeps T(args) pending. Never fails.
  template <typename... Args>
  void Submit(Args&&... args) {
    if (in_flight_.fetch_add(1) < capacity_) {
      T::PostNow(queue_pair_, std::forward<Args>(args)...);
      return;
    }
    in_flight_.fetch_sub(1);
    pending_.Push(T(std::forward<Args>(args)...));
    // The last outstanding request may have completed between the count and the push and
    // found nothing to pass its slot to.
    PostPendingWhileRoom();
  }

  // Posts a keep-alive while below the capacity; drops it otherwise.
  void SubmitKeepAlive() {
    static_assert(std::is_same_v<T, QueuedVerb>, "keep-alives go through the send verb queue");
    if (in_flight_.fetch_add(1) < capacity_) {
      queue_pair_->PostKeepAlive();
      return;
    }
    in_flight_.fetch_sub(1);
    PostPendingWhileRoom();
  }

  // One work request of this queue finished (or was not posted after all): its slot passes to
  // the oldest pending entry, or is released.
  void OnVerbCompleted() {
    // Looking first spares the pop's two counter updates when nothing waits, the usual case.
    if (pending_.size() > 0) {
      T entry;
      if (pending_.TryPop(&entry)) {
        entry.Post(queue_pair_);
        return;
      }
    }
    in_flight_.fetch_sub(1);
    // A submitter may have pushed after the pop looked and seen the queue still full.
    PostPendingWhileRoom();
  }

  // Takes the oldest pending entry out without posting it (the end of a drain).
  bool TakePending(T* out) { return pending_.TryPop(out); }

  // "in flight: 3/500, queued: 0".
  std::string VerbQueueToString() const {
    return "in flight: " + std::to_string(in_flight_.load()) + "/" + std::to_string(capacity_) +
           ", queued: " + std::to_string(pending_.size());
  }

  int32_t in_flight() const { return in_flight_.load(); }
  int64_t queued() const { return pending_.size(); }
  int32_t capacity() const { return capacity_; }

 private:
  // Takes free slots for pending entries until none is free or none is pending. Every drop of
  // the count is followed by this, and a slot is only taken below the capacity (so it never
  // makes another thread back out), so no entry is left behind with a slot free.
  void PostPendingWhileRoom() {
    while (pending_.size() > 0) {
      int32_t current = in_flight_.load();
      do {
        if (current >= capacity_) return;
      } while (!in_flight_.compare_exchange_weak(current, current + 1));
      T entry;
      if (!pending_.TryPop(&entry)) {
        in_flight_.fetch_sub(1);
        continue;
      }
      entry.Post(queue_pair_);
    }
  }

  VerbQueueOwner* const queue_pair_;
  ConcurrentQueue<T> pending_;
  const int32_t capacity_;
  // Posted and not completed, plus for a moment the submitters that are about to back out.
  std::atomic<int32_t> in_flight_{0};
};

// An entry of the send verb queue: a message, or an ACK when the message is null.
class QueuedVerb {
 public:
  QueuedVerb();
  explicit QueuedVerb(std::unique_ptr<SendMessageContext> message);
  QueuedVerb(uint32_t ack_id, int64_t generation_id);
  QueuedVerb(QueuedVerb&&) noexcept;
  QueuedVerb& operator=(QueuedVerb&&) noexcept;
  ~QueuedVerb();

  static void PostNow(VerbQueueOwner* queue_pair, std::unique_ptr<SendMessageContext> message);
  static void PostNow(VerbQueueOwner* queue_pair, uint32_t ack_id, int64_t generation_id);
  void Post(VerbQueueOwner* queue_pair);
  // Fails a message with "Canceled while in queue for PostSend" (freeing its place in the RDMA
  // message window when it has RDMA parts); drops an ACK.
  void CancelBacklogged(VerbQueueOwner* queue_pair, int64_t generation_id);

  const SendMessageContext* message() const { return message_.get(); }
  uint32_t ack_id() const { return ack_id_; }
  int64_t generation_id() const { return generation_id_; }

 private:
  std::unique_ptr<SendMessageContext> message_;
  uint32_t ack_id_ = 0;
  int64_t generation_id_ = -1;
};

// An entry of the RDMA read queue: copies of a prepared READ and of its one element, since
// the submitter's storage ends with the call.
class QueuedRdmaRead {
 public:
  QueuedRdmaRead() = default;
  QueuedRdmaRead(const ibv_send_wr* work_request, const ibv_sge* element)
      : work_request_(*work_request), element_(*element) {}

  static void PostNow(VerbQueueOwner* queue_pair, ibv_send_wr* work_request,
                      const ibv_sge* /*element*/) {
    queue_pair->PostRdmaRead(work_request);
  }
  void Post(VerbQueueOwner* queue_pair) {
    work_request_.sg_list = &element_;
    queue_pair->PostRdmaRead(&work_request_);
  }

 private:
  ibv_send_wr work_request_{};
  ibv_sge element_{};
};

// An entry of the RDMA message window: a message with RDMA parts, never null.
class QueuedRdmaMessage {
 public:
  QueuedRdmaMessage();
  explicit QueuedRdmaMessage(std::unique_ptr<SendMessageContext> message);
  QueuedRdmaMessage(QueuedRdmaMessage&&) noexcept;
  QueuedRdmaMessage& operator=(QueuedRdmaMessage&&) noexcept;
  ~QueuedRdmaMessage();

  // Passes the message on to the send verb queue.
  static void PostNow(VerbQueueOwner* queue_pair, std::unique_ptr<SendMessageContext> message);
  void Post(VerbQueueOwner* queue_pair);
  // Fails the message with "Canceled while in queue for ACK ID limit"; fatal without one.
  void CancelBacklogged(VerbQueueOwner* queue_pair, int64_t generation_id);

  const SendMessageContext* message() const { return message_.get(); }

 private:
  std::unique_ptr<SendMessageContext> message_;
};

// Empties the three verb queues of `queue_pair` once its draining generation is quiet: the
// send verb queue's messages are cancelled (a message with RDMA parts frees its window place,
// which may move the next window message into the send verb queue, cancelled by the same
// loop), ACKs dropped, reads discarded, then the window's messages cancelled.
// `generation_id` is read before the first and before the last queue. In-flight counts stay:
// the flushed work requests complete and give their slots back.
void CancelQueuedWork(VerbQueueOwner* queue_pair, const std::function<int64_t()>& generation_id);

}  // namespace kelvane::rdma
