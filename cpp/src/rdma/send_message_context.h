// `SendMessageContext` turns one serialized RPC frame, a list of views of registered buffers,
// into one RDMA packet without copying the payload: direct views become scatter-gather elements,
// the other views parts that the receiver reads, and the only new memory is the header buffer
// (and an extended parts table) from the process's buffer pool. It keeps the frame's buffers,
// the generation in which it was posted, its ACK id and the completion callback until the send
// is complete. Used by one thread at a time; ownership moves with it from the sending thread
// through the verb queue and the ACK registry to the thread that completes it.
#pragma once

#include <infiniband/verbs.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/global_constant.h"
#include "net/buffer_view.h"
#include "net/transport_interface.h"
#include "rdma/message_format.h"
#include "rdma/work_request_id.h"

namespace kelvane::rdma {

class QueuePairGeneration;

// "rdma.max_inline_data": packets up to this size are posted inline (0: never).
GlobalConstant<unsigned int>& RdmaMaxInlineData();

// The most scatter-gather elements the queue pair allows per send.
constexpr int32_t kMaxSendScatterGatherElements = 30;

class alignas(8) SendMessageContext {
 public:
  using Callback = rpc::TransportInterface::SendCallback;

  // Lays the packet out. Empty views are dropped first (an RPC frame may hold empty pieces);
  // the first remaining view must start with the frame's record marker, and all views must be
  // of registered buffers for verbs context `context_index`.
  SendMessageContext(uint32_t packet_id, int32_t call_id, int32_t context_index,
                     int32_t response_number, Callback callback,
                     std::vector<BufferView> serialized_message,
                     int32_t max_send_scatter_gather_elements);
  ~SendMessageContext();
  SendMessageContext(const SendMessageContext&) = delete;
  SendMessageContext& operator=(const SendMessageContext&) = delete;

  bool HasRdmaParts() const { return has_rdma_parts_; }
  const std::vector<ibv_sge>& sge_list() const { return ibv_sge_list_; }
  int ibv_sge_list_size() const { return ibv_sge_list_size_; }
  int64_t total_size() const { return total_size_; }
  uint64_t total_rdma_data_size() const { return header_.total_rdma_data_size; }
  uint32_t packet_id() const { return header_.packet_id; }
  const BufferView& packet_header_buffer() const { return packet_header_buffer_; }
  const BufferView& extended_rdma_parts_table_buffer() const {
    return extended_rdma_parts_table_buffer_;
  }
  void SetAckId(AckId ack_id) { ack_id_ = ack_id; }
  AckId GetAckId() const { return ack_id_; }

  // Once, at posting; fatal on a second call.
  void SetQueuePairGeneration(QueuePairGeneration* generation);
  // Fatal when none was recorded.
  QueuePairGeneration* GetQueuePairGeneration() const;

  // Sent inline when "rdma.max_inline_data" is not 0 and the packet's bytes fit it.
  bool IsInline() const;

  // The callback (when set) with {call id} and success, respectively failure and `error`.
  void Complete(int64_t generation_id);
  void Fail(const std::string& error, int64_t generation_id);

 private:
  void SetDirectPart(int sge_no, const BufferView& view);
  void SetRdmaPart(int32_t part_no, const BufferView& view);

  Callback callback_;
  const int32_t call_id_;
  const int32_t context_index_;
  MessageFormat header_;
  int64_t total_size_ = 0;
  std::vector<ibv_sge> ibv_sge_list_;
  int ibv_sge_list_size_ = 0;
  bool has_rdma_parts_ = false;
  QueuePairGeneration* queue_pair_generation_ = nullptr;
  AckId ack_id_;
  BufferView packet_header_buffer_;
  BufferView extended_rdma_parts_table_buffer_;
  std::vector<BufferView> serialized_message_;
};

}  // namespace kelvane::rdma
