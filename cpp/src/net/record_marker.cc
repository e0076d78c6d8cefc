/*
 * Encodes and decodes the 12-byte frame prefix and decides whether a prefix from a peer is
 * acceptable. Both directions go through ReadWord and WriteWord, so the fields are held in host
 * order and swapped in one place. Outgoing markers keep the 24-bit header limit by fatal checks,
 * since only this process can break it. Incoming ones are decoded by Parse, which takes any bytes,
 * and then judged by ParseReceived, which reports a refusal as a value.
 */
#include "net/record_marker.h"

#include <bit>
#include <cstring>

#include "base/global_constant.h"
#include "util/logging.h"

namespace kelvane::rpc {
namespace {

// Far above any frame the services send (the largest pooled buffer is 8.125 MiB), far below
// what garbage announces: the bytes of "HTTP/1.1 200" read as lengths add up to over 1 GiB.
GlobalConstant<unsigned long> kMaxFrameBytes(
    "net-max-frame-bytes", 256UL * 1024 * 1024,
    "Largest RPC frame (header, message and data) accepted from a peer; a larger record "
    "marker closes the connection.");

// Copied with memcpy because `source` points into a byte buffer and need not be aligned for a
// 32-bit load.
uint32_t ReadWord(const uint8_t* source) {
  uint32_t word;
  std::memcpy(&word, source, sizeof(word));
  return NetworkToHost32(word);
}

void WriteWord(uint32_t value, uint8_t* destination) {
  const uint32_t word = HostToNetwork32(value);
  std::memcpy(destination, &word, sizeof(word));
}

}  // namespace

uint32_t HostToNetwork32(uint32_t value) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(value);
  return value;
}

uint64_t HostToNetwork64(uint64_t value) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(value);
  return value;
}

// Without the first check a length of 0x1000000 or more would spill into the version bits. Version
// 0 and length 258 give 0x00000102, on the wire 00 00 01 02.
uint32_t AssembleFirstField(uint32_t version, uint32_t length) {
  KCHECK(GetVersion(length) == 0) << length;
  KCHECK((version & 0xff) == version) << version;
  return (version << 24) | length;
}

RecordMarker::RecordMarker(uint32_t header_len, uint32_t message_len, uint32_t data_len)
    : version_(kRpcVersionLegacy),
      header_len_(header_len),
      message_len_(message_len),
      data_len_(data_len) {
  KCHECK(GetVersion(header_len) == 0) << header_len;
}

void RecordMarker::Serialize(uint8_t* destination) const {
  WriteWord(AssembleFirstField(version_, header_len_), destination);
  WriteWord(message_len_, destination + 4);
  WriteWord(data_len_, destination + 8);
}

void RecordMarker::Parse(const uint8_t* source) {
  const uint32_t first = ReadWord(source);
  version_ = GetVersion(first);
  header_len_ = first & 0xFFFFFF;
  message_len_ = ReadWord(source + 4);
  data_len_ = ReadWord(source + 8);
}

std::expected<RecordMarker, RecordMarkerError> RecordMarker::ParseReceived(
    const uint8_t* source, uint64_t max_frame_bytes) {
  RecordMarker marker;
  marker.Parse(source);
  if (marker.version() != kRpcVersionLegacy) {
    std::string message = "Unsupported frame version " + std::to_string(marker.version()) +
                          " in record marker " + marker.ToString() + ".";
    // 'H' is 0x48, so an HTTP reply decodes as version 72 and ends up in this branch. Comparing
    // the raw bytes keeps the test independent of host byte order.
    if (std::memcmp(source, "HTTP", 4) == 0) {
      message += " HTTP protocol detected: probably talking to wrong port.";
    }
    return std::unexpected(RecordMarkerError{RecordMarkerError::kUnsupportedVersion, message});
  }
  // The sum is 64 bits wide, so large lengths cannot wrap around to a small total. A frame of
  // exactly the maximum passes.
  if (marker.content_len() > max_frame_bytes) {
    return std::unexpected(RecordMarkerError{
        RecordMarkerError::kFrameTooLarge,
        "Frame too large: record marker " + marker.ToString() + " announces " +
            std::to_string(marker.content_len()) + " bytes, more than the maximum of " +
            std::to_string(max_frame_bytes) + "."});
  }
  return marker;
}

std::expected<RecordMarker, RecordMarkerError> RecordMarker::ParseReceived(
    const uint8_t* source) {
  return ParseReceived(source, MaxReceivedFrameBytes());
}

uint64_t RecordMarker::MaxReceivedFrameBytes() { return kMaxFrameBytes.Get(); }

std::string RecordMarker::ToString() const {
  return "(v" + std::to_string(version_) + "," + std::to_string(header_len_) + "," +
         std::to_string(message_len_) + "," + std::to_string(data_len_) + ")";
}

}  // namespace kelvane::rpc
