#include "net/tls_record_reader.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <asio/error.hpp>
#include <cstring>

#include "net/tls_record_cipher.h"
#include "util/logging.h"

namespace kelvane::rpc {

namespace {

constexpr uint8_t kCloseNotify = 0;
constexpr uint8_t kUserCanceled = 90;
constexpr size_t kRecordHeader = 5;
// The inner plaintext (content, type and padding) of a record is at most 2^14 + 1 bytes.
constexpr size_t kMaxInnerPlaintext = (1 << 14) + 1;
// Session tickets are the largest messages a server sends after the handshake.
constexpr size_t kMaxHandshakeMessage = 1 << 17;

}  // namespace

TlsRecordReader::TlsRecordReader(std::unique_ptr<TlsRecordCipher> cipher,
                                 std::function<void()> on_key_update_requested, size_t receive_size)
    : cipher_(std::move(cipher)),
      on_key_update_requested_(std::move(on_key_update_requested)),
      capacity_(std::max(receive_size, 2 * kMaxRecord + 64)),
      buffer_(new uint8_t[capacity_]) {
  KCHECK(cipher_ != nullptr);
}

TlsRecordReader::~TlsRecordReader() = default;

std::span<uint8_t> TlsRecordReader::ReceiveSpace() {
  const size_t keep = pending_size_ > 0 ? std::min(pending_begin_, begin_) : begin_;
  // Room for a whole record behind what is kept; moved to the front when the end is short.
  if (capacity_ - end_ < kMaxRecord && keep > 0) {
    std::memmove(buffer_.get(), buffer_.get() + keep, end_ - keep);
    end_ -= keep;
    begin_ -= keep;
    if (pending_size_ > 0) pending_begin_ -= keep;
  }
  return std::span<uint8_t>(buffer_.get() + end_, capacity_ - end_);
}

void TlsRecordReader::Received(size_t bytes) {
  KCHECK(bytes <= capacity_ - end_);
  end_ += bytes;
}

bool TlsRecordReader::Fail(int reason) {
  failure_ = TlsRecordError(reason);
  return false;
}

size_t TlsRecordReader::Read(std::span<uint8_t> out, std::error_code& ec) {
  ec.clear();
  size_t moved = 0;
  while (moved < out.size() && !failure_) {
    if (pending_size_ > 0) {
      const size_t step = std::min(pending_size_, out.size() - moved);
      std::memcpy(out.data() + moved, buffer_.get() + pending_begin_, step);
      copied_bytes_ += step;
      moved += step;
      pending_begin_ += step;
      pending_size_ -= step;
      continue;
    }
    if (peer_closed_ || end_ - begin_ < kRecordHeader) break;
    const uint8_t* header = buffer_.get() + begin_;
    const size_t length = (size_t{header[3]} << 8) | header[4];
    // Every protected record says application data and TLS 1.2 on the outside.
    if (header[0] != kTlsApplicationData) {
      Fail(SSL_R_UNEXPECTED_RECORD);
      break;
    }
    if (header[1] != 3 || header[2] != 3) {
      Fail(SSL_R_WRONG_VERSION_NUMBER);
      break;
    }
    if (length + kRecordHeader > kMaxRecord) {
      Fail(SSL_R_ENCRYPTED_LENGTH_TOO_LONG);
      break;
    }
    if (length <= TlsRecordCipher::kTagSize) {
      Fail(SSL_R_RECORD_LENGTH_MISMATCH);
      break;
    }
    if (length - TlsRecordCipher::kTagSize > kMaxInnerPlaintext) {
      Fail(SSL_R_DATA_LENGTH_TOO_LONG);
      break;
    }
    if (end_ - begin_ < kRecordHeader + length) break;
    const size_t inner = length - TlsRecordCipher::kTagSize;
    // Straight into the caller's buffer when the record's content may fit: room for all of
    // its inner plaintext but the last byte, which is its content type (or padding). The
    // bytes past its content there are scratch until the next record.
    uint8_t* const body = buffer_.get() + begin_ + kRecordHeader;
    const size_t room = out.size() - moved;
    const bool direct = room + 1 >= inner;
    uint8_t type = 0;
    const int64_t content =
        direct ? OpenRecord(out.data() + moved, room, &type) : OpenRecord(body, inner, &type);
    if (content < 0) break;
    if (type == kTlsApplicationData) {
      if (!handshake_.empty()) {
        Fail(SSL_R_UNEXPECTED_RECORD);
        break;
      }
      if (!direct) {
        pending_begin_ = static_cast<size_t>(body - buffer_.get());
        pending_size_ = static_cast<size_t>(content);
      } else {
        moved += static_cast<size_t>(content);
      }
    } else if (!HandleControl(type, direct ? out.data() + moved : body,
                              static_cast<size_t>(content))) {
      break;
    }
  }
  if (failure_) {
    ec = failure_;
    return moved;
  }
  if (moved == 0 && peer_closed_ && pending_size_ == 0 && !out.empty()) ec = asio::error::eof;
  return moved;
}

int64_t TlsRecordReader::OpenRecord(uint8_t* target, size_t room, uint8_t* type) {
  const uint8_t* header = buffer_.get() + begin_;
  const uint8_t* body = header + kRecordHeader;
  const size_t length = (size_t{header[3]} << 8) | header[4];
  const size_t inner = length - TlsRecordCipher::kTagSize;
  KCHECK(room + 1 >= inner) << room << " for " << inner;
  // One byte short: the last byte of the inner plaintext goes to `last`.
  const size_t into_target = std::min(room, inner);
  uint8_t last = 0;
  if (!cipher_->Begin(header) || !cipher_->Update(body, into_target, target) ||
      (into_target < inner && !cipher_->Update(body + into_target, 1, &last)) ||
      !cipher_->FinishOpen(body + inner)) {
    Fail(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
    return -1;
  }
  begin_ += kRecordHeader + length;
  if (last != 0) {
    *type = last;
    return static_cast<int64_t>(into_target);
  }
  // The content type is the last byte that is not padding.
  size_t end = into_target;
  while (end > 0 && target[end - 1] == 0) --end;
  if (end == 0) {
    Fail(SSL_R_UNEXPECTED_MESSAGE);
    return -1;
  }
  *type = target[end - 1];
  return static_cast<int64_t>(end - 1);
}

bool TlsRecordReader::HandleControl(uint8_t type, const uint8_t* content, size_t size) {
  if (type == kTlsHandshake) {
    // Zero-length handshake fragments are not allowed.
    if (size == 0) return Fail(SSL_R_UNEXPECTED_MESSAGE);
    return HandleHandshake(content, size);
  }
  if (type != kTlsAlert || !handshake_.empty()) return Fail(SSL_R_UNEXPECTED_RECORD);
  // One alert per record, never fragmented.
  if (size != 2) return Fail(SSL_R_INVALID_ALERT);
  const uint8_t description = content[1];
  if (description == kCloseNotify) {
    peer_closed_ = true;
    return true;
  }
  if (description == kUserCanceled) return true;  // a close_notify follows
  return Fail(SSL_AD_REASON_OFFSET + description);
}

bool TlsRecordReader::HandleHandshake(const uint8_t* content, size_t size) {
  handshake_.append(reinterpret_cast<const char*>(content), size);
  while (handshake_.size() >= 4) {
    const auto* message = reinterpret_cast<const uint8_t*>(handshake_.data());
    const size_t length =
        (size_t{message[1]} << 16) | (size_t{message[2]} << 8) | size_t{message[3]};
    if (length > kMaxHandshakeMessage) return Fail(SSL_R_EXCESSIVE_MESSAGE_SIZE);
    if (handshake_.size() < 4 + length) return true;
    switch (message[0]) {
      case kTlsNewSessionTicket:
        // Sessions are not resumed: the ticket is of no use.
        break;
      case kTlsKeyUpdate: {
        if (length != 1 || message[4] > 1) return Fail(SSL_R_BAD_KEY_UPDATE);
        // The key changes after this record: nothing may follow the message in it.
        if (handshake_.size() != 5) return Fail(SSL_R_NOT_ON_RECORD_BOUNDARY);
        const bool requested = message[4] == 1;
        handshake_.clear();
        if (!cipher_->UpdateKey()) return Fail(ERR_R_INTERNAL_ERROR);
        ++key_updates_;
        if (requested && on_key_update_requested_) on_key_update_requested_();
        return true;
      }
      default:
        return Fail(SSL_R_UNEXPECTED_MESSAGE);
    }
    handshake_.erase(0, 4 + length);
  }
  return true;
}

}  // namespace kelvane::rpc
