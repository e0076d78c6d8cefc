/*
 * Turns a gather list of plaintext into TLS 1.3 records laid end to end in the caller's output.
 * Seal sizes each record, checks that it fits and puts a key update in front when one is due;
 * SealRecord frames and encrypts it, moving the caller's cursor as it consumes bytes. Key updates
 * and the closing alert take the same path with small local buffers. A false from the cipher stops
 * the work at once.
 */
#include "net/tls_record_writer.h"

#include <openssl/err.h>

#include <algorithm>

#include "net/tls_record_cipher.h"
#include "util/logging.h"

namespace kelvane::rpc {

namespace {}  // namespace

// The offset is taken off the cursor's own buffer only: sizes 10 and 20 with the cursor at {0, 4}
// give 6 + 20 = 26.
size_t BytesAfter(std::span<const asio::const_buffer> buffers, const TlsBufferCursor& cursor) {
  size_t bytes = 0;
  for (size_t i = cursor.index; i < buffers.size(); ++i) {
    bytes += buffers[i].size() - (i == cursor.index ? cursor.offset : 0);
  }
  return bytes;
}

TlsRecordWriter::TlsRecordWriter(std::unique_ptr<TlsRecordCipher> cipher, uint64_t records_per_key)
    : cipher_(std::move(cipher)), records_per_key_(records_per_key) {
  KCHECK(cipher_ != nullptr);
  // With 0 an update would be due before every record.
  KCHECK(records_per_key_ > 0);
}

TlsRecordWriter::~TlsRecordWriter() = default;

bool TlsRecordWriter::SealRecord(uint8_t type, std::span<const asio::const_buffer> buffers,
                                 TlsBufferCursor* cursor, size_t size, uint8_t* out) {
  // The length field leaves out the 5 header bytes: 16384 of content gives 16384 + 1 + 16 = 16401,
  // written as 0x40, 0x11.
  const size_t length = size + 1 + TlsRecordCipher::kTagSize;
  out[0] = kTlsApplicationData;  // the outer type of every protected record
  out[1] = 3;
  out[2] = 3;
  out[3] = static_cast<uint8_t>(length >> 8);
  out[4] = static_cast<uint8_t>(length & 0xff);
  if (!cipher_->Begin(out)) return false;
  uint8_t* body = out + 5;
  size_t left = size;
  // There is no check against the end of `buffers`, so at least `size` bytes must remain from the
  // cursor on.
  while (left > 0) {
    const asio::const_buffer& buffer = buffers[cursor->index];
    const size_t step = std::min(left, buffer.size() - cursor->offset);
    if (!cipher_->Update(static_cast<const uint8_t*>(buffer.data()) + cursor->offset, step, body)) {
      return false;
    }
    body += step;
    left -= step;
    cursor->offset += step;
    if (cursor->offset == buffer.size()) {
      ++cursor->index;
      cursor->offset = 0;
    }
  }
  return cipher_->Update(&type, 1, body) && cipher_->FinishSeal(body + 1);
}

bool TlsRecordWriter::SealKeyUpdate(uint8_t* out) {
  const uint8_t message[4] = {kTlsKeyUpdate, 0, 0, 1};
  const uint8_t not_requested = 0;
  const asio::const_buffer parts[] = {asio::buffer(message), asio::buffer(&not_requested, 1)};
  TlsBufferCursor cursor;
  // The message is sealed under the old key, which the peer still reads with; the key changes only
  // once that succeeded.
  if (!SealRecord(kTlsHandshake, parts, &cursor, 5, out) || !cipher_->UpdateKey()) return false;
  ++key_updates_;
  return true;
}

bool TlsRecordWriter::SealCloseNotify(uint8_t* out) {
  const uint8_t alert[2] = {1, 0};  // warning, close_notify
  const asio::const_buffer parts[] = {asio::buffer(alert)};
  TlsBufferCursor cursor;
  return SealRecord(kTlsAlert, parts, &cursor, sizeof(alert), out);
}

TlsRecordWriter::Sealed TlsRecordWriter::Seal(std::span<const asio::const_buffer> buffers,
                                              TlsBufferCursor* cursor, std::span<uint8_t> out,
                                              std::error_code& ec) {
  ec.clear();
  Sealed sealed;
  size_t left = BytesAfter(buffers, *cursor);
  // Empty buffers at the cursor are passed over.
  while (cursor->index < buffers.size() && cursor->offset == buffers[cursor->index].size()) {
    ++cursor->index;
    cursor->offset = 0;
  }
  while (left > 0) {
    const size_t room = out.size() - sealed.output;
    const bool update_due = key_update_requested_.load() || cipher_->records() >= records_per_key_;
    const size_t size = std::min(left, kMaxRecordPlaintext);
    // Update and data must fit together, so a KeyUpdate is not written without room for the record
    // behind it. This also keeps `room` from wrapping.
    if (room < (update_due ? kKeyUpdateRecord : 0) + size + kRecordOverhead) break;
    if (update_due) {
      // Cleared before sealing, so a request arriving from another thread after this point stays
      // set for the next record.
      key_update_requested_.store(false);
      if (!SealKeyUpdate(out.data() + sealed.output)) {
        ec = TlsRecordError(ERR_R_INTERNAL_ERROR);
        return sealed;
      }
      sealed.output += kKeyUpdateRecord;
    }
    if (!SealRecord(kTlsApplicationData, buffers, cursor, size, out.data() + sealed.output)) {
      // `sealed` still counts the earlier records, but the cursor may already stand inside the
      // failed one.
      ec = TlsRecordError(ERR_R_INTERNAL_ERROR);
      return sealed;
    }
    sealed.output += size + kRecordOverhead;
    sealed.plaintext += size;
    left -= size;
    // Empty buffers are skipped so that the cursor rests on the next byte.
    while (cursor->index < buffers.size() && cursor->offset == buffers[cursor->index].size()) {
      ++cursor->index;
      cursor->offset = 0;
    }
  }
  return sealed;
}

}  // namespace kelvane::rpc
