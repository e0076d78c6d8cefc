/*
 * Carries a multi-part packet from the checks of its header, through the RDMA reads, to the
 * delivery of the finished message. Create validates the packet, registers the operation with the
 * generation and allocates the data buffer; ConsumeReadTarget then hands out the place for each
 * part, and each finished read is reported through RecordReadSuccess or RecordReadFailure. The
 * atomic missing_parts_ counts outstanding reads, and the thread that takes it to zero runs
 * AllReadsCompleted, which ends the context's life. With an extended parts table, that table has
 * to be read and validated before the entries beyond the header are used.
 */
#include "rdma/receive_message_context.h"

#include <utility>

#include "net/buffer_pool.h"
#include "net/record_marker.h"
#include "net/scoped_global_buffer_pool.h"
#include "rdma/queue_pair_generation.h"
#include "util/logging.h"

namespace kelvane::rdma {

namespace {

// Number of entries held in the extended table. With 638 entries in the header, a count of 640
// leaves 2 for the table. The subtraction is done in 64 bits, so byte sizes computed from it are
// 64-bit too.
int64_t NumTableEntries(int32_t num_rdma_parts) {
  return int64_t{num_rdma_parts} - kMaxNumRdmaEntriesInHeader;
}

}  // namespace

std::string ReceiveMessageContext::ValidatePacket(const BufferView& packet) {
  // The format check runs before any header field is used, and its text is handed on unchanged as
  // the reason.
  const std::string format_error = CheckMessageFormat(packet.data(), packet.size());
  if (!format_error.empty()) return format_error;
  const MessageFormat header = MessageFormat::ReadFrom(packet.data());
  if (header.num_rdma_parts == 0) return "Multi-part message without RDMA parts";
  // The total later becomes the size of an allocation in Create, so it is bounded here first.
  const uint64_t limit = rpc::RecordMarker::MaxReceivedFrameBytes();
  if (header.total_rdma_data_size > limit) {
    return "RDMA data size " + std::to_string(header.total_rdma_data_size) +
           " exceeds the frame limit " + std::to_string(limit);
  }
  const bool extended = header.HasExtendedPartsTable();
  const int32_t in_header = extended ? kMaxNumRdmaEntriesInHeader : header.num_rdma_parts;
  // Summed in 64 bits, so that many 32-bit lengths cannot wrap around and match the total by
  // accident.
  uint64_t sum = 0;
  for (int32_t i = 0; i < in_header; ++i) {
    const MessageFormatRdmaEntry entry =
        MessageFormatRdmaEntry::ReadFrom(packet.data() + kMessageFormatSize + i * kRdmaEntrySize);
    if (entry.length == 0) return "RDMA part " + std::to_string(i) + " has length 0";
    // In an extended message, entry 0 describes the table itself and not message data. Its length
    // must match the entry count, 2 * kRdmaEntrySize for 640 parts, and it stays out of the sum.
    if (extended && i == 0) {
      if (int64_t{entry.length} != NumTableEntries(header.num_rdma_parts) * kRdmaEntrySize) {
        return "Extended parts table entry has length " + std::to_string(entry.length) +
               ", expected " +
               std::to_string(NumTableEntries(header.num_rdma_parts) * kRdmaEntrySize);
      }
      continue;
    }
    sum += entry.length;
  }
  // With a table the header's parts must sum to strictly less than the total, because at least one
  // more part follows and no part may be empty. Without a table the sum must match exactly.
  if (extended ? sum >= header.total_rdma_data_size : sum != header.total_rdma_data_size) {
    return "RDMA parts sum to " + std::to_string(sum) + " of total " +
           std::to_string(header.total_rdma_data_size);
  }
  return "";
}

std::unique_ptr<ReceiveMessageContext> ReceiveMessageContext::Create(
    QueuePairGeneration* generation, AckId ack_id, BufferView packet, std::string* error) {
  *error = ValidatePacket(packet);
  if (!error->empty()) return nullptr;
  std::unique_ptr<ReceiveMessageContext> context(
      new ReceiveMessageContext(generation, ack_id, std::move(packet)));
  // Comes after the validation, so a refused packet leaves the generation untouched. The matching
  // Unregister is in AllReadsCompleted; the destructor does not do it.
  generation->Register(QueuePairGeneration::kReceiveWithRdmaPartsInProgress);
  context->SetDataBuffer(ScopedGlobalBufferPool::GetBufferPool()->AllocateView(
      static_cast<int64_t>(context->header_.total_rdma_data_size)));
  return context;
}

// Members are initialized in the order of their declaration, not of this list. The packet id and
// response number are declared before packet_ and read the parameter while it still holds the
// view; the part counts and header_ come after it and read the member. Moving packet_ in the class
// would make some of these read a moved-from view.
ReceiveMessageContext::ReceiveMessageContext(QueuePairGeneration* generation, AckId ack_id,
                                             BufferView packet)
    : generation_(generation),
      packet_id_(static_cast<int32_t>(MessageFormat::ReadFrom(packet.data()).packet_id)),
      ack_id_(ack_id),
      response_number_(MessageFormat::ReadFrom(packet.data()).response_number),
      packet_(std::move(packet)),
      missing_parts_(MessageFormat::ReadFrom(packet_.data()).num_rdma_parts),
      num_rdma_parts_(MessageFormat::ReadFrom(packet_.data()).num_rdma_parts),
      header_(MessageFormat::ReadFrom(packet_.data())) {
  if (HasExtendedPartsTable()) {
    extended_parts_table_ = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(
        NumTableEntries(num_rdma_parts_) * kRdmaEntrySize);
    // Set before any read can be posted, so the completion of the table read finds it true.
    missing_extended_parts_table_.store(true);
  }
}

ReceiveMessageContext::~ReceiveMessageContext() = default;

bool ReceiveMessageContext::HasExtendedPartsTable() const {
  // A count of 639 would mean a table entry plus 638 data parts, which the header could hold
  // without a table; it is treated as a fatal error.
  KCHECK(num_rdma_parts_ != kMaxNumRdmaEntriesInHeader + 1);
  return num_rdma_parts_ > kMaxNumRdmaEntriesInHeader;
}

BufferView& ReceiveMessageContext::GetExtendedPartsTable() {
  KCHECK(HasExtendedPartsTable());
  return extended_parts_table_;
}

// Indexes run on from the header into the table: 637 is the last header entry, 638 is table entry
// 0 and 639 is table entry 1. Entries from the table have meaning once its read has completed.
MessageFormatRdmaEntry ReceiveMessageContext::GetPart(int32_t index) const {
  KCHECK(index >= 0 && index < num_rdma_parts_);
  if (index < kMaxNumRdmaEntriesInHeader) {
    return MessageFormatRdmaEntry::ReadFrom(packet_.data() + kMessageFormatSize +
                                            index * kRdmaEntrySize);
  }
  return MessageFormatRdmaEntry::ReadFrom(
      extended_parts_table_.data() + (index - kMaxNumRdmaEntriesInHeader) * kRdmaEntrySize);
}

std::string ReceiveMessageContext::ValidateExtendedPartsTable() const {
  uint64_t sum = 0;
  // Starts at 1 because entry 0 is the table itself. The header's parts are added again, since the
  // total covers both places.
  for (int32_t i = 1; i < num_rdma_parts_; ++i) {
    const uint32_t length = GetPart(i).length;
    if (length == 0) return "RDMA part " + std::to_string(i) + " has length 0";
    sum += length;
  }
  if (sum != header_.total_rdma_data_size) {
    return "RDMA parts sum to " + std::to_string(sum) + " of total " +
           std::to_string(header_.total_rdma_data_size);
  }
  return "";
}

void ReceiveMessageContext::SetDataBuffer(BufferView view) {
  data_buffer_ = std::move(view);
  current_read_target_ = data_buffer_.data();
}

// Hands out adjacent ranges: lengths 10 and 20 get offsets 0 and 10. Calls must follow the order
// of the parts, or the frame is put together wrongly. The position is a plain pointer, so calls
// must not overlap between threads.
uint8_t* ReceiveMessageContext::ConsumeReadTarget(int64_t length) {
  KCHECK(current_read_target_ != nullptr);
  KCHECK(length >= 0 &&
         current_read_target_ + length <= data_buffer_.data() + data_buffer_.size());
  uint8_t* target = current_read_target_;
  current_read_target_ += length;
  return target;
}

void ReceiveMessageContext::RecordReadSuccess(bool is_table_read) {
  // The table's flag goes before the count: the thread whose read is the last one may be
  // another than the table's and checks the flag at once.
  if (is_table_read) {
    // The exchange clears the flag and also reveals a table read that is reported twice.
    const bool previous_missing_table = missing_extended_parts_table_.exchange(false);
    KCHECK(previous_missing_table);
  }
  // fetch_sub returns the value before the subtraction, so exactly one thread sees 1 and finishes
  // the message, however the completions interleave.
  const int32_t previous_missing_parts = missing_parts_.fetch_sub(1);
  KCHECK(previous_missing_parts > 0);
  if (previous_missing_parts == 1) AllReadsCompleted();
}

// The failure flag is set before the count goes down, so whichever thread completes last sees it.
// For a failed table read of 640 parts, 2 is taken off here and 1 in RecordReadSuccess, leaving
// the 637 data parts of the header. The count cannot reach zero here, because the table's own read
// is still included.
void ReceiveMessageContext::RecordReadFailure(bool is_table_read) {
  failed_.store(true);
  if (is_table_read) {
    // The reads of the table's entries will never be posted.
    missing_parts_.fetch_sub(static_cast<int32_t>(NumTableEntries(num_rdma_parts_)));
  }
  RecordReadSuccess(is_table_read);
}

void ReceiveMessageContext::AllReadsCompleted() {
  KCHECK_AS(!missing_extended_parts_table_.load(), "!missing_extended_parts_table_")
      << "All reads completed, but extended parts table is still missing";
  // Copied to a local because it is needed after the context has deleted itself.
  QueuePairGeneration* generation = generation_;
  // After a failed read the message is neither routed nor acknowledged; the cleanup below still
  // runs.
  if (!failed_.load()) {
    std::vector<BufferView> buffers;
    // The packet must come first: CutBufferList counts offsets through the buffers in this order,
    // as if they were one run of bytes.
    buffers.push_back(std::move(packet_));
    buffers.push_back(std::move(data_buffer_));
    BufferView header;
    BufferView message;
    BufferView data;
    std::string error;
    QueuePairGenerationOwner* queue_pair = generation->owner();
    if (CutBufferList(&buffers, &header, &message, &data, &error)) {
      queue_pair->RouteReceivedMessage(packet_id_, std::move(header), std::move(message),
                                       std::move(data), generation->generation_id(),
                                       response_number_);
      queue_pair->SendAck(AckId::CreateForAck(ack_id_), generation->generation_id());
    } else {
      KLOG_ERROR << "qp=" << queue_pair->GetQueuePairNumber() << ": " << error;
      queue_pair->FailConnection("Malformed message qp=" +
                                 std::to_string(queue_pair->GetQueuePairNumber()) + ": " +
                                 error);
    }
  }
  // The context and the views it holds are gone before the generation is told that the operation
  // has ended.
  delete this;
  generation->Unregister(QueuePairGeneration::kReceiveWithRdmaPartsInProgress);
}

// Treats both buffers as one run of bytes in which header, message and data follow the marker
// directly. If the marker ends at 72 and the lengths are 10, 18 and 500, the pieces start at 72,
// 82 and 100; a packet of 100 bytes then holds the first two, and the data starts at offset 0 of
// the second buffer. On failure some outputs may already be set, so the caller must not use them.
bool ReceiveMessageContext::CutBufferList(std::vector<BufferView>* buffers, BufferView* header,
                                          BufferView* message, BufferView* data,
                                          std::string* error) const {
  KCHECK(buffers->size() == 2) << buffers->size()
                               << " buffers received, but upcall does only one direct"
                                  " plus one rdma buffer";
  const int64_t marker_offset = GetDirectDataOffset(header_);
  int64_t buffer_start = 0;
  rpc::RecordMarker marker;
  bool marker_found = false;
  int64_t starts[3] = {0, 0, 0};
  int64_t lengths[3] = {0, 0, 0};
  BufferView* outputs[3] = {header, message, data};
  static const char* const kNames[3] = {"Header", "Message", "Data"};
  for (size_t index = 0; index < buffers->size(); ++index) {
    const BufferView& buffer = (*buffers)[index];
    const int64_t buffer_end = buffer_start + buffer.size();
    if (!marker_found && marker_offset >= buffer_start && marker_offset < buffer_end) {
      const int64_t in_buffer = marker_offset - buffer_start;
      if (in_buffer + static_cast<int64_t>(rpc::RecordMarker::kSize) > buffer.size()) {
        *error = "Record marker not fully contained, buffer size " +
                 std::to_string(buffer.size()) + " offset " + std::to_string(in_buffer);
        return false;
      }
      auto parsed = rpc::RecordMarker::ParseReceived(buffer.data() + in_buffer);
      if (!parsed) {
        *error = parsed.error().message;
        return false;
      }
      marker = *parsed;
      marker_found = true;
      starts[0] = marker_offset + static_cast<int64_t>(rpc::RecordMarker::kSize);
      lengths[0] = marker.header_len();
      starts[1] = starts[0] + lengths[0];
      lengths[1] = marker.message_len();
      starts[2] = starts[1] + lengths[1];
      lengths[2] = marker.data_len();
    }
    if (marker_found) {
      for (int piece = 0; piece < 3; ++piece) {
        // An empty piece keeps its default view and needs no place in either buffer.
        if (lengths[piece] == 0) continue;
        // A piece belongs to the buffer that holds its first byte. If it runs past that buffer's
        // end it is refused below, not joined from two parts.
        if (starts[piece] < buffer_start || starts[piece] >= buffer_end) continue;
        KCHECK(outputs[piece]->size() == 0) << kNames[piece] << " buffer already set";
        const int64_t in_buffer = starts[piece] - buffer_start;
        if (in_buffer + lengths[piece] > buffer.size()) {
          *error = std::string(kNames[piece]) + " buffer not fully contained " +
                   marker.ToString() + " buffer size " + std::to_string(buffer.size()) +
                   " offset " + std::to_string(in_buffer);
          if (piece == 2) {
            *error += " marker offset " + std::to_string(marker_offset) + " starts " +
                      std::to_string(starts[0]) + "," + std::to_string(starts[1]) + "," +
                      std::to_string(starts[2]) + " buffer " + std::to_string(index) +
                      " packet id " + std::to_string(packet_id_);
          }
          return false;
        }
        *outputs[piece] = buffer.CreateView(Range(in_buffer, lengths[piece]));
      }
    }
    buffer_start = buffer_end;
  }
  if (!marker_found) {
    *error = "Record marker at " + std::to_string(marker_offset) + " beyond the frame of " +
             std::to_string(buffer_start) + " bytes";
    return false;
  }
  // Catches a piece that starts past the last buffer, which the loop skips silently. In a frame of
  // 600 bytes, data of length 5 starting at 600 would otherwise be delivered as empty.
  for (int piece = 0; piece < 3; ++piece) {
    if (lengths[piece] != 0 && outputs[piece]->empty()) {
      *error = std::string(kNames[piece]) + " buffer not fully contained " + marker.ToString() +
               " beyond the frame of " + std::to_string(buffer_start) + " bytes";
      return false;
    }
  }
  return true;
}

}  // namespace kelvane::rdma
