// The posting half of `QueuePair` (rdma/queue_pair.h): messages, ACKs, keep-alives, RDMA reads
// and client receives. A post the device refuses never ends the process: the work's owner
// fails and the verbs queue pair goes to ERR, which fails the connection.
#include <cerrno>
#include <utility>

#include "base/string_util.h"
#include "net/buffer_pool.h"
#include "net/scoped_global_buffer_pool.h"
#include "rdma/queue_pair.h"
#include "rdma/queue_pair_metrics.h"
#include "rdma/receive_message_context.h"
#include "rdma/registered_buffer_allocator.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane::rdma {

namespace {

// The direct bytes that fit one packet next to its header.
constexpr int64_t kMaxSmallMessageSize = kVerbsPacketSize - kMessageFormatSize;

}  // namespace

// Runs with `state_mutex_` already held by the caller. In ERR a refusal needs no further
// transition, so the call does nothing there.
void QueuePair::FailAfterRefusedPostUnmutexed() {
  // A refusal on a live queue pair (ENOMEM, a device fault) would leave its work half-posted:
  // moving to ERR flushes the rest and fails the connection on both ends.
  if (GetQueuePairState() != IBV_QPS_ERR) SetToErrorStateUnmutexed();
}

// Counts the message and hands it to a queue. The metrics are updated before anything is posted,
// so a message that later fails is included in them.
void QueuePair::SendMessage(std::vector<BufferView> buffers, int32_t call_id,
                            int32_t response_number, SendMessageContext::Callback callback) {
  // The id is taken at submission, before any waiting in a queue. A FIFO receiver sorts by it, so
  // the order of these calls is the order of delivery.
  const uint32_t packet_id = NextPacketId();
  const auto num_buffers = static_cast<int64_t>(buffers.size());
  auto message = std::make_unique<SendMessageContext>(packet_id, call_id, GetContextId().Get(),
                                                      response_number, std::move(callback),
                                                      std::move(buffers), max_send_sge_);
  const int64_t direct = message->total_size();
  const auto rdma = static_cast<int64_t>(message->total_rdma_data_size());
  metrics_->bytes_tx.IncrementBy(direct);
  metrics_->message_size_direct.Add(direct, 1);
  // The test uses the full size, RDMA parts included. A message of 100 direct bytes and 200 RDMA
  // bytes counts as small if 300 bytes fit, even though it was not sent direct-only.
  if (direct + rdma <= kMaxSmallMessageSize) {
    metrics_->buffers_per_small_message.Add(num_buffers, 1);
  }
  metrics_->buffers_per_message.Add(num_buffers, 1);
  metrics_->message_size_including_rdma_parts.Add(direct + rdma, 1);
  if (message->HasRdmaParts()) metrics_->messages_with_rdma.IncrementBy(1);
  SubmitMessage(std::move(message));
}

// A message with RDMA parts is subject to two limits: the window slot comes back with the peer's
// ACK, the send slot with the completion of the send. Other messages need the send slot alone.
void QueuePair::SubmitMessage(std::unique_ptr<SendMessageContext> message) {
  if (message->HasRdmaParts()) {
    rdma_message_window_.Submit(std::move(message));
  } else {
    send_verb_queue_.Submit(std::move(message));
  }
}

// Called for a message that holds its slots. Either the post succeeds and the completion side
// takes over the message and the slots, or both are dealt with here.
void QueuePair::PostMessage(std::unique_ptr<SendMessageContext> message) {
  // Read up front because the message is already destroyed when the slots are given back below.
  const bool has_rdma_parts = message->HasRdmaParts();
  const PostResult result = PostMessageInternal(message.get());
  if (result.posted) {
    // The work request owns it until its completion (or, with RDMA parts, its ACK).
    static_cast<void>(message.release());
    return;
  }
  // PostMessageInternal stores the id before each of its returns, so the sender is told of the
  // failure under a real generation.
  KCHECK(result.generation_id >= 0);
  // The state lock is no longer held at this point, so whatever the failure triggers does not run
  // under it.
  message->Fail("Could not post send", result.generation_id);
  message.reset();
  // No completion will arrive for this message, so its send slot is returned by hand, and below it
  // the window slot if it had one. Without this each failed post would shrink the windows.
  send_verb_queue_.OnVerbCompleted();
  if (has_rdma_parts) rdma_message_window_.OnVerbCompleted();
}

