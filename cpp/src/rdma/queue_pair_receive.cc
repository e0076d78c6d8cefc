// The completion half of `QueuePair` (rdma/queue_pair.h): work completions give slots back,
// finish sends, start the reads of multi-part messages and route received messages to the
// transport (client) or the server. Everything a received packet says comes from the peer: a
// packet that breaks the format or the protocol fails the connection, never the process.
#include <google/protobuf/arena.h>

#include <algorithm>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include "base/range.h"
#include "base/string_util.h"
#include "net/record_marker.h"
#include "net/rpc_frame.h"
#include "rdma/ib_verbs.h"
#include "rdma/queue_pair.h"
#include "rdma/queue_pair_metrics.h"
#include "rdma/queue_pair_server.h"
#include "rdma/receive_message_context.h"
#include "rdma/request_limiter.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane::rdma {

namespace {

using rpc::TransportInterface;

// The verbs library may have no text for a status, and building a string from a null pointer would
// be undefined.
std::string StatusText(ibv_wc_status status) {
  const char* text = IbVerbs::Get()->ibv_wc_status_str(status);
  return text != nullptr ? text : "unknown status";
}

std::string CompletionErrorText(ibv_wc_status status, WorkRequestId work_request_id,
                                uint32_t qp_num) {
  return "Received " + StatusText(status) + " for wr " + work_request_id.ToString() +
         " qp=" + std::to_string(qp_num);
}

// A successful completion whose opcode does not fit its work request breaks the device's
// contract.
void CheckOpcode(WorkRequestId::Type type, ibv_wc_opcode opcode) {
  // Called for successful completions alone: on a failed one, verbs leaves the opcode undefined.
  switch (type) {
    case WorkRequestId::Type::SEND_MESSAGE_WITHOUT_RDMA:
    case WorkRequestId::Type::SEND_MESSAGE_WITH_RDMA:
    case WorkRequestId::Type::SEND_ACK_OR_KEEPALIVE:
      KCHECK(opcode == IBV_WC_SEND) << opcode;
      break;
    case WorkRequestId::Type::SERVER_RECEIVE:
    case WorkRequestId::Type::CLIENT_RECEIVE:
      KCHECK(opcode == IBV_WC_RECV) << opcode;
      break;
    case WorkRequestId::Type::RDMA_DATA_READ:
    case WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ:
      KCHECK(opcode == IBV_WC_RDMA_READ) << opcode;
      break;
    // Not checked here, since HandleMessageCompletion ends the process for this type.
    case WorkRequestId::Type::UNINITIALIZED:
      break;
  }
}

}  // namespace

// Entry point for each completion of this queue pair. The type in the work-request id selects the
// handler, and that handler returns the slot, buffer or registration that the post had taken.
void QueuePair::HandleMessageCompletion(WorkRequestId work_request_id, ibv_wc_status status,
                                        ibv_wc_opcode opcode, int64_t immediate_data,
                                        uint32_t byte_count) {
  const WorkRequestId::Type type = work_request_id.GetType();
  if (status == IBV_WC_SUCCESS) CheckOpcode(type, opcode);
  switch (type) {
    case WorkRequestId::Type::UNINITIALIZED:
      KLOG_FATAL << "qp=" << qp_->qp_num << ": Completed work request of uninitialized type";
      break;
    case WorkRequestId::Type::SEND_MESSAGE_WITHOUT_RDMA:
      HandleSendCompletion(work_request_id, status);
      break;
    case WorkRequestId::Type::SEND_MESSAGE_WITH_RDMA:
    case WorkRequestId::Type::SEND_ACK_OR_KEEPALIVE:
      // For a message with RDMA parts the completion means just that the packet went out. The
      // message lives on until its ACK, which may even have been handled and have deleted it
      // already, so this handler does not touch the pointer.
      HandleSendSlotCompletion(work_request_id, status);
      break;
    case WorkRequestId::Type::SERVER_RECEIVE:
      HandleServerReceiveCompletion(work_request_id, status, immediate_data, byte_count);
      break;
    case WorkRequestId::Type::CLIENT_RECEIVE:
      HandleClientReceiveCompletion(work_request_id, status, immediate_data, byte_count);
      break;
    case WorkRequestId::Type::RDMA_DATA_READ:
    case WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ:
      HandleRdmaReadCompletion(work_request_id, status);
      break;
  }
}

