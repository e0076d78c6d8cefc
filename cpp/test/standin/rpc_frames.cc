#include "standin/rpc_frames.h"

#include <cstring>
#include <stdexcept>

#include "net/buffer_view.h"
#include "net/rpc_frame.h"

namespace kelvane::standin {
namespace {

// The marker's twelve bytes are one version byte, three bytes of header length and four each for
// message and data length, which gives these limits.
constexpr uint64_t kMaxMarkerLength = 0xFFFFFFFF;
constexpr uint64_t kMaxHeaderLength = 0xFFFFFF;

BufferView WrapConst(const std::string& bytes) {
  if (bytes.empty()) return BufferView();
  // The check only reads; the wrap needs a mutable pointer.
  return BufferView::ForceWrap(const_cast<char*>(bytes.data()), static_cast<int64_t>(bytes.size()));
}

}  // namespace

std::string EmptyFrame() { return std::string(rpc::RecordMarker::kSize, '\0'); }

std::string BuildFramePrefix(const pbrpc::RPCHeader& header, std::string_view message,
                             uint64_t data_size, bool with_message_area) {
  std::string frame;
  BuildFramePrefix(header, message, data_size, with_message_area, &frame);
  return frame;
}

void BuildFramePrefix(const pbrpc::RPCHeader& header, std::string_view message,
                      uint64_t data_size, bool with_message_area, std::string* out) {
  const size_t header_size = header.ByteSizeLong();
  // The marker's header and message lengths include the checksum record of their area. An empty
  // message with an area therefore announces kChecksumRecordSize, while a missing area announces
  // 0.
  const uint64_t header_len = header_size + rpc::kChecksumRecordSize;
  const uint64_t message_len = with_message_area ? message.size() + rpc::kChecksumRecordSize : 0;
  // Checked in 64 bits before the casts below, which would otherwise cut an oversized length down
  // to a wrong but plausible one.
  if (header_len > kMaxHeaderLength || message_len > kMaxMarkerLength ||
      data_size > kMaxMarkerLength) {
    throw std::invalid_argument("frame part does not fit the record marker");
  }
  if (!with_message_area && !message.empty()) {
    throw std::invalid_argument("message bytes need a message area");
  }
  const rpc::RecordMarker marker(static_cast<uint32_t>(header_len),
                                 static_cast<uint32_t>(message_len),
                                 static_cast<uint32_t>(data_size));
  std::string& frame = *out;
  // `message` must not point into `*out`: this overwrites the old contents before the message is
  // copied. With both areas, a header of 20 bytes and a message of 100 take 12 + 20 + 100 bytes
  // plus two checksum records.
  frame.assign(rpc::RecordMarker::kSize + header_len + message_len, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(frame.data());
  marker.Serialize(bytes);
  uint8_t* header_bytes = bytes + rpc::RecordMarker::kSize + rpc::kChecksumRecordSize;
  if (!header.SerializeToArray(header_bytes, static_cast<int>(header_size))) {
    throw std::invalid_argument("RPC header does not serialise: " + header.ShortDebugString());
  }
  if (with_message_area) {
    std::memcpy(header_bytes + header_size + rpc::kChecksumRecordSize, message.data(),
                message.size());
    // Comes after header and message are in place, since the checksums are computed from the bytes
    // in the frame.
    rpc::WriteFrameChecksums(bytes, header_size, message.size());
  } else {
    // Only the header record: write both into a scratch copy and keep the first.
    std::string scratch = frame + std::string(rpc::kChecksumRecordSize, '\0');
    // WriteFrameChecksums writes a message record too, even for size 0. The scratch copy is longer
    // by that record; in `frame` itself the write would run past the end.
    rpc::WriteFrameChecksums(reinterpret_cast<uint8_t*>(scratch.data()), header_size, 0);
    frame.replace(rpc::RecordMarker::kSize, rpc::kChecksumRecordSize, scratch,
                  rpc::RecordMarker::kSize, rpc::kChecksumRecordSize);
  }
}

std::string BuildFrame(const pbrpc::RPCHeader& header, std::string_view message,
                       std::string_view data, bool with_message_area) {
  std::string frame = BuildFramePrefix(header, message, data.size(), with_message_area);
  frame.append(data);
  return frame;
}

pbrpc::RPCHeader RequestHeader(uint32_t call_id, uint32_t interface_id, uint32_t proc_id) {
  pbrpc::RPCHeader header;
  header.set_call_id(call_id);
  header.set_message_type(pbrpc::RPC_REQUEST);
  header.mutable_request_header()->set_interface_id(interface_id);
  header.mutable_request_header()->set_proc_id(proc_id);
  return header;
}

pbrpc::RPCHeader SuccessHeader(uint32_t call_id, bool interim) {
  pbrpc::RPCHeader header;
  header.set_call_id(call_id);
  header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
  // Set only when true, so a final response leaves the field absent instead of carrying an
  // explicit false.
  if (interim) header.set_interim_response(true);
  return header;
}

pbrpc::RPCHeader ErrorHeader(uint32_t call_id, const pbrpc::RPCHeader::ErrorResponse& error) {
  pbrpc::RPCHeader header;
  header.set_call_id(call_id);
  header.set_message_type(pbrpc::RPC_RESPONSE_ERROR);
  *header.mutable_error_response() = error;
  return header;
}

std::expected<FrameParts, std::string> SplitFrame(std::string_view bytes) {
  if (bytes.size() < rpc::RecordMarker::kSize) {
    return std::unexpected("only " + std::to_string(bytes.size()) + " bytes, no record marker");
  }
  FrameParts parts;
  parts.marker.Parse(reinterpret_cast<const uint8_t*>(bytes.data()));
  if (parts.marker.version() != rpc::RecordMarker::kRpcVersionLegacy) {
    return std::unexpected("record marker of version " + std::to_string(parts.marker.version()));
  }
  // The subtraction cannot wrap, as the size was checked above. Lengths of 30, 10 and 5 need 12 +
  // 45 = 57 bytes: 56 are an error, while of 60 the last three are ignored.
  if (bytes.size() - rpc::RecordMarker::kSize < parts.marker.content_len()) {
    return std::unexpected("frame " + parts.marker.ToString() + " ends after " +
                           std::to_string(bytes.size()) + " bytes");
  }
  size_t offset = rpc::RecordMarker::kSize;
  parts.header_area = std::string(bytes.substr(offset, parts.marker.header_len()));
  offset += parts.marker.header_len();
  parts.message_area = std::string(bytes.substr(offset, parts.marker.message_len()));
  offset += parts.marker.message_len();
  parts.data = std::string(bytes.substr(offset, parts.marker.data_len()));
  return parts;
}

std::expected<pbrpc::RPCHeader, std::string> CheckFrame(const FrameParts& parts) {
  pbrpc::RPCHeader header;
  std::string error;
  // Covers the two areas only; `parts.data` is not looked at, so altered data bytes go unnoticed
  // here.
  if (rpc::CheckResponseChecksums(WrapConst(parts.header_area), WrapConst(parts.message_area),
                                  "stand-in", &header, &error) != 0) {
    return std::unexpected(error);
  }
  return header;
}

std::string RawMarker(uint32_t header_len, uint32_t message_len, uint32_t data_len,
                      uint8_t version) {
  std::string bytes(rpc::RecordMarker::kSize, '\0');
  rpc::RecordMarker(header_len, message_len, data_len)
      .Serialize(reinterpret_cast<uint8_t*>(bytes.data()));
  // The marker's constructor takes no version, so the first byte is overwritten after serialising.
  // SplitFrame rejects any value but 0 here.
  bytes[0] = static_cast<char>(version);
  return bytes;
}

// The lengths are those of the parts as given, with no room added for checksum records. A header
// of 3 bytes, no message and 2 bytes of data give a marker of 3, 0, 2 and 17 bytes in all; to pass
// CheckFrame, the parts must bring their own records.
std::string RawFrame(const RawParts& parts) {
  return RawMarker(static_cast<uint32_t>(parts.header.size()),
                   static_cast<uint32_t>(parts.message.size()),
                   static_cast<uint32_t>(parts.data.size())) +
         parts.header + parts.message + parts.data;
}

}  // namespace kelvane::standin