// Has three outcomes: posted; not CONNECTED, where nothing was registered; and refused by the
// device, where each registration is undone. The last two both return `posted` as false. After a
// successful post the message must not be touched, since its completion may already have deleted
// it.
QueuePair::PostResult QueuePair::PostMessageInternal(SendMessageContext* message) {
  const bool has_rdma_parts = message->HasRdmaParts();
  ibv_send_wr work_request{};
  // The id carries the message pointer and its kind. The kind decides who deletes the message: the
  // send completion without RDMA parts, the ACK with them.
  work_request.wr_id = WorkRequestId::ForSendMessage(message, has_rdma_parts).value();
  // The verbs structure takes a non-const pointer, although posting a send does not write to the
  // list.
  work_request.sg_list = const_cast<ibv_sge*>(message->sge_list().data());
  work_request.num_sge = message->ibv_sge_list_size();
  work_request.opcode = IBV_WR_SEND;
  // Without this flag a successful send might produce no completion, and its slot and generation
  // registration would never be returned.
  work_request.send_flags = IBV_SEND_SIGNALED;
  // The device may have granted less inline room than the option asks for.
  if (message->IsInline() && message->total_size() <= static_cast<int64_t>(max_inline_data_)) {
    // With inline sends the post call copies the bytes into the work request, so the device does
    // not read the buffers afterwards.
    work_request.send_flags |= IBV_SEND_INLINE;
    metrics_->inline_messages.IncrementBy(1);
  }

  PostResult result;
  bool refused = false;
  {
    // Held from the state check through the post. A drain needs the lock exclusively, so it cannot
    // start between the two, while several threads can still post at once.
    ReaderLock lock(&state_mutex_);
    // Taken before the state check because PostMessage also needs it for the not-connected return.
    result.generation_id = generation_.generation_id();
    if (state_ != State::CONNECTED) return result;
    // Must precede the post: HandleSendCompletion reads the generation from the message.
    message->SetQueuePairGeneration(&generation_);
    AckId ack_id;
    if (has_rdma_parts) {
      // Inserted before the post, since the peer's ACK looks the message up by this id and may
      // arrive at once. The id travels as immediate data next to the packet.
      ack_id = multi_part_registry_.Insert(message);
      message->SetAckId(ack_id);
      work_request.opcode = IBV_WR_SEND_WITH_IMM;
      work_request.imm_data = ack_id.ToImmediateData();
      // Counted without ownership, so a message still waiting for its ACK does not hold up a
      // drain. The ownership taken next covers the send itself.
      generation_.RegisterNonOwning(QueuePairGeneration::kSendWithRdmaInProgress);
    }
    // Registered before the post. If the completion came first, it would take the counter from 0
    // to -1, which is fatal.
    generation_.Register(QueuePairGeneration::kSendVerbsPosted);
    KCHECK_AS(work_request.num_sge <= max_send_sge_,
              "work_request.num_sge <= kMaxSendScatterGatherElements")
        << work_request.num_sge;
    ibv_send_wr* bad_work_request = nullptr;
    // The call returns the error number itself, so `rc` is what gets logged, not `errno`.
    const int rc = ibv_post_send(qp_, &work_request, &bad_work_request);
    if (rc == 0) {
      result.posted = true;
      return result;
    }
    KLOG_ERROR << "qp=" << qp_->qp_num
               << ": Could not post send WR (message): " << ErrnoToString(rc) << " "
               << ToStringUnmutexed() << " when sending packet id=" << message->packet_id();
    FailAfterRefusedPostUnmutexed();
    if (has_rdma_parts) {
      // PostMessage deletes the message after this returns; an entry left in the registry would
      // point to freed memory.
      multi_part_registry_.Remove(ack_id);
      generation_.UnregisterNonOwning(QueuePairGeneration::kSendWithRdmaInProgress);
    }
    // Set for a refusal alone. The early return for a queue pair that is not CONNECTED has no
    // registration to undo.
    refused = true;
  }
  // Outside the lock: this may end a drain, which takes it exclusively.
  if (refused) generation_.Unregister(QueuePairGeneration::kSendVerbsPosted);
  return result;
}