// Ends a message without RDMA parts: reports the result, deletes the message, then releases the
// registration and the slot.
void QueuePair::HandleSendCompletion(WorkRequestId work_request_id, ibv_wc_status status) {
  // Takes back the ownership that PostMessage released when the post succeeded.
  std::unique_ptr<SendMessageContext> message(work_request_id.GetSendMessageContext());
  // The drain cannot end before this completion: the id is still the one it was posted under.
  QueuePairGeneration* generation = message->GetQueuePairGeneration();
  const int64_t generation_id = generation->generation_id();
  if (status != IBV_WC_SUCCESS) {
    message->Fail(CompletionErrorText(status, work_request_id, qp_->qp_num), generation_id);
    HandleError(work_request_id, status, generation_id);
  } else {
    // Failed sends do not update the time, so they do not postpone the next keep-alive.
    SetLastSendTime(Clock::Get()->SteadyCoarseNow());
    message->Complete(generation_id);
  }
  // Deleted before the registration goes, because Unregister may complete the drain and none of
  // the generation's sent messages should remain then.
  message.reset();
  generation->Unregister(QueuePairGeneration::kSendVerbsPosted);
  send_verb_queue_.OnVerbCompleted();
}

// Serves sends that have no message to finish here: ACKs, keep-alives and messages with RDMA
// parts. The registration from the post is still held, so `generation_` is the generation the work
// was posted under.
void QueuePair::HandleSendSlotCompletion(WorkRequestId work_request_id, ibv_wc_status status) {
  if (status != IBV_WC_SUCCESS) {
    HandleError(work_request_id, status, generation_.generation_id());
  } else {
    SetLastSendTime(Clock::Get()->SteadyCoarseNow());
  }
  generation_.Unregister(QueuePairGeneration::kSendVerbsPosted);
  send_verb_queue_.OnVerbCompleted();
}

void QueuePair::HandleRdmaReadCompletion(WorkRequestId work_request_id, ibv_wc_status status) {
  // Returned first, whatever the status, so the slot is free again when a completed table submits
  // further reads below.
  rdma_read_queue_.OnVerbCompleted();
  const bool is_table_read =
      work_request_id.GetType() == WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ;
  // The context may finish and delete itself in the Record calls: not touched afterwards.
  ReceiveMessageContext* context = work_request_id.GetReceiveMessageContext();
  if (status != IBV_WC_SUCCESS) {
    // Comes before the Record call, which may delete the context.
    HandleError(work_request_id, status, generation_.generation_id());
    context->RecordReadFailure(is_table_read);
  } else if (!is_table_read) {
    context->RecordReadSuccess(false);
  } else if (HandleExtendedMultiPartTable(context)) {
    // Recorded after the table's own reads are submitted: this call may end the context, which
    // HandleExtendedMultiPartTable still needs.
    context->RecordReadSuccess(true);
  } else {
    // Reached when the table was refused or the queue pair is no longer CONNECTED. No read was
    // started for the table's parts.
    context->RecordReadFailure(true);
  }
}

// Takes the packet out of its entry, handles it, and posts the same entry again with a new buffer.
// After a failed completion the entry is not posted again.
void QueuePair::HandleClientReceiveCompletion(WorkRequestId work_request_id,
                                              ibv_wc_status status, int64_t immediate_data,
                                              uint32_t byte_count) {
  KCHECK_AS(!IsServer(), "!IsServer()") << "qp=" << qp_->qp_num;
  ClientReceiveBuffer* entry = work_request_id.GetClientReceiveBuffer();
  // Moved out so that the entry can receive a new buffer while views of this packet are still in
  // use.
  BufferView view = std::move(entry->view);
  entry->view.Reset();
  // An entry without its own generation counts against the queue pair's.
  QueuePairGeneration* generation = entry->generation != nullptr ? entry->generation : &generation_;
  const int64_t generation_id = generation_.generation_id();
  if (status != IBV_WC_SUCCESS) {
    HandleError(work_request_id, status, generation_id);
  } else {
    HandleSuccessfulReceiveCompletion(std::move(view), immediate_data, byte_count,
                                      generation_id);
    // Taken after the message was handled, because the handling takes the same lock. The state is
    // checked again since that handling may have failed the connection.
    ReaderLock lock(&state_mutex_);
    // The new receive registers before the old one unregisters: the counter goes from n to n + 1
    // and back to n.
    if (state_ == State::CONNECTED && !PostClientReceive(entry)) {
      KLOG_WARNING << "qp=" << qp_->qp_num << ": Could not fill up receive "
                   << ToStringUnmutexed();
    }
  }
  // This receive kept the generation from ending its drain until now.
  generation->Unregister(QueuePairGeneration::kReceiveVerbsPosted);
}

