/*
 * Posts, forwards or cancels the entries that wait in a queue pair's verb queues. A
 * QueuedRdmaMessage passes two bounds: leaving the window, it is submitted to the send verb queue,
 * and PostMessage is reached from there. Messages move from owner to owner, so an entry is spent
 * after Post. CancelQueuedWork fails the messages still waiting.
 */
#include "rdma/verb_queue.h"

#include "rdma/send_message_context.h"
#include "util/logging.h"

namespace kelvane::rdma {

// Defined here because the unique_ptr member needs the complete SendMessageContext, which the
// header only declares.
QueuedVerb::QueuedVerb() = default;
QueuedVerb::QueuedVerb(std::unique_ptr<SendMessageContext> message)
    : message_(std::move(message)) {}
QueuedVerb::QueuedVerb(uint32_t ack_id, int64_t generation_id)
    : ack_id_(ack_id), generation_id_(generation_id) {}
QueuedVerb::QueuedVerb(QueuedVerb&&) noexcept = default;
QueuedVerb& QueuedVerb::operator=(QueuedVerb&&) noexcept = default;
QueuedVerb::~QueuedVerb() = default;

void QueuedVerb::PostNow(VerbQueueOwner* queue_pair, std::unique_ptr<SendMessageContext> message) {
  queue_pair->PostMessage(std::move(message));
}

void QueuedVerb::PostNow(VerbQueueOwner* queue_pair, uint32_t ack_id, int64_t generation_id) {
  queue_pair->PostAck(ack_id, generation_id);
}

void QueuedVerb::Post(VerbQueueOwner* queue_pair) {
  // A moved-from entry looks like an ACK, so Post must run once per entry.
  if (message_ != nullptr) {
    queue_pair->PostMessage(std::move(message_));
  } else {
    queue_pair->PostAck(ack_id_, generation_id_);
  }
}

void QueuedVerb::CancelBacklogged(VerbQueueOwner* queue_pair, int64_t generation_id) {
  if (message_ == nullptr) return;
  // Read before the reset destroys the message. The window place is freed last, as OnVerbCompleted
  // may submit the next window message to the send verb queue at once.
  const bool has_rdma_parts = message_->HasRdmaParts();
  message_->Fail("Canceled while in queue for PostSend", generation_id);
  message_.reset();
  if (has_rdma_parts) queue_pair->rdma_message_window().OnVerbCompleted();
}

QueuedRdmaMessage::QueuedRdmaMessage() = default;
QueuedRdmaMessage::QueuedRdmaMessage(std::unique_ptr<SendMessageContext> message)
    : message_(std::move(message)) {}
QueuedRdmaMessage::QueuedRdmaMessage(QueuedRdmaMessage&&) noexcept = default;
QueuedRdmaMessage& QueuedRdmaMessage::operator=(QueuedRdmaMessage&&) noexcept = default;
QueuedRdmaMessage::~QueuedRdmaMessage() = default;

void QueuedRdmaMessage::PostNow(VerbQueueOwner* queue_pair,
                                std::unique_ptr<SendMessageContext> message) {
  queue_pair->send_verb_queue().Submit(std::move(message));
}

void QueuedRdmaMessage::Post(VerbQueueOwner* queue_pair) { PostNow(queue_pair, std::move(message_)); }

void QueuedRdmaMessage::CancelBacklogged(VerbQueueOwner* /*queue_pair*/, int64_t generation_id) {
  KCHECK(message_ != nullptr);
  message_->Fail("Canceled while in queue for ACK ID limit", generation_id);
  message_.reset();
}

void CancelQueuedWork(VerbQueueOwner* queue_pair, const std::function<int64_t()>& generation_id) {
  int64_t generation = generation_id();
  QueuedVerb verb;
  while (queue_pair->send_verb_queue().TakePending(&verb)) {
    verb.CancelBacklogged(queue_pair, generation);
  }
  QueuedRdmaRead read;
  // Reads carry no callback to fail, so taking them out is enough.
  while (queue_pair->rdma_read_queue().TakePending(&read)) {
  }
  generation = generation_id();
  QueuedRdmaMessage message;
  while (queue_pair->rdma_message_window().TakePending(&message)) {
    message.CancelBacklogged(queue_pair, generation);
  }
}

}  // namespace kelvane::rdma
