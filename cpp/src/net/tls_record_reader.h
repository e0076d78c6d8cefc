// `rpc::TlsRecordReader`: the receiving side of a TLS 1.3 connection's record layer once the
// handshake is over. Raw bytes from the socket land in its receive buffer; complete records
// are opened and their application data moves to the caller's buffer, decrypted straight into
// it when the record's content fits there (room for its inner plaintext but the content type
// byte is enough), else in place and copied out from there. The messages a server may send
// after the handshake are handled here: session tickets are dropped, a key update moves to
// the peer's next key (and asks the writer for one of its own when the peer requests it),
// close_notify ends the data, and any other alert, a record that does not authenticate, or a
// malformed one is a failure that stays.
// Not thread-safe: owned by one channel, used by its one read in flight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>

namespace kelvane::rpc {

class TlsRecordCipher;

class TlsRecordReader {
 public:
  static constexpr size_t kDefaultReceiveSize = 128 * 1024;
  // A protected record on the wire: header and at most 2^14 + 256 bytes.
  static constexpr size_t kMaxRecord = 5 + (1 << 14) + 256;

  // `cipher` opens; `on_key_update_requested` runs on the reading thread when the peer asks
  // this side to update its key. `receive_size` is raised to room for two records.
  TlsRecordReader(std::unique_ptr<TlsRecordCipher> cipher,
                  std::function<void()> on_key_update_requested,
                  size_t receive_size = kDefaultReceiveSize);
  ~TlsRecordReader();
  TlsRecordReader(const TlsRecordReader&) = delete;
  TlsRecordReader& operator=(const TlsRecordReader&) = delete;

  // Where the next raw bytes go: the free end of the receive buffer, made room for first;
  // never empty.
  std::span<uint8_t> ReceiveSpace();
  // `bytes` raw bytes were put at the start of the last ReceiveSpace.
  void Received(size_t bytes);

  // Moves application data into `out`: the rest of the last record first, then the records
  // received. Returns the bytes moved, 0 without an error when more raw bytes are needed.
  // `ec`: eof when nothing is left before the peer's close_notify; a TLS error (in the TLS
  // error category, see TlsRecordError) for a failure, returned with the bytes moved before
  // it; every later call repeats it.
  size_t Read(std::span<uint8_t> out, std::error_code& ec);

  // True once the peer's close_notify was read.
  bool peer_closed() const { return peer_closed_; }
  // Key updates of the peer followed so far.
  uint64_t key_updates() const { return key_updates_; }
  // Application data copied out of the receive buffer after a record was opened there (the
  // caller's room was short of its content).
  uint64_t copied_bytes() const { return copied_bytes_; }

 private:
  // Opens the complete record at the front of the buffer into `target` (`room` bytes, at
  // most one short of its inner plaintext) and takes it off the buffer; returns the content
  // size and sets `*type`, or -1 after a failure (set).
  int64_t OpenRecord(uint8_t* target, size_t room, uint8_t* type);
  // Handles the content of a record that is not application data; false after a failure.
  bool HandleControl(uint8_t type, const uint8_t* content, size_t size);
  bool HandleHandshake(const uint8_t* content, size_t size);
  bool Fail(int reason);

  const std::unique_ptr<TlsRecordCipher> cipher_;
  const std::function<void()> on_key_update_requested_;
  const size_t capacity_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t begin_ = 0;  // the first raw byte not yet opened
  size_t end_ = 0;    // the end of the raw bytes
  // Decrypted application data of the last record not yet read, in the buffer before begin_.
  size_t pending_begin_ = 0;
  size_t pending_size_ = 0;
  std::string handshake_;  // a post-handshake message whose rest is still to come
  bool peer_closed_ = false;
  std::error_code failure_;
  uint64_t key_updates_ = 0;
  uint64_t copied_bytes_ = 0;
};

}  // namespace kelvane::rpc