// The buffer belongs to the request limiter, not to this queue pair, so no generation registration
// is released here. Generation 0 is passed on, and HandleMultiPartMessage checks it against the
// current id, so a server queue pair has to be in its first generation.
void QueuePair::HandleServerReceiveCompletion(WorkRequestId work_request_id,
                                              ibv_wc_status status, int64_t immediate_data,
                                              uint32_t byte_count) {
  KCHECK_AS(IsServer(), "IsServer()") << "qp=" << qp_->qp_num;
  BufferView* slot = work_request_id.GetServerReceiveBuffer();
  if (status != IBV_WC_SUCCESS) {
    HandleError(work_request_id, status, 0);
  } else {
    // Taken out of the slot so that the slot can be handed back while the message may still be in
    // use.
    BufferView view = std::move(*slot);
    HandleSuccessfulReceiveCompletion(std::move(view), immediate_data, byte_count, 0);
  }
  // Done for failed completions too. The slot must go back empty in either case, or the shared
  // receive queue would lose a buffer.
  slot->Reset();
  request_limiter_->ConsumeReceivedBuffer(slot);
}

// Sorts a packet by its immediate data before looking at its bytes: 0 is a keep-alive, an ACK id
// ends one of our own messages, any other value is the id under which the peer wants its message
// acknowledged. The order matters, as keep-alives and ACKs have no message format to parse.
void QueuePair::HandleSuccessfulReceiveCompletion(BufferView view, int64_t immediate_data,
                                                  uint32_t byte_count, int64_t generation_id) {
  const uint32_t n = qp_->qp_num;
  if (static_cast<int64_t>(byte_count) > view.size()) {
    // The device never writes past the buffer; a count beyond it must not be read.
    FailForProtocolViolation("received " + std::to_string(byte_count) +
                                 " bytes into a receive buffer of " + std::to_string(view.size()),
                             generation_id);
    return;
  }
  if (immediate_data == 0) {
    // Counted before the checks, so a keep-alive that breaks the protocol is included.
    metrics_->keep_alive_received.IncrementBy(1);
    if (IsServer()) {
      FailForProtocolViolation("received a keep-alive on a server queue pair", generation_id);
      return;
    }
    QueuePairTransportEvents* transport = GetTransport();
    if (transport == nullptr) {
      FailForProtocolViolation("received a keep-alive without a transport", generation_id);
      return;
    }
    // The transport recognizes a keep-alive by the OK status with three empty views and no
    // response number.
    transport->HandleReceivedMessage(TransportInterface::TRANSPORT_OK, "", BufferView(),
                                     BufferView(), BufferView(), generation_id,
                                     rpc::NO_RESPONSE_NUMBER);
    return;
  }
  if (immediate_data != kNoImmediateData) {
    // The value is narrowed to 32 bits after the test for kNoImmediateData, which could not be
    // recognized afterwards.
    const AckId ack = AckId::FromImmediateData(static_cast<uint32_t>(immediate_data));
    if (ack.IsAck()) {
      if (byte_count != 0) {
        FailForProtocolViolation("received an ACK for ID " + std::to_string(ack.value()) +
                                     " carrying " + std::to_string(byte_count) + " bytes",
                                 generation_id);
        return;
      }
      // Removal hands the message to this branch, which has to delete it. An id that finds nothing
      // is logged and does not fail the connection.
      SendMessageContext* message = multi_part_registry_.Remove(ack);
      if (message == nullptr) {
        KLOG_ERROR << "qp=" << n << ": received ACK packet for invalid ID " << ack.value();
        return;
      }
      QueuePairGeneration* generation = message->GetQueuePairGeneration();
      message->Complete(generation->generation_id());
      // Counterpart of the registration in PostMessageInternal. It held no ownership, so releasing
      // it cannot complete a drain.
      generation->UnregisterNonOwning(QueuePairGeneration::kSendWithRdmaInProgress);
      // Returns the window slot alone; the send slot is returned by HandleSendSlotCompletion.
      rdma_message_window_.OnVerbCompleted();
      delete message;
      return;
    }
  }
  // Given `byte_count`, not the buffer size: bytes behind the count are not part of this packet.
  if (!ParseMessageFormat(view.data(), byte_count)) {
    KLOG_ERROR << "qp=" << n << ": Packet too short " << MessageFormatSummary(view.data(), byte_count)
               << " length=" << byte_count;
    FailConnection("Packet too short qp=" + std::to_string(n), generation_id);
    return;
  }
  // ACKs, keep-alives and packets that are too short have returned already and are not in this
  // total.
  metrics_->bytes_rx.IncrementBy(byte_count);
  const MessageFormat packet = MessageFormat::ReadFrom(view.data());
  if (packet.num_rdma_parts == 0) {
    // Immediate data and RDMA parts must come together. An id without parts would ask for an ACK
    // that this path does not send; parts without an id, refused below, could not be acknowledged.
    if (immediate_data != kNoImmediateData) {
      FailForProtocolViolation("received a message without RDMA parts carrying immediate data",
                               generation_id);
      return;
    }
    HandleDirectOnlyMessage(packet, std::move(view), byte_count, generation_id);
    return;
  }
  if (immediate_data == kNoImmediateData) {
    FailForProtocolViolation("received a message with RDMA parts without an ACK id",
                             generation_id);
    return;
  }
  // The id stays with the receive context, since the ACK belongs to the end of the reads and not
  // to the arrival of this packet.
  HandleMultiPartMessage(AckId::FromImmediateData(static_cast<uint32_t>(immediate_data)),
                         std::move(view), byte_count, generation_id);
}