// Uses a send slot that the queue has already granted. An ACK is posted only if its generation is
// still current: with `generation_id` 4 and the queue pair at 5 it is dropped and just the slot is
// returned.
void QueuePair::PostAck(uint32_t ack_id, int64_t generation_id) {
  bool refused = false;
  {
    ReaderLock lock(&state_mutex_);
    if (state_ == State::CONNECTED && generation_id == generation_.generation_id()) {
      ibv_send_wr work_request{};
      // An ACK has no payload and no context object. The id says merely which of the two kinds it
      // is, and the completion handler has nothing to delete.
      work_request.wr_id = WorkRequestId::ForAckOrKeepAlive(false).value();
      work_request.opcode = IBV_WR_SEND_WITH_IMM;
      work_request.send_flags = IBV_SEND_SIGNALED;
      work_request.imm_data = AckId(ack_id).ToImmediateData();
      generation_.Register(QueuePairGeneration::kSendVerbsPosted);
      ibv_send_wr* bad_work_request = nullptr;
      const int rc = ibv_post_send(qp_, &work_request, &bad_work_request);
      // The completion now owes the slot and the registration, so the code after the block must
      // not run.
      if (rc == 0) return;
      KLOG_ERROR << "qp=" << qp_->qp_num
                 << ": Could not post send WR (for ack): " << ErrnoToString(rc) << " "
                 << ToStringUnmutexed();
      FailAfterRefusedPostUnmutexed();
      refused = true;
    } else if (state_ == State::CONNECTED) {
      // ACKs carry the generation of our own receive: a newer one cannot exist.
      KCHECK_AS(generation_.generation_id() > generation_id,
                "generation_.generation_id() > generation_id_to_ack")
          << "qp=" << qp_->qp_num << ": " << generation_id;
    }
  }
  if (refused) generation_.Unregister(QueuePairGeneration::kSendVerbsPosted);
  // Not posted: the slot goes to the next waiting entry.
  send_verb_queue_.OnVerbCompleted();
}

// Takes no generation id, unlike PostAck: a keep-alive belongs to whichever generation is live
// when it is posted.
void QueuePair::PostKeepAlive() {
  bool refused = false;
  {
    ReaderLock lock(&state_mutex_);
    if (state_ == State::CONNECTED) {
      ibv_send_wr work_request{};
      work_request.wr_id = WorkRequestId::ForAckOrKeepAlive(true).value();
      work_request.opcode = IBV_WR_SEND_WITH_IMM;
      work_request.send_flags = IBV_SEND_SIGNALED;
      // Zero is the mark of a keep-alive: the receiver tests for it before it decodes an ACK id,
      // so an ACK id must never encode to 0.
      work_request.imm_data = 0;
      generation_.Register(QueuePairGeneration::kSendVerbsPosted);
      ibv_send_wr* bad_work_request = nullptr;
      const int rc = ibv_post_send(qp_, &work_request, &bad_work_request);
      if (rc == 0) return;
      KLOG_ERROR << "qp=" << qp_->qp_num
                 << ": Could not post send WR (for keep-alive): " << ErrnoToString(rc) << " "
                 << ToStringUnmutexed();
      FailAfterRefusedPostUnmutexed();
      refused = true;
    }
  }
  if (refused) generation_.Unregister(QueuePairGeneration::kSendVerbsPosted);
  // A keep-alive that was not posted gives its slot back too, or every one would shrink the
  // send window for good.
  send_verb_queue_.OnVerbCompleted();
}

