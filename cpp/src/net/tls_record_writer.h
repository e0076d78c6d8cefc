// `rpc::TlsRecordWriter`: the sending side of a TLS 1.3 connection's record layer. It seals
// the plaintext of a gather write into application-data records of up to 16 KiB each, read
// straight from the caller's buffers and encrypted into one output buffer, so that many
// records leave with one system call and no plaintext is staged anywhere. Before the next
// record it announces a key update (a KeyUpdate message, then the next key) when the peer
// asked for one or the current key has sealed its share of records.
// Not thread-safe, except `RequestKeyUpdate`: owned by one channel, used by its one write in
// flight.
#pragma once

#include <asio/buffer.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

namespace kelvane::rpc {

class TlsRecordCipher;

// A position in a sequence of buffers: the buffer and the bytes of it already taken.
struct TlsBufferCursor {
  size_t index = 0;
  size_t offset = 0;
};

class TlsRecordWriter {
 public:
  static constexpr size_t kMaxRecordPlaintext = 1 << 14;
  // Header, inner content type and tag.
  static constexpr size_t kRecordOverhead = 5 + 1 + 16;
  // A record of a KeyUpdate message (4 bytes of message header, 1 of body).
  static constexpr size_t kKeyUpdateRecord = 5 + kRecordOverhead;
  // A record of a close_notify alert (level and description).
  static constexpr size_t kCloseNotifyRecord = 2 + kRecordOverhead;
  // Room `Seal` needs to make progress: one full record behind a key update.
  static constexpr size_t kMinOutput = kKeyUpdateRecord + kMaxRecordPlaintext + kRecordOverhead;
  // Records one key seals before the writer moves to the next (well inside the limit of
  // AES-GCM's confidentiality bounds).
  static constexpr uint64_t kRecordsPerKey = uint64_t{1} << 24;

  // `cipher` seals; `records_per_key` > 0.
  TlsRecordWriter(std::unique_ptr<TlsRecordCipher> cipher,
                  uint64_t records_per_key = kRecordsPerKey);
  ~TlsRecordWriter();
  TlsRecordWriter(const TlsRecordWriter&) = delete;
  TlsRecordWriter& operator=(const TlsRecordWriter&) = delete;

  struct Sealed {
    size_t output = 0;     // bytes of records written to the output
    size_t plaintext = 0;  // bytes of the buffers they carry
  };
  // Seals whole records of the plaintext of `buffers` from `*cursor` on into `out` (at least
  // kMinOutput bytes) until the plaintext ends or the next record does not fit, and moves
  // the cursor past what they carry. An error when the cipher fails (the connection is then
  // unusable).
  Sealed Seal(std::span<const asio::const_buffer> buffers, TlsBufferCursor* cursor,
              std::span<uint8_t> out, std::error_code& ec);

  // Seals a close_notify alert into `out` (kCloseNotifyRecord bytes): the last record this
  // side sends. False when the cipher fails.
  bool SealCloseNotify(uint8_t* out);

  // The peer asked this side to update its key: done before the next record. Any thread.
  void RequestKeyUpdate() { key_update_requested_.store(true); }

  // Key updates made so far.
  uint64_t key_updates() const { return key_updates_; }

 private:
  // Seals the record header and one inner content of `type` gathered from `buffers`.
  bool SealRecord(uint8_t type, std::span<const asio::const_buffer> buffers,
                  TlsBufferCursor* cursor, size_t size, uint8_t* out);
  // Seals a KeyUpdate (update not requested) and moves to the next key.
  bool SealKeyUpdate(uint8_t* out);

  const std::unique_ptr<TlsRecordCipher> cipher_;
  const uint64_t records_per_key_;
  std::atomic<bool> key_update_requested_{false};
  uint64_t key_updates_ = 0;
};

// The bytes of `buffers` from `cursor` on.
size_t BytesAfter(std::span<const asio::const_buffer> buffers, const TlsBufferCursor& cursor);

}  // namespace kelvane::rpc
