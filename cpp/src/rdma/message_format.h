// The layout of an RDMA packet: the 19-byte little-endian header `MessageFormat`, a table of
// 16-byte `MessageFormatRdmaEntry` parts (pieces the receiver fetches with RDMA reads) and the
// direct data. Packets are read and written through these helpers on raw bytes, never by
// casting, so a packet may sit at any address. Stateless; every function is thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane::rdma {

// The largest packet, and the size of every receive buffer.
constexpr int64_t kVerbsPacketSize = 10240;
// The most entries the header's table holds.
constexpr int32_t kMaxNumRdmaEntriesInHeader = 638;

constexpr int64_t kMessageFormatSize = 19;
constexpr int64_t kRdmaEntrySize = 16;
// The exact length of a packet with an extended parts table.
constexpr int64_t kExtendedTablePacketSize =
    kMessageFormatSize + kMaxNumRdmaEntriesInHeader * kRdmaEntrySize;
constexpr uint8_t kFlagExtendedPartsTable = 1;

// A decoded header.
struct MessageFormat {
  uint8_t version_flags = 0;
  uint16_t num_rdma_parts = 0;
  uint32_t packet_id = 0;
  int32_t response_number = 0;
  uint64_t total_rdma_data_size = 0;

  uint8_t version() const { return version_flags >> 4; }
  uint8_t flags() const { return version_flags & 0xf; }
  bool HasExtendedPartsTable() const { return (flags() & kFlagExtendedPartsTable) != 0; }

  // Encoding to and from the 19 wire bytes.
  void WriteTo(uint8_t* destination) const;
  static MessageFormat ReadFrom(const uint8_t* source);
};

// A decoded table entry.
struct MessageFormatRdmaEntry {
  uint64_t address = 0;
  uint32_t length = 0;
  uint32_t rkey = 0;

  void WriteTo(uint8_t* destination) const;
  static MessageFormatRdmaEntry ReadFrom(const uint8_t* source);
};

// Nibble setters of byte 0; fatal ("version <= 0xf", "flags <= 0xf") above 15.
void SetVersion(MessageFormat* header, uint32_t version);
void SetFlags(MessageFormat* header, uint32_t flags);

// 10227 with an extended parts table, else 19 + 16 × num_rdma_parts.
int64_t GetDirectDataOffset(const MessageFormat& header);

// The receipt check of a received packet of `length` bytes: false, with the reason logged at
// Error, when version, flags or the size of the table are wrong. Reads the header only when
// at least 19 bytes were received.
bool ParseMessageFormat(const uint8_t* packet, int64_t length);
// The same, returning the reason instead of logging it (empty when the packet is valid).
std::string CheckMessageFormat(const uint8_t* packet, int64_t length);

// "id=7,data,rdma=2x(+4096,+100,)": entries only as far as they lie in the received bytes.
std::string MessageFormatSummary(const uint8_t* packet, int64_t length);

}  // namespace kelvane::rdma