// Splits a self-contained packet into views without copying. After the message format come the
// record marker, the header, the message and the data, with nothing between or behind them.
void QueuePair::HandleDirectOnlyMessage(const MessageFormat& packet, BufferView buffer,
                                        uint32_t byte_count, int64_t generation_id) {
  const int64_t offset = GetDirectDataOffset(packet);
  const auto marker_size = static_cast<int64_t>(rpc::RecordMarker::kSize);
  // Checked before the marker is parsed, so that parsing does not read past the received bytes.
  if (offset + marker_size > int64_t{byte_count}) {
    FailForProtocolViolation("received a packet of " + std::to_string(byte_count) +
                                 " bytes without room for its record marker",
                             generation_id);
    return;
  }
  auto marker = rpc::RecordMarker::ParseReceived(buffer.data() + offset);
  if (!marker) {
    FailForProtocolViolation("received a packet with a bad record marker: " +
                                 marker.error().message,
                             generation_id);
    return;
  }
  // The lengths come from the peer and are added in 64 bits, where three values of 32-bit size
  // cannot wrap around.
  const int64_t header_len = marker->header_len();
  const int64_t message_len = marker->message_len();
  const int64_t data_len = marker->data_len();
  const int64_t expected = offset + marker_size + header_len + message_len + data_len;
  // The sum has to match exactly. If the header starts at byte 50 and the lengths are 30, 100 and
  // 20, only a packet of 200 bytes passes; one of 199 or 201 fails the connection.
  if (expected != int64_t{byte_count}) {
    FailForProtocolViolation("received a packet of " + std::to_string(byte_count) +
                                 " bytes whose record marker announces " +
                                 std::to_string(expected),
                             generation_id);
    return;
  }
  const int64_t header_start = offset + marker_size;
  // The header view is created even if its length is 0, while an empty message or data part
  // becomes a default view.
  BufferView header = buffer.CreateView(Range(header_start, header_len));
  BufferView message =
      message_len == 0 ? BufferView() : buffer.CreateView(Range(header_start + header_len, message_len));
  BufferView data = data_len == 0 ? BufferView()
                                  : buffer.CreateView(
                                        Range(header_start + header_len + message_len, data_len));
  RouteMessageInOrder(packet.packet_id, std::move(header), std::move(message), std::move(data),
                      generation_id, packet.response_number);
}