// The last send time is set by successful send completions from the coarse steady clock, so
// `now_nanos` has to come from the same clock. Regular traffic therefore suppresses keep-alives,
// and an age of exactly the interval does not send one yet.
void QueuePair::MaybeSendKeepAlive(int64_t now_nanos) {
  if (now_nanos - GetLastSendTime() > kKeepAliveIntervalNanos) send_verb_queue_.SubmitKeepAlive();
}

// Sends regardless of how recently the queue pair was used.
void QueuePair::SendKeepAlive() { send_verb_queue_.SubmitKeepAlive(); }

// Posts one read whose slot is already granted. On refusal it does what the completion would have
// done: it reports the failure to the receive context and returns the slot.
void QueuePair::PostRdmaRead(ibv_send_wr* work_request) {
  KCHECK_AS(work_request->num_sge <= max_send_sge_,
            "work_request->num_sge <= kMaxSendScatterGatherElements")
      << work_request->num_sge;
  ibv_send_wr* bad_work_request = nullptr;
  const int rc = ibv_post_send(qp_, work_request, &bad_work_request);
  if (rc == 0) return;
  {
    ReaderLock lock(&state_mutex_);
    KLOG_ERROR << "qp=" << qp_->qp_num << ": Could not post RDMA READ WR: " << ErrnoToString(rc)
               << " " << ToStringUnmutexed();
    FailAfterRefusedPostUnmutexed();
  }
  const WorkRequestId id(work_request->wr_id);
  // Checked before the id is read as a receive context pointer, because other kinds of id carry
  // other pointers.
  KCHECK(id.GetType() == WorkRequestId::Type::RDMA_DATA_READ ||
         id.GetType() == WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ);
  // May finish (and delete) the receive context.
  id.GetReceiveMessageContext()->RecordReadFailure(
      id.GetType() == WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ);
  // The read never reaches the device, so no completion would give its slot back.
  rdma_read_queue_.OnVerbCompleted();
}

// Builds one read request for each entry but posts none. The peer's address and key form the
// source, and a piece of the context's data buffer is the target.
std::unique_ptr<PreparedRdmaRead[]> QueuePair::PrepareRemoteDataReads(
    ReceiveMessageContext* context, int32_t count, const MessageFormatRdmaEntry* first_entry) {
  auto reads = std::make_unique<PreparedRdmaRead[]>(static_cast<size_t>(count));
  // One key serves all the reads, since their targets lie in the same data buffer.
  const uint32_t local_key =
      RegisteredBufferAllocator::GetLocalKey(context->GetDataBuffer(), GetContextId());
  for (int32_t i = 0; i < count; ++i) {
    const MessageFormatRdmaEntry& entry = first_entry[i];
    // The receive context refused packets with empty parts.
    KCHECK(entry.length > 0);
    PreparedRdmaRead& read = reads[static_cast<size_t>(i)];
    // Targets are claimed in entry order, so the entries must be passed in the order in which the
    // message lists its parts.
    read.element.addr = reinterpret_cast<uint64_t>(context->ConsumeReadTarget(entry.length));
    read.element.length = entry.length;
    read.element.lkey = local_key;
    read.work_request.wr_id = WorkRequestId::ForDataRead(context).value();
    read.work_request.opcode = IBV_WR_RDMA_READ;
    read.work_request.send_flags = IBV_SEND_SIGNALED;
    // The request points into its own array element, so the array must stay in place until the
    // reads have been submitted.
    read.work_request.sg_list = &read.element;
    read.work_request.num_sge = 1;
    read.work_request.wr.rdma.remote_addr = entry.address;
    read.work_request.wr.rdma.rkey = entry.rkey;
    // Counted while preparing, so a read that fails later is included.
    metrics_->bytes_remote_read.IncrementBy(entry.length);
  }
  return reads;
}

