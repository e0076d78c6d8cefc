// Feeds arbitrary packets, extended parts tables and read data to the receive side of
// multi-part RDMA messages: the checks of the sizes the peer sent, the placing of the reads and
// the cutting of the frame. Nothing may be read or written outside the buffers, and the
// process must never stop. Input: two bytes of packet length, the packet, then the bytes
// that the reads deliver (the extended table first, when the packet has one).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/global_constant.h"
#include "fuzz_support.h"
#include "net/buffer_view.h"
#include "net/scoped_global_buffer_pool.h"
#include "rdma/queue_pair_generation.h"
#include "rdma/receive_message_context.h"

namespace {

using namespace kelvane::rdma;

class FuzzQueuePair : public QueuePairGenerationOwner {
 public:
  uint32_t GetQueuePairNumber() const override { return 1; }
  void OnDrainComplete(QueuePairGeneration*) override {}
  void RouteReceivedMessage(int32_t, kelvane::BufferView header, kelvane::BufferView message,
                            kelvane::BufferView data, int64_t, int32_t) override {
    routed_bytes += header.size() + message.size() + data.size();
  }
  void SendAck(AckId, int64_t) override {}
  void FailConnection(const std::string&) override {}
  int64_t routed_bytes = 0;
};

// Bytes the reads deliver: taken from the input in order, zeros once it is used up.
struct ReadSource {
  const uint8_t* data;
  size_t size;
  size_t used = 0;
  void Fill(uint8_t* target, int64_t length) {
    const size_t take = std::min(static_cast<size_t>(length), size - used);
    std::memcpy(target, data + used, take);
    std::memset(target + take, 0, static_cast<size_t>(length) - take);
    used += take;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kelvane::ScopedGlobalBufferPool* pool = [] {
    // Data buffers are sized by the peer up to the frame limit; keep runs small.
    kelvane::SetGlobalConstantValue("net-max-frame-bytes", "1048576");
    return new kelvane::ScopedGlobalBufferPool();
  }();
  (void)pool;
  if (size < 2) return 0;
  const size_t packet_size = std::min<size_t>(size - 2, data[0] | (size_t{data[1]} << 8));
  kelvane::BufferView packet = kelvane::BufferView::CreateOwned(static_cast<int64_t>(packet_size));
  if (packet_size > 0) std::memcpy(packet.data(), data + 2, packet_size);
  ReadSource source{data + 2 + packet_size, size - 2 - packet_size};

  FuzzQueuePair queue_pair;
  QueuePairGeneration generation(&queue_pair, false);
  std::string error;
  std::unique_ptr<ReceiveMessageContext> owned =
      ReceiveMessageContext::Create(&generation, AckId::CreateForMessage(1), packet, &error);
  if (owned == nullptr) {
    kelvane::fuzz::Require(!error.empty(), "a refusal has a reason");
    generation.StartDrain();
    return 0;
  }
  ReceiveMessageContext* context = owned.release();
  const int32_t parts = context->num_rdma_parts();
  const bool extended = context->HasExtendedPartsTable();
  const int32_t in_header = extended ? kMaxNumRdmaEntriesInHeader : parts;
  if (extended) {
    kelvane::BufferView& table = context->GetExtendedPartsTable();
    source.Fill(table.data(), table.size());
  }
  for (int32_t i = extended ? 1 : 0; i < in_header; ++i) {
    const uint32_t length = context->GetPart(i).length;
    source.Fill(context->ConsumeReadTarget(length), length);
  }
  bool table_ok = true;
  if (extended) {
    table_ok = context->ValidateExtendedPartsTable().empty();
    if (table_ok) {
      for (int32_t i = kMaxNumRdmaEntriesInHeader; i < parts; ++i) {
        const uint32_t length = context->GetPart(i).length;
        source.Fill(context->ConsumeReadTarget(length), length);
      }
      context->RecordReadSuccess(true);
    } else {
      context->RecordReadFailure(true);
    }
  }
  // The data reads complete; the last one delivers or drops the message and frees the context.
  const int32_t data_reads = extended ? (table_ok ? parts - 1 : kMaxNumRdmaEntriesInHeader - 1)
                                      : parts;
  for (int32_t i = 0; i < data_reads; ++i) context->RecordReadSuccess(false);
  generation.StartDrain();
  return 0;
}
