/*
 * Turns packet headers and table entries into wire bytes and back, one byte at a time, and judges
 * whether a received packet's version, flags and length agree. The two byte-order templates carry
 * the encoding in both directions, so the field offsets in a WriteTo and its ReadFrom must change
 * together. CheckMessageFormat decodes the header and tests it step by step; ParseMessageFormat
 * wraps it and logs the reason. MessageFormatSummary decodes without judging, so it also describes
 * packets the check refuses.
 */
#include "rdma/message_format.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "util/logging.h"

namespace kelvane::rdma {

namespace {

template <typename T>
void StoreLittleEndian(uint8_t* destination, T value) {
  using U = std::make_unsigned_t<T>;
  // The shifts work on the unsigned form, so a negative value is stored as its two's complement
  // bit pattern: int32_t -1 becomes four 0xff bytes.
  U bits = static_cast<U>(value);
  for (size_t i = 0; i < sizeof(U); ++i) {
    destination[i] = static_cast<uint8_t>(bits >> (8 * i));
  }
}

template <typename T>
T LoadLittleEndian(const uint8_t* source) {
  using U = std::make_unsigned_t<T>;
  U bits = 0;
  for (size_t i = 0; i < sizeof(U); ++i) {
    // The byte is widened to U before the shift; as a plain int, the upper bytes of a 64-bit value
    // would be shifted beyond the int's width.
    bits |= static_cast<U>(static_cast<U>(source[i]) << (8 * i));
  }
  return static_cast<T>(bits);
}

}  // namespace

void MessageFormat::WriteTo(uint8_t* destination) const {
  destination[0] = version_flags;
  // The number of bytes written follows from the field's type, so changing a type in the struct
  // shifts the wire layout: 1 + 2 + 4 + 4 + 8 = 19 bytes, without padding.
  StoreLittleEndian(destination + 1, num_rdma_parts);
  StoreLittleEndian(destination + 3, packet_id);
  StoreLittleEndian(destination + 7, response_number);
  StoreLittleEndian(destination + 11, total_rdma_data_size);
}

MessageFormat MessageFormat::ReadFrom(const uint8_t* source) {
  MessageFormat header;
  header.version_flags = source[0];
  header.num_rdma_parts = LoadLittleEndian<uint16_t>(source + 1);
  header.packet_id = LoadLittleEndian<uint32_t>(source + 3);
  header.response_number = LoadLittleEndian<int32_t>(source + 7);
  header.total_rdma_data_size = LoadLittleEndian<uint64_t>(source + 11);
  return header;
}

void MessageFormatRdmaEntry::WriteTo(uint8_t* destination) const {
  StoreLittleEndian(destination, address);
  StoreLittleEndian(destination + 8, length);
  StoreLittleEndian(destination + 12, rkey);
}

MessageFormatRdmaEntry MessageFormatRdmaEntry::ReadFrom(const uint8_t* source) {
  MessageFormatRdmaEntry entry;
  entry.address = LoadLittleEndian<uint64_t>(source);
  entry.length = LoadLittleEndian<uint32_t>(source + 8);
  entry.rkey = LoadLittleEndian<uint32_t>(source + 12);
  return entry;
}

void SetVersion(MessageFormat* header, uint32_t version) {
  KCHECK(version <= 0xf);
  // Keeps the low nibble: version 1 on a byte of 0x01 gives 0x11.
  header->version_flags = static_cast<uint8_t>((version << 4) | (header->version_flags & 0xf));
}

void SetFlags(MessageFormat* header, uint32_t flags) {
  KCHECK(flags <= 0xf);
  header->version_flags = static_cast<uint8_t>((header->version_flags & 0xf0) | flags);
}

int64_t GetDirectDataOffset(const MessageFormat& header) {
  // With the flag set the table takes its full 638-entry space whatever num_rdma_parts says.
  if (header.HasExtendedPartsTable()) return kExtendedTablePacketSize;
  return kMessageFormatSize + kRdmaEntrySize * int64_t{header.num_rdma_parts};
}

std::string CheckMessageFormat(const uint8_t* packet, int64_t length) {
  // Of a short packet only the received bytes are read; the rest counts as zero and fails
  // the size step.
  uint8_t bytes[kMessageFormatSize] = {};
  if (length > 0) std::memcpy(bytes, packet, static_cast<size_t>(std::min(length, kMessageFormatSize)));
  const MessageFormat header = MessageFormat::ReadFrom(bytes);
  // Tested ahead of the version, since the zeroed header of an empty packet would otherwise be
  // reported as version 0.
  if (length < 1) return "Message without extended parts table too short";
  if (header.version() != 1) return "Unknown version " + std::to_string(header.version());
  // Bit 0 is the one flag accepted here; flags 2 or 3 are refused.
  if ((header.flags() & 0xe) != 0) return "Unknown flags " + std::to_string(header.flags());
  if (header.HasExtendedPartsTable()) {
    if (length != kExtendedTablePacketSize) {
      return "Incorrect size for message with exteded parts table: " + std::to_string(length);
    }
    if (header.num_rdma_parts < kMaxNumRdmaEntriesInHeader + 2) {
      return "Not enough RDMA parts for message with extended parts table: " +
             std::to_string(header.num_rdma_parts);
    }
    return "";
  }
  // The offset is at least 19, so a truncated header fails here too. With two parts it is 51: 50
  // bytes fail, 51 pass with no direct data.
  if (length < GetDirectDataOffset(header)) {
    return "Message without extended parts table too short";
  }
  if (header.num_rdma_parts > kMaxNumRdmaEntriesInHeader) {
    return "Too many RDMA parts for message without extended parts table: " +
           std::to_string(header.num_rdma_parts);
  }
  return "";
}

bool ParseMessageFormat(const uint8_t* packet, int64_t length) {
  const std::string reason = CheckMessageFormat(packet, length);
  if (reason.empty()) return true;
  KLOG_ERROR << reason;
  return false;
}

std::string MessageFormatSummary(const uint8_t* packet, int64_t length) {
  uint8_t bytes[kMessageFormatSize] = {};
  if (length > 0) std::memcpy(bytes, packet, static_cast<size_t>(std::min(length, kMessageFormatSize)));
  const MessageFormat header = MessageFormat::ReadFrom(bytes);
  std::string text = "id=" + std::to_string(header.packet_id) + ",";
  text += header.flags() == 0 ? "data" : "ack";
  text += ",rdma=" + std::to_string(header.num_rdma_parts) + "x(";
  // With an extended table the count may exceed what the header's table holds, so the loop is
  // capped at 638.
  const int64_t in_header =
      std::min<int64_t>(header.num_rdma_parts, kMaxNumRdmaEntriesInHeader);
  for (int64_t i = 0; i < in_header; ++i) {
    const int64_t offset = kMessageFormatSize + i * kRdmaEntrySize;
    // With 40 bytes received, the first entry ends at 35 and is printed, while the second would
    // end at 51 and stops the loop.
    if (offset + kRdmaEntrySize > length) break;
    text += '+';
    text += std::to_string(MessageFormatRdmaEntry::ReadFrom(packet + offset).length);
    text += ',';
  }
  text += ")";
  return text;
}

}  // namespace kelvane::rdma
