/*
 * Builds the prefix of outgoing frames and verifies the checksums of incoming responses.
 * SerializeRpcMessageToBuffer sizes both protobuf messages, allocates one view for marker,
 * records, header and message, fills it, and calls WriteFrameChecksums last.
 * CheckResponseChecksums goes the other way: it parses the header to learn the expected CRC,
 * compares it, and then does the same for the message. The checksum functions agree on one layout,
 * a six-byte record directly before the bytes it covers and never included in its own CRC.
 * Checksum failures on receipt share one counter.
 */
#include "net/rpc_frame.h"

#include <cstring>

#include <google/protobuf/message.h>

#include "base/crc32c.h"
#include "base/hex_dump.h"
#include "base/secret_replace_printer.h"
#include "metrics/counter_metric.h"
#include "metrics/memory_bandwidth_monitor.h"
#include "net/buffer_pool.h"
#include "net/record_marker.h"
#include "net/scoped_global_buffer_pool.h"
#include "util/logging.h"

namespace kelvane::rpc {
namespace {

// Allocated once and never deleted, so responses checked while the process exits can still count
// errors.
CounterMetric& ChecksumErrors() {
  static CounterMetric* const counter =
      new CounterMetric("/rpc_client/rpc_checksum_error", "Number of RPCs with checksum errors");
  return *counter;
}

// The comma expression creates the counter at load, so that it is listed before the first checksum
// error.
[[maybe_unused]] const bool kRpcFrameAtLoad = (ChecksumErrors(), true);

// Tag of field 666 with wire type 5 (32-bit fixed), as a varint.
constexpr uint8_t kChecksumTag[2] = {0xD5, 0x29};

// The shifts write the CRC least significant byte first on any host: 0x11223344 becomes D5 29 44
// 33 22 11.
void WriteChecksumRecord(uint32_t crc, uint8_t* destination) {
  destination[0] = kChecksumTag[0];
  destination[1] = kChecksumTag[1];
  for (int i = 0; i < 4; ++i) destination[2 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

std::string Quoted(const std::string& peer) { return "'" + peer + "', closing connection"; }

}  // namespace

// Header and message must already be in place, because the CRCs are computed from the frame
// itself. Each record goes into the six bytes left free in front of its part.
void WriteFrameChecksums(uint8_t* frame, size_t header_size, size_t message_size) {
  uint8_t* header = frame + RecordMarker::get_size() + kChecksumRecordSize;
  uint8_t* message = header + header_size + kChecksumRecordSize;
  MemoryBandwidthMonitor::RecordRead(header_size + message_size);
  WriteChecksumRecord(Crc32c(header, static_cast<int32_t>(header_size)),
                      header - kChecksumRecordSize);
  WriteChecksumRecord(Crc32c(message, static_cast<int32_t>(message_size)),
                      message - kChecksumRecordSize);
}

bool SerializeRpcMessageToBuffer(const pbrpc::RPCHeader& header,
                                 const google::protobuf::Message* message, int64_t data_size,
                                 BufferView* out) {
  KCHECK(message->IsInitialized());
  // Only the length of the data enters the prefix; the data is neither copied nor given room in
  // the view. The refusals before the allocation leave `out` untouched, whereas a failed
  // serialisation further down leaves it holding an incomplete frame.
  if (data_size < 0 || data_size > kMaxFrameDataSize) {
    KLOG_ERROR << "RPC data of " << data_size << " bytes does not fit one frame (at most "
               << kMaxFrameDataSize << " bytes)";
    return false;
  }
  const size_t header_size = header.ByteSizeLong();
  const size_t message_size = message->ByteSizeLong();
  if (message_size + kChecksumRecordSize > 0xFFFFFFFF) {
    KLOG_ERROR << "RPC message of " << message_size << " bytes does not fit one frame";
    return false;
  }
  // Both lengths include their checksum record. A 20-byte header and a 10-byte message without
  // data give (v0,26,16,0) and a view of 12 + 26 + 16 = 54 bytes, with the header at offset 18 and
  // the message at 44.
  const RecordMarker marker(static_cast<uint32_t>(header_size + kChecksumRecordSize),
                            static_cast<uint32_t>(message_size + kChecksumRecordSize),
                            static_cast<uint32_t>(data_size));
  KCHECK(marker.header_len() < 32 * 1024 * 1024) << marker.header_len();

  *out = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(
      static_cast<int64_t>(RecordMarker::get_size()) + marker.header_len() +
      marker.message_len());
  uint8_t* frame = out->data();
  marker.Serialize(frame);
  // The sizes were just computed and cached in the messages: serialising with them saves a
  // second size pass over each message.
  uint8_t* header_bytes = frame + RecordMarker::get_size() + kChecksumRecordSize;
  // The cached sizes hold only while the message stays unchanged after ByteSizeLong. Comparing the
  // end pointer detects output whose length differs from what the marker announces.
  if (header.SerializeWithCachedSizesToArray(header_bytes) != header_bytes + header_size) {
    return false;
  }
  uint8_t* message_bytes = header_bytes + header_size + kChecksumRecordSize;
  if (message->SerializeWithCachedSizesToArray(message_bytes) != message_bytes + message_size) {
    return false;
  }
  WriteFrameChecksums(frame, header_size, message_size);
  return true;
}

// Only the first view is read, since it holds the whole prefix; data views are ignored.
std::string GetRPCHeaderAsString(const std::vector<BufferView>& send_buffers) {
  KCHECK(!send_buffers.empty()) << "Not serialized yet?";
  const BufferView& first = send_buffers[0];
  KCHECK(first.size() >= static_cast<int64_t>(RecordMarker::get_size()))
      << "Too small serialized RPC, size: " << first.size();
  RecordMarker marker;
  marker.Parse(first.data());
  pbrpc::RPCHeader header;
  const int64_t available = first.size() - static_cast<int64_t>(RecordMarker::get_size());
  // The length test comes first so that the parser cannot read past the view. The checksum record
  // is parsed along with the header, as its crc_iscsi field.
  if (marker.header_len() <= available &&
      header.ParseFromArray(first.data() + RecordMarker::get_size(),
                            static_cast<int>(marker.header_len()))) {
    return MessageToMaskedText(header, /*single_line=*/true);
  }
  return "ClientRequest::GetRPCHeaderAsString() can't parse header from " + marker.ToString() +
         " " + HexDumpLines(first);
}

// The size is tested before the tag bytes are read, so an empty or short area gives 0. The CRC
// itself is not verified here.
size_t LeadingChecksumRecordSize(const uint8_t* data, size_t size) {
  return size >= kChecksumRecordSize && data[0] == kChecksumTag[0] && data[1] == kChecksumTag[1]
             ? kChecksumRecordSize
             : 0;
}

int32_t CheckResponseChecksums(const BufferView& header, const BufferView& message,
                               const std::string& peer, pbrpc::RPCHeader* out_header,
                               std::string* out_error) {
  // Capturing `peer` by reference is enough because the callback is used only during this call.
  return CheckResponseChecksums(header, message, [&peer] { return peer; }, out_header,
                                out_error);
}

// `out_header` is filled before its checksum has been verified, so its contents count only when 0
// is returned.
int32_t CheckResponseChecksums(const BufferView& header, const BufferView& message,
                               const std::function<std::string()>& peer_name,
                               pbrpc::RPCHeader* out_header, std::string* out_error) {
  if (header.size() > INT32_MAX || message.size() > INT32_MAX ||
      !out_header->ParsePartialFromArray(header.data(), static_cast<int>(header.size())) ||
      !out_header->IsInitialized()) {
    // Parsed in two steps: protobuf would log every garbage header a peer sends.
    *out_error = "received garbage header from " + Quoted(peer_name());
    return pbrpc::NETWORK_ERROR;
  }
  // The CRC is taken over everything behind the first six bytes, so the record has to lead the
  // area. The size test keeps the subtraction below from going negative.
  if (!out_header->has_crc_iscsi() || header.size() < static_cast<int64_t>(kChecksumRecordSize)) {
    ChecksumErrors().Increment();
    *out_error = "RPC response header has no checksum, from " + Quoted(peer_name());
    return pbrpc::RPC_CHECKSUM_ERROR;
  }
  const int64_t header_bytes = header.size() - static_cast<int64_t>(kChecksumRecordSize);
  MemoryBandwidthMonitor::RecordRead(static_cast<uint64_t>(header_bytes));
  const uint32_t header_crc =
      Crc32c(header.data() + kChecksumRecordSize, static_cast<int32_t>(header_bytes));
  if (header_crc != out_header->crc_iscsi()) {
    ChecksumErrors().Increment();
    *out_error = "received garbage response header (crc mismatch, expected " +
                 std::to_string(out_header->crc_iscsi()) + ", got " +
                 std::to_string(header_crc) + ") from " + Quoted(peer_name());
    return pbrpc::RPC_CHECKSUM_ERROR;
  }
  // An empty message area is valid and needs no record. A message that serialises to nothing is
  // different: its area is six bytes, and the CRC of zero bytes is compared.
  if (message.empty()) return 0;

  pbrpc::RPCHeaderChecksum record;
  // Only the record is parsed, so the message bytes are not interpreted before their CRC matches.
  if (message.size() <= 5 ||
      !record.ParseFromArray(message.data(), static_cast<int>(kChecksumRecordSize))) {
    ChecksumErrors().Increment();
    *out_error =
        "RPC response message is too short or unparsable (no checksum), from " + Quoted(peer_name());
    return pbrpc::RPC_CHECKSUM_ERROR;
  }
  // Six bytes can be valid protobuf without holding this field, so a successful parse does not
  // prove that a checksum is present.
  if (!record.has_crc_iscsi()) {
    ChecksumErrors().Increment();
    *out_error = "RPC response message has no checksum, from " + Quoted(peer_name());
    return pbrpc::RPC_CHECKSUM_ERROR;
  }
  const int64_t message_bytes = message.size() - static_cast<int64_t>(kChecksumRecordSize);
  MemoryBandwidthMonitor::RecordRead(static_cast<uint64_t>(message_bytes));
  const uint32_t message_crc =
      Crc32c(message.data() + kChecksumRecordSize, static_cast<int32_t>(message_bytes));
  if (message_crc != record.crc_iscsi()) {
    ChecksumErrors().Increment();
    *out_error = "received garbage response (crc mismatch, expected " +
                 std::to_string(record.crc_iscsi()) + ", got " + std::to_string(message_crc) +
                 ") from " + Quoted(peer_name());
    return pbrpc::RPC_CHECKSUM_ERROR;
  }
  return 0;
}

}  // namespace kelvane::rpc