// Starts the reads for a message whose parts still lie in the peer's memory. The message is routed
// later, through RouteReceivedMessage, once its reads have succeeded.
void QueuePair::HandleMultiPartMessage(AckId ack_id, BufferView buffer, uint32_t byte_count,
                                       int64_t generation_id) {
  std::string error;
  {
    // Covers the state check, the creation of the context and the submission of its reads, so that
    // a drain cannot begin among them.
    ReaderLock lock(&state_mutex_);
    // A packet of a draining generation is dropped: no reads, no ACK.
    if (state_ != State::CONNECTED) return;
    // Tests our own accounting, not the peer's data: the receive being handled keeps its
    // generation from ending, so a CONNECTED queue pair must still be in it.
    KCHECK_AS(generation_id == generation_.generation_id(),
              "generation_id == generation_.generation_id()")
        << "qp=" << qp_->qp_num << ": " << generation_id;
    // The view is cut to the received bytes, so the context cannot take the rest of the buffer for
    // parts. A null result leaves the reason in `error`.
    std::unique_ptr<ReceiveMessageContext> context = ReceiveMessageContext::Create(
        &generation_, ack_id, buffer.CreateView(Range(0, byte_count)), &error);
    if (context != nullptr) {
      // Decoded first: the packet stays little-endian bytes at any address.
      const bool extended = context->HasExtendedPartsTable();
      // With an extended table, entry 0 describes the table and the data parts start at entry 1.
      // If the header had room for 4 entries, 3 data reads would start here and the rest would
      // follow from the table.
      const int32_t first = extended ? 1 : 0;
      const int32_t count = extended ? kMaxNumRdmaEntriesInHeader - 1 : context->num_rdma_parts();
      std::vector<MessageFormatRdmaEntry> entries;
      entries.reserve(static_cast<size_t>(count));
      for (int32_t i = 0; i < count; ++i) entries.push_back(context->GetPart(first + i));
      // Prepared while the context is still owned here and before any read is posted, so these
      // parts claim their targets ahead of the parts in the table.
      std::unique_ptr<PreparedRdmaRead[]> reads =
          PrepareRemoteDataReads(context.get(), count, entries.data());
      // From here the reads own the context; it ends itself with the last of them.
      ReceiveMessageContext* owned_by_reads = context.release();
      if (extended) SendExtendedPartsTableRead(owned_by_reads, owned_by_reads->GetPart(0));
      // The array is freed on return, while the context lives until its last read is recorded.
      PostRdmaReads(reads.get(), count);
      return;
    }
  }
  // Outside the lock: a client's transport hears of it on this thread.
  KLOG_ERROR << "qp=" << qp_->qp_num << ": refused multi-part packet "
             << MessageFormatSummary(buffer.data(), byte_count) << " length=" << byte_count
             << ": " << error;
  FailConnection("Malformed message qp=" + std::to_string(qp_->qp_num) + ": " + error,
                 generation_id);
}

// Second step of a message with more parts than its header can list. Returns true once the reads
// for the remaining parts are submitted; on false the caller records the table read as failed.
bool QueuePair::HandleExtendedMultiPartTable(ReceiveMessageContext* context) {
  std::string error;
  {
    ReaderLock lock(&state_mutex_);
    // While draining, the message is given up without failing the connection, which is already on
    // its way down.
    if (state_ != State::CONNECTED) return false;
    KCHECK_AS(context->HasExtendedPartsTable(), "context->HasExtendedPartsTable()");
    // The table holds the peer's bytes, so it is validated before an entry is used;
    // PrepareRemoteDataReads treats an empty part as a fatal error.
    error = context->ValidateExtendedPartsTable();
    if (error.empty()) {
      // The part count includes the table's own entry. With 10 parts and room for 4 in the header,
      // the table supplies 6, with indices 4 to 9.
      const int32_t count = context->num_rdma_parts() - kMaxNumRdmaEntriesInHeader;
      std::vector<MessageFormatRdmaEntry> entries;
      entries.reserve(static_cast<size_t>(count));
      for (int32_t i = 0; i < count; ++i) {
        entries.push_back(context->GetPart(kMaxNumRdmaEntriesInHeader + i));
      }
      std::unique_ptr<PreparedRdmaRead[]> reads =
          PrepareRemoteDataReads(context, count, entries.data());
      PostRdmaReads(reads.get(), count);
      return true;
    }
  }
  KLOG_ERROR << "qp=" << qp_->qp_num << ": refused extended parts table: " << error;
  // Called after the lock's scope has ended, because FailConnection acquires `state_mutex_`
  // itself.
  FailConnection("Malformed message qp=" + std::to_string(qp_->qp_num) + ": " + error,
                 generation_.generation_id());
  return false;
}

