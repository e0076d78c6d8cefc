// `ReceiveMessageContext` gathers one received message that has RDMA parts: the packet, a data
// buffer into which the RDMA reads deliver the parts back to back, and the extended parts table
// when the packet has one. When the last read completes it cuts the frame into header, message
// and data, hands them to the queue pair and acknowledges the message, then deletes itself.
// Everything in the packet comes from the peer, so Create checks the header, the sizes and the
// header's table before anything is allocated, and ValidateExtendedPartsTable checks the table
// before its reads are prepared. Created by the queue pair; read completions may arrive on any
// thread (the counters are atomic; exactly one thread finishes the message).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/buffer_view.h"
#include "rdma/message_format.h"
#include "rdma/work_request_id.h"

namespace kelvane::rdma {

class QueuePairGeneration;

class alignas(8) ReceiveMessageContext {
 public:
  // The context of a received multi-part packet, after the receipt check and the checks of the
  // sizes the peer sent (total at most the RPC frame limit, every length above 0, the header's
  // entries summing to the total, or at most to it with an extended table, whose entry must
  // have the length of the remaining entries). Registers operation 1 of `generation` and
  // allocates the data buffer from the process's buffer pool. Null with the reason in `error`
  // when the packet is refused; then nothing is registered or allocated.
  static std::unique_ptr<ReceiveMessageContext> Create(QueuePairGeneration* generation,
                                                       AckId ack_id, BufferView packet,
                                                       std::string* error);
  // The checks of Create alone (no generation needed); empty when the packet passes.
  static std::string ValidatePacket(const BufferView& packet);

  ~ReceiveMessageContext();
  ReceiveMessageContext(const ReceiveMessageContext&) = delete;
  ReceiveMessageContext& operator=(const ReceiveMessageContext&) = delete;

  bool HasExtendedPartsTable() const;
  // Fatal when there is none.
  BufferView& GetExtendedPartsTable();
  // After the table read: every entry above 0 and all data parts summing exactly to the total.
  // Empty when it passes; otherwise the table's entries must not be read.
  std::string ValidateExtendedPartsTable() const;
  // Part `index` (0 .. num_rdma_parts − 1), from the header or, from 638 on, the table.
  MessageFormatRdmaEntry GetPart(int32_t index) const;

  void SetDataBuffer(BufferView view);
  const BufferView& GetDataBuffer() const { return data_buffer_; }
  // The next `length` bytes of the data buffer; fatal past its end (the checks above rule it
  // out) or without a data buffer.
  uint8_t* ConsumeReadTarget(int64_t length);

  // One read has completed; the last one finishes the message and deletes the context, so the
  // caller must not touch it afterwards. Ownership passes to the reads at Create: release the
  // unique_ptr once reads are posted.
  void RecordReadSuccess(bool is_table_read);
  void RecordReadFailure(bool is_table_read);

  // Cuts the frame out of the packet and the data buffer (exactly two buffers). False with the
  // reason in `error` when the marker or a piece does not lie wholly inside its buffer.
  bool CutBufferList(std::vector<BufferView>* buffers, BufferView* header, BufferView* message,
                     BufferView* data, std::string* error) const;

  int32_t num_rdma_parts() const { return num_rdma_parts_; }
  int32_t missing_parts() const { return missing_parts_.load(); }
  uint64_t total_rdma_data_size() const { return header_.total_rdma_data_size; }
  bool failed() const { return failed_.load(); }

 private:
  ReceiveMessageContext(QueuePairGeneration* generation, AckId ack_id, BufferView packet);
  void AllReadsCompleted();

  QueuePairGeneration* const generation_;
  const int32_t packet_id_;
  const AckId ack_id_;
  const int32_t response_number_;
  std::atomic<bool> failed_{false};
  BufferView packet_;
  BufferView data_buffer_;
  uint8_t* current_read_target_ = nullptr;
  BufferView extended_parts_table_;
  std::atomic<int32_t> missing_parts_;
  const int32_t num_rdma_parts_;
  std::atomic<bool> missing_extended_parts_table_{false};
  MessageFormat header_;
};

}  // namespace kelvane::rdma
