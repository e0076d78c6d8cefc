// `rpc::RecordMarker`: the 12-byte prefix of every RPC frame, three big-endian 32-bit words:
// the version (top 8 bits, always 0 here) with the header length (low 24 bits), the message
// length and the data length. Writers build markers of their own frames and assert their
// limits; readers of bytes from the network use ParseReceived, which rejects a bad version or
// lengths above the configured maximum before anything is allocated for the frame.
// A plain value; the free functions are stateless and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace kelvane::rpc {

// Host-to-network conversions (byte swaps on little-endian hosts).
uint32_t HostToNetwork32(uint32_t value);
uint64_t HostToNetwork64(uint64_t value);
inline uint32_t NetworkToHost32(uint32_t value) { return HostToNetwork32(value); }
inline uint64_t NetworkToHost64(uint64_t value) { return HostToNetwork64(value); }

// The version of a first word (its top 8 bits).
constexpr uint32_t GetVersion(uint32_t first_word) { return first_word >> 24; }
// The first word of a marker; the length must fit 24 bits and the version 8 (fatal otherwise).
uint32_t AssembleFirstField(uint32_t version, uint32_t length);

// Why a received marker was refused.
struct RecordMarkerError {
  enum Kind { kUnsupportedVersion, kFrameTooLarge };
  Kind kind;
  std::string message;
};

class RecordMarker {
 public:
  static constexpr uint32_t kRpcVersionLegacy = 0;
  static constexpr size_t kSize = 12;
  static constexpr size_t get_size() { return kSize; }

  // Fields unset until Parse fills them.
  RecordMarker() = default;
  // Version 0; `header_len` must fit 24 bits (a fatal assertion: only our own frames are
  // built this way).
  RecordMarker(uint32_t header_len, uint32_t message_len, uint32_t data_len);

  // Writes the 12 bytes to `destination`.
  void Serialize(uint8_t* destination) const;
  // Reads 12 bytes; any bytes give a marker. Only for bytes the caller already trusts.
  void Parse(const uint8_t* source);

  // The marker of a frame received from a peer: an error when the version is not 0 (with a
  // hint when the bytes start an HTTP response) or when header, message and data together
  // exceed `max_frame_bytes`. Reads exactly 12 bytes and allocates nothing for the frame.
  static std::expected<RecordMarker, RecordMarkerError> ParseReceived(const uint8_t* source,
                                                                      uint64_t max_frame_bytes);
  // The same with the maximum of option "net-max-frame-bytes".
  static std::expected<RecordMarker, RecordMarkerError> ParseReceived(const uint8_t* source);
  // The current value of option "net-max-frame-bytes".
  static uint64_t MaxReceivedFrameBytes();

  uint32_t version() const { return version_; }
  uint32_t header_len() const { return header_len_; }
  uint32_t message_len() const { return message_len_; }
  uint32_t data_len() const { return data_len_; }
  // header_len + message_len + data_len, without overflow.
  uint64_t content_len() const {
    return uint64_t{header_len_} + uint64_t{message_len_} + uint64_t{data_len_};
  }

  // "(v0,258,5,0)".
  std::string ToString() const;

 private:
  uint32_t version_ = 0;
  uint32_t header_len_ = 0;
  uint32_t message_len_ = 0;
  uint32_t data_len_ = 0;
};

}  // namespace kelvane::rpc