// Both direct and multi-part messages come through here. A multi-part message is ready only after
// its reads, so a later direct one can overtake it: if packet 8 arrives complete while 7 is still
// being read, a FIFO queue pair holds back 8.
void QueuePair::RouteMessageInOrder(uint32_t packet_id, BufferView header, BufferView message,
                                    BufferView data, int64_t generation_id,
                                    int32_t response_number) {
  if (!is_fifo_) {
    RouteMessage(header, message, data, generation_id, response_number);
    return;
  }
  // The sorter's tasks run while this message's receive still holds the generation, so the
  // queue pair outlives them.
  message_sorter_.Add(packet_id, [this, header = std::move(header), message = std::move(message),
                                  data = std::move(data), generation_id, response_number] {
    // The task owns its views by move, because it may run after this call has returned.
    RouteMessage(header, message, data, generation_id, response_number);
  });
}

// Checks the RPC header and hands the message to the transport or the server. The role of the
// queue pair must fit the type: responses go to clients, requests to servers, and anything else
// fails the connection.
void QueuePair::RouteMessage(const BufferView& header, const BufferView& message,
                             const BufferView& data, int64_t generation_id,
                             int32_t response_number) {
  const uint32_t n = qp_->qp_num;
  google::protobuf::ArenaOptions options;
  options.start_block_size = 256;
  options.max_block_size = 8192;
  // The parsed header lives in this arena and dies on return, which is why the receivers get the
  // raw header view and not the parsed object.
  google::protobuf::Arena arena(options);
  auto* rpc_header = google::protobuf::Arena::CreateMessage<pbrpc::RPCHeader>(&arena);
  std::string error;
  // Also fills `rpc_header`, so none of its fields may be used before this has returned 0.
  if (rpc::CheckResponseChecksums(header, message, peer_text_, rpc_header, &error) != 0) {
    // No bytes of the header: it may hold a request's credentials or signature.
    KLOG_ERROR << "qp=" << n << ": Could not parse header of received message, closing connection: "
               << error << " (" << header.size() << "," << message.size() << "," << data.size()
               << ")";
    FailConnection("Could not parse RPC header", generation_id);
    return;
  }
  switch (rpc_header->message_type()) {
    case pbrpc::RPC_RESPONSE_SUCCESS:
    case pbrpc::RPC_RESPONSE_ERROR: {
      if (IsServer()) {
        FailForProtocolViolation("received a response for call id " +
                                     std::to_string(rpc_header->call_id()) +
                                     " on a server queue pair",
                                 generation_id);
        return;
      }
      // A response needs a number of 0 or more from its packet; without it the transport could not
      // place the response in order.
      if (response_number < 0) {
        FailForProtocolViolation("received a response for call id " +
                                     std::to_string(rpc_header->call_id()) +
                                     " with response number " + std::to_string(response_number),
                                 generation_id);
        return;
      }
      // Loaded once into a local, so the null check and the call see the same pointer.
      QueuePairTransportEvents* transport = GetTransport();
      if (transport == nullptr) {
        FailForProtocolViolation("received a response without a transport", generation_id);
        return;
      }
      transport->HandleReceivedMessage(TransportInterface::TRANSPORT_OK, "", header, message,
                                       data, generation_id, response_number);
      return;
    }
    case pbrpc::RPC_REQUEST: {
      if (!IsServer() || server_ == nullptr) {
        FailForProtocolViolation("received a request for call id " +
                                     std::to_string(rpc_header->call_id()) +
                                     " on a client queue pair",
                                 generation_id);
        return;
      }
      // A request must not carry a response number; one that does is as malformed as one without
      // its request header.
      if (!rpc_header->has_request_header() || response_number != rpc::NO_RESPONSE_NUMBER) {
        FailForProtocolViolation("received a request for call id " +
                                     std::to_string(rpc_header->call_id()) +
                                     " without request header or with response number " +
                                     std::to_string(response_number),
                                 generation_id);
        return;
      }
      const auto& request_header = rpc_header->request_header();
      // The estimate is the peer's: never let it overflow the size hint.
      const int64_t estimate = std::clamp<int64_t>(
          request_header.estimated_response_data_size_bytes(), 0,
          std::numeric_limits<int64_t>::max() - data.size());
      // With 100 bytes of data, an estimate of -5 gives a hint of 100, and the largest possible
      // estimate gives exactly the int64 maximum.
      server_->DeliverMessage(this, header, message, data, data.size() + estimate,
                              request_header.has_shard_id(), request_header.shard_id());
      return;
    }
    default:
      FailForProtocolViolation("received a message of type " +
                                   std::to_string(static_cast<int>(rpc_header->message_type())),
                               generation_id);
      return;
  }
}