// Fetches the peer's table of further parts. When this read completes,
// HandleExtendedMultiPartTable validates the table and starts the reads it lists.
void QueuePair::SendExtendedPartsTableRead(ReceiveMessageContext* context,
                                           const MessageFormatRdmaEntry& table_entry) {
  KCHECK(table_entry.length > 0);
  BufferView& table = context->GetExtendedPartsTable();
  // The device writes as many bytes as the entry announces, so the local table buffer has to be at
  // least that large.
  KCHECK(static_cast<int64_t>(table_entry.length) <= table.size());
  PreparedRdmaRead read;
  read.element.addr = reinterpret_cast<uint64_t>(table.data());
  read.element.length = table_entry.length;
  read.element.lkey = RegisteredBufferAllocator::GetLocalKey(table, GetContextId());
  read.work_request.wr_id = WorkRequestId::ForExtendedPartsTableRead(context).value();
  read.work_request.opcode = IBV_WR_RDMA_READ;
  read.work_request.send_flags = IBV_SEND_SIGNALED;
  read.work_request.sg_list = &read.element;
  read.work_request.num_sge = 1;
  read.work_request.wr.rdma.remote_addr = table_entry.address;
  read.work_request.wr.rdma.rkey = table_entry.rkey;
  metrics_->bytes_remote_read.IncrementBy(table_entry.length);
  // `read` lives in this stack frame, so neither pointer may be used after Submit returns.
  rdma_read_queue_.Submit(&read.work_request, &read.element);
}

// Each read is submitted on its own and takes its own slot, so a message with many parts cannot
// exceed the read window.
void QueuePair::PostRdmaReads(PreparedRdmaRead* reads, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    rdma_read_queue_.Submit(&reads[i].work_request, &reads[i].element);
  }
}

// The caller must hold the state lock, as `state_` is read here without taking it. Returns false
// if the device refused, with `entry` left empty.
bool QueuePair::PostClientReceive(ClientReceiveBuffer* entry) {
  KCHECK_AS(!IsServer(), "!IsServer()") << "Server uses RequestLimiter on a SRQ";
  KCHECK_AS(state_ == State::CONNECTED, "state_ == State::CONNECTED")
      << "qp=" << qp_->qp_num << ": state " << StateToString(state_);
  BufferView buffer = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(kVerbsPacketSize);
  ibv_sge element{reinterpret_cast<uint64_t>(buffer.data()),
                  static_cast<uint32_t>(kVerbsPacketSize),
                  RegisteredBufferAllocator::GetLocalKey(buffer, GetContextId())};
  ibv_recv_wr work_request{};
  work_request.wr_id = WorkRequestId::ForClientReceive(entry).value();
  work_request.sg_list = &element;
  work_request.num_sge = 1;
  // As with sends, the registration precedes the post, so a fast completion finds the counter
  // above 0.
  generation_.Register(QueuePairGeneration::kReceiveVerbsPosted);
  // Stored before the post, because the completion handler takes the buffer out of `entry`.
  entry->view = std::move(buffer);
  ibv_recv_wr* bad_work_request = nullptr;
  const int rc = ibv_post_recv(qp_, &work_request, &bad_work_request);
  if (rc == 0) return true;
  KLOG_ERROR << "qp=" << qp_->qp_num << ": Could not post recv WR: " << ErrnoToString(rc) << " "
             << ToStringUnmutexed();
  FailAfterRefusedPostUnmutexed();
  // The queue pair is CONNECTED, so its generation keeps its own ownership: this cannot end a
  // drain under the caller's lock.
  generation_.Unregister(QueuePairGeneration::kReceiveVerbsPosted);
  entry->view.Reset();
  return false;
}

}  // namespace kelvane::rdma
