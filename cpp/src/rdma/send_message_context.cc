/*
 * Lays out one serialized RPC message for a single send. The constructor decides which pieces
 * travel inside the packet and which are only described by address, length and remote key for the
 * peer to read, then fills ibv_sge_list_ and the header and recounts the sizes it predicted.
 * SetDirectPart and SetRdmaPart record the two kinds of piece. The queue-pair generation is set
 * once afterwards, and Complete or Fail reports the outcome through the callback.
 */
#include "rdma/send_message_context.h"

#include <utility>
#include <vector>

#include "net/buffer_pool.h"
#include "net/record_marker.h"
#include "net/scoped_global_buffer_pool.h"
#include "rdma/queue_pair_generation.h"
#include "rdma/registered_buffer_allocator.h"
#include "util/logging.h"

namespace kelvane::rdma {

GlobalConstant<unsigned int>& RdmaMaxInlineData() {
  static auto* constant =
      new GlobalConstant<unsigned int>("rdma.max_inline_data", 128, "Max message size to send inline");
  return *constant;
}

namespace {
// Registered at load so the option is known before the first send.
[[maybe_unused]] GlobalConstant<unsigned int>& send_context_inline_option = RdmaMaxInlineData();
}  // namespace

SendMessageContext::SendMessageContext(uint32_t packet_id, int32_t call_id,
                                       int32_t context_index, int32_t response_number,
                                       Callback callback,
                                       std::vector<BufferView> serialized_message,
                                       int32_t max_send_scatter_gather_elements)
    : callback_(std::move(callback)), call_id_(call_id), context_index_(context_index) {
  // Empty pieces (an empty message, no data) would become zero-length elements or parts.
  std::erase_if(serialized_message, [](const BufferView& view) { return view.empty(); });
  KCHECK(!serialized_message.empty());
  KCHECK(!serialized_message[0].empty());
  KCHECK_AS(serialized_message[0].data() != nullptr, "serialized_message[0].get() != nullptr");
  const int64_t n = static_cast<int64_t>(serialized_message.size());
  ibv_sge_list_.assign(static_cast<size_t>(n + 1), ibv_sge{});

  int64_t all_views_size = 0;
  for (const BufferView& view : serialized_message) all_views_size += view.size();
  int64_t direct_parts_to_add = 0;
  int32_t rdma_parts = 0;
  bool extended = false;
  // packet_header_size covers the header and the entries inside the packet, direct_total_size the
  // whole packet. Both are predictions that the checks below compare with what was really laid
  // out.
  int64_t packet_header_size = kMessageFormatSize;
  int64_t direct_total_size = kMessageFormatSize;
  // The header takes an element of its own, hence the strict comparison: with a limit of 4, three
  // pieces can go direct but four cannot.
  if (kMessageFormatSize + all_views_size <= kVerbsPacketSize &&
      n < max_send_scatter_gather_elements) {
    direct_parts_to_add = n;
    direct_total_size += all_views_size;
  } else if (serialized_message[0].size() + kRdmaEntrySize * n + 3 <= kVerbsPacketSize) {
    // Only the first piece stays in the packet; the other n - 1 become entries.
    direct_parts_to_add = 1;
    rdma_parts = static_cast<int32_t>(n - 1);
    packet_header_size += kRdmaEntrySize * rdma_parts;
    direct_total_size = packet_header_size + serialized_message[0].size();
  } else if (n <= kMaxNumRdmaEntriesInHeader) {
    // The first piece does not fit beside the entries, so it becomes an entry too and the header
    // buffer is the only element sent.
    rdma_parts = static_cast<int32_t>(n);
    packet_header_size += kRdmaEntrySize * rdma_parts;
    direct_total_size = packet_header_size;
  } else {
    extended = true;
    // One more entry than pieces, because entry 0 describes the table itself. Take M as
    // kMaxNumRdmaEntriesInHeader: M + 1 pieces need M + 2 entries, of which the header holds the
    // table's entry and M - 1 pieces, and the table the last 2 pieces.
    rdma_parts = static_cast<int32_t>(n + 1);
    packet_header_size = kExtendedTablePacketSize;
    direct_total_size = packet_header_size;
  }

  packet_header_buffer_ =
      ScopedGlobalBufferPool::GetBufferPool()->AllocateView(packet_header_size);
  SetVersion(&header_, 1);
  SetFlags(&header_, extended ? kFlagExtendedPartsTable : 0);
  header_.num_rdma_parts = static_cast<uint16_t>(rdma_parts);
  header_.packet_id = packet_id;
  header_.response_number = response_number;
  // Only address and length are recorded here; the header bytes are written after the loop, once
  // total_rdma_data_size is known.
  SetDirectPart(0, packet_header_buffer_);
  total_size_ = kMessageFormatSize;

  int32_t rdma_part_no = 0;
  if (extended) {
    extended_rdma_parts_table_buffer_ = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(
        (int64_t{rdma_parts} - kMaxNumRdmaEntriesInHeader) * kRdmaEntrySize);
    SetRdmaPart(rdma_part_no++, extended_rdma_parts_table_buffer_);
    total_size_ += kRdmaEntrySize;
  }
  int64_t current_header_size = kMessageFormatSize + (extended ? kRdmaEntrySize : 0);
  uint64_t total_rdma_data_size = 0;
  for (const BufferView& view : serialized_message) {
    if (direct_parts_to_add > 0) {
      SetDirectPart(ibv_sge_list_size_, view);
      total_size_ += view.size();
      --direct_parts_to_add;
      continue;
    }
    // Entries in the extended table lie outside the packet, so they add nothing to its size.
    if (rdma_part_no < kMaxNumRdmaEntriesInHeader) {
      total_size_ += kRdmaEntrySize;
      current_header_size += kRdmaEntrySize;
    }
    SetRdmaPart(rdma_part_no++, view);
    total_rdma_data_size += static_cast<uint64_t>(view.size());
  }
  // Elements and entries hold raw addresses only, so the context keeps the views they point into.
  serialized_message_ = std::move(serialized_message);

  header_.total_rdma_data_size = total_rdma_data_size;
  header_.WriteTo(packet_header_buffer_.data());
  has_rdma_parts_ = rdma_parts > 0;
  if (!has_rdma_parts_) {
    KCHECK_AS(header_.total_rdma_data_size == 0, "packet_header_->total_rdma_data_size == 0");
  }

  const int max_send_sge = max_send_scatter_gather_elements;
  KCHECK(direct_parts_to_add == 0);
  KCHECK(ibv_sge_list_size_ <= static_cast<int>(ibv_sge_list_.size()));
  KCHECK_AS(ibv_sge_list_size_ <= max_send_sge,
            "ibv_sge_list_size_ <= max_send_scatter_gather_elements");
  KCHECK(rdma_part_no == rdma_parts);
  KCHECK(current_header_size == packet_header_size)
      << "Miscalculated header size. Calculated " << packet_header_size << " have "
      << current_header_size;
  KCHECK(total_size_ == direct_total_size) << "Miscalculated message size. Calculated "
                                           << direct_total_size << " have " << total_size_;
  KCHECK(total_size_ <= kVerbsPacketSize);
  KCHECK(serialized_message_[0].size() >= static_cast<int64_t>(rpc::RecordMarker::get_size()));
  rpc::RecordMarker marker;
  marker.Parse(serialized_message_[0].data());
  KCHECK(marker.version() == rpc::RecordMarker::kRpcVersionLegacy);
  // Takes the entries back out and adds the data they describe, which gives the size as if every
  // piece had gone direct. For pieces of 100 and 50000 bytes with the second as an entry, the
  // marker's size plus content_len must be 50100.
  const int64_t total_size_with_rdma_parts =
      total_size_ - (current_header_size - kMessageFormatSize) +
      static_cast<int64_t>(total_rdma_data_size);
  KCHECK_AS(total_size_with_rdma_parts ==
                kMessageFormatSize + static_cast<int64_t>(rpc::RecordMarker::get_size()) +
                    static_cast<int64_t>(marker.content_len()),
            "total_size_with_rdma_parts == sz_cast(sizeof(MessageFormat)) + "
            "rpc::RecordMarker::get_size() + marker.header_len() + marker.message_len() + "
            "marker.data_len()");
}

SendMessageContext::~SendMessageContext() = default;

// Elements are added in order without gaps, the header first. The local key belongs to
// context_index_, so the send has to go out on that device context.
void SendMessageContext::SetDirectPart(int sge_no, const BufferView& view) {
  KCHECK(sge_no == ibv_sge_list_size_);
  ibv_sge& element = ibv_sge_list_[static_cast<size_t>(sge_no)];
  element.addr = reinterpret_cast<uint64_t>(view.data());
  element.length = static_cast<uint32_t>(view.size());
  element.lkey = RegisteredBufferAllocator::GetLocalKey(view, VerbsContextId(context_index_));
  KCHECK_AS(ibv_sge_list_[static_cast<size_t>(sge_no)].length > 0,
            "ibv_sge_list_[sge_no].length > 0")
      << sge_no;
  ibv_sge_list_size_ = sge_no + 1;
}

// part_no runs on from the header into the table, so part kMaxNumRdmaEntriesInHeader is the
// table's first entry. The buffer concerned must be allocated before, and an entry that would pass
// its end is fatal.
void SendMessageContext::SetRdmaPart(int32_t part_no, const BufferView& view) {
  uint8_t* rdma_part;
  if (part_no < kMaxNumRdmaEntriesInHeader) {
    rdma_part = packet_header_buffer_.data() + kMessageFormatSize + part_no * kRdmaEntrySize;
    KCHECK_AS(rdma_part + kRdmaEntrySize <=
                  packet_header_buffer_.data() + packet_header_buffer_.size(),
              "reinterpret_cast<char*>(rdma_part) < packet_header_buffer_.get() + "
              "packet_header_buffer_.size()");
  } else {
    rdma_part = extended_rdma_parts_table_buffer_.data() +
                (part_no - kMaxNumRdmaEntriesInHeader) * kRdmaEntrySize;
    KCHECK_AS(rdma_part + kRdmaEntrySize <= extended_rdma_parts_table_buffer_.data() +
                                                extended_rdma_parts_table_buffer_.size(),
              "reinterpret_cast<char*>(rdma_part) < extended_rdma_parts_table_buffer_.get() + "
              "extended_rdma_parts_table_buffer_.size()");
  }
  MessageFormatRdmaEntry{
      reinterpret_cast<uint64_t>(view.data()), static_cast<uint32_t>(view.size()),
      RegisteredBufferAllocator::GetRemoteKey(view, VerbsContextId(context_index_))}
      .WriteTo(rdma_part);
}

// Once a generation is set, a second call is fatal, and so is GetQueuePairGeneration before the
// first.
void SendMessageContext::SetQueuePairGeneration(QueuePairGeneration* generation) {
  KCHECK(queue_pair_generation_ == nullptr)
      << "qp=" << queue_pair_generation_->owner()->GetQueuePairNumber()
      << "QueuePairGeneration of SendverbContext already set";
  queue_pair_generation_ = generation;
}

QueuePairGeneration* SendMessageContext::GetQueuePairGeneration() const {
  KCHECK(queue_pair_generation_ != nullptr) << "QueuePairGeneration of SendMessageContext not set";
  return queue_pair_generation_;
}

// total_size_ counts the packet only, not the data left for the peer to read. With the default of
// 128, a packet of 128 bytes is inline and one of 129 is not; 0 turns inlining off.
bool SendMessageContext::IsInline() const {
  const unsigned int max_inline = RdmaMaxInlineData().Get();
  return max_inline != 0 && total_size_ <= static_cast<int64_t>(max_inline);
}

// The callback takes a list of call ids and gets just this one. It is not cleared afterwards, so a
// send must end in either Complete or Fail, once.
void SendMessageContext::Complete(int64_t generation_id) {
  if (callback_) {
    callback_({static_cast<uint32_t>(call_id_)}, rpc::TransportInterface::TRANSPORT_OK, "",
              generation_id);
  }
}

void SendMessageContext::Fail(const std::string& error, int64_t generation_id) {
  if (callback_) {
    callback_({static_cast<uint32_t>(call_id_)}, rpc::TransportInterface::CONNECTION_FAILED,
              error, generation_id);
  }
}

}  // namespace kelvane::rdma