// Decides what a failed completion means for the connection. Exhausted retries and unexpected
// statuses fail it, while flushed work is merely counted. The caller still has to release the slot
// and the registration.
void QueuePair::HandleError(WorkRequestId work_request_id, ibv_wc_status status,
                            int64_t generation_id) {
  const uint32_t n = qp_->qp_num;
  if (status == IBV_WC_RETRY_EXC_ERR) {
    // A server notices a vanished client this way, so it skips the warning and the error counter.
    if (work_request_id.IsKeepAlive() && IsServer()) {
      // The client is gone; the repository removes the queue pair in ERR.
      SetToErrorState();
      return;
    }
    KLOG_WARNING << "qp=" << n << ": Transport Retry Counter Exceeded ("
                 << static_cast<int>(verbs_context_->NoAnswerRetries()) << " retries) for wr_id="
                 << work_request_id.ToString() << ", closing queue pair " << ToString();
    metrics_->closed_connection_transport_retry_counter_errors.IncrementBy(1);
  } else if (status == IBV_WC_WR_FLUSH_ERR) {
    // Flushed work is the normal end of a drain.
    metrics_->flushed_errors.IncrementBy(1);
    // Returns before FailConnection: work is flushed once the queue pair is in ERR, and a report
    // for each flushed request would repeat the same failure.
    return;
  } else {
    KCHECK(status != IBV_WC_SUCCESS);
    metrics_->closed_connection_unknown_error.IncrementBy(1);
    std::ostringstream hex;
    // Printed in hexadecimal to match the 0x in the log: a status of 10 appears as 0xa.
    hex << std::hex << static_cast<int>(status);
    KLOG_ERROR << "qp=" << n << ": unexpected completion on wr_id=" << work_request_id.ToString()
               << " with status 0x" << hex.str() << " (" << StatusText(status) << ") for "
               << ToString();
  }
  FailConnection(CompletionErrorText(status, work_request_id, n), generation_id);
}

// A client with a transport reports the failure there, and this function does not change the state
// itself. Otherwise the queue pair goes to ERR directly. Must be called without `state_mutex_`,
// which GetTransport acquires.
void QueuePair::FailConnection(const std::string& text, int64_t generation_id) {
  QueuePairTransportEvents* transport = IsServer() ? nullptr : GetTransport();
  if (transport == nullptr) {
    // A server's repository closes it in ERR; a client without transport has nobody to tell.
    SetToErrorState();
    return;
  }
  // The generation id tells the transport which generation failed, so a late report can be told
  // apart from a failure of the current one.
  transport->HandleReceivedMessage(TransportInterface::CONNECTION_FAILED, text, BufferView(),
                                   BufferView(), BufferView(), generation_id,
                                   rpc::NO_RESPONSE_NUMBER);
}

// The entry for a generation's owner interface, which passes no id: the current generation is
// used. It logs here because the other overload does not log.
void QueuePair::FailConnection(const std::string& error) {
  KLOG_ERROR << "qp=" << qp_->qp_num << ": " << error;
  FailConnection(error, generation_.generation_id());
}

// The peer's address text goes to the log alone; the transport receives the text without it.
void QueuePair::FailForProtocolViolation(const std::string& what, int64_t generation_id) {
  const std::string text = "qp=" + std::to_string(qp_->qp_num) + ": " + what;
  KLOG_ERROR << text << ", closing connection to " << peer_text_;
  FailConnection(text, generation_id);
}

// Completes the path of a multi-part message by joining it with direct ones in
// RouteMessageInOrder. The cast restores the unsigned packet id: -1 becomes 4294967295, so the
// order holds past the signed range.
void QueuePair::RouteReceivedMessage(int32_t packet_id, BufferView header, BufferView message,
                                     BufferView data, int64_t generation_id,
                                     int32_t response_number) {
  RouteMessageInOrder(static_cast<uint32_t>(packet_id), std::move(header), std::move(message),
                      std::move(data), generation_id, response_number);
}

// The lock covers the read of the pointer, not its later use by the caller.
QueuePairTransportEvents* QueuePair::GetTransport() const {
  ReaderLock lock(&state_mutex_);
  return transport_;
}

}  // namespace kelvane::rdma
