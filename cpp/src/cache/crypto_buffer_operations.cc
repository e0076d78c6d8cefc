/*
 * Turns buffer copies into cipher calls, one storage block at a time, with the block's number as
 * tweak. FillRange goes through CopyIn; CopyIn and CopyOut subtract start_offset_ from the
 * caller's offset and give the result to a short-lived CryptoCopier, which splits it into a
 * partial first block, whole blocks and a partial last block. CopyRpcIn adds start_offset_
 * instead, because its buffer begins inside a block, and handles at most one block per call. Block
 * numbers are checked before cipher work starts, so a refused copy leaves its target untouched.
 * EncryptionBlockNumber returns start numbers in the range the constructors demand.
 */
#include "cache/crypto_buffer_operations.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/block_crypto.h"
#include "base/kelvane_exception.h"
#include "base/range.h"
#include "metrics/memory_bandwidth_monitor.h"
#include "net/buffer_pool.h"
#include "net/buffer_view.h"
#include "net/scoped_global_buffer_pool.h"
#include "util/logging.h"

namespace kelvane {
namespace {

// Tweaks are 32-bit and signed: block numbers from here on would repeat or turn negative.
constexpr int64_t kTweakLimit = int64_t{1} << 31;

// Refuses a copy that would touch block `last_block` of a buffer starting at `start_block_no`.
void CheckTweak(int32_t start_block_no, int64_t last_block) {
  // The sum is taken in 64 bits because it would overflow in 32. From start block 2147483640,
  // block 7 gets tweak 2147483647 and passes; block 8 is refused.
  if (int64_t{start_block_no} + last_block >= kTweakLimit) {
    throw PosixErrorException(
        EFBIG, "Block " + std::to_string(last_block) + " after encrypted block " +
                   std::to_string(start_block_no) + " lies beyond the encrypted part of a file");
  }
}

// A temporary block for a read-modify-write; back to the pool with the view.
BufferView TemporaryBlock(int32_t block_size) {
  return ScopedGlobalBufferPool::GetBufferPool()->AllocateView(block_size);
}

}  // namespace

// `blocks` is the buffer's first cipher block (the buffer memory past its dead zone). The
// plaintext side `buf` is only read when encrypting and the blocks only read when decrypting.
class EncryptDecryptBufferOperations::CryptoCopier {
 public:
  CryptoCopier(const EncryptDecryptBufferOperations* parent, uint8_t* blocks, bool encrypt)
      : parent_(parent), blocks_(blocks), encrypt_(encrypt) {}

  // Copies range.size() bytes between `buf` and the bytes `range` of the blocks.
  void CryptoCopy(uint8_t* buf, const Range& range) {
    KCHECK(buf != nullptr);
    KCHECK(range.Begin() >= 0 && range.size() >= 0) << range;
    // Without this return an empty range at 0 would give last = -1 / block_size = 0, and the loop
    // below would process all of block 0.
    if (range.size() == 0) return;
    const int64_t block_size = parent_->block_size_;
    int64_t first = range.Begin() / block_size;
    const int64_t off = range.Begin() % block_size;
    int64_t last = (range.End() - 1) / block_size;
    // Tweaks rise with the block index, so checking the last block covers the whole copy. It has
    // to come before the first Partial, which may already write.
    CheckTweak(parent_->start_block_no_, last);

    uint8_t* position = buf;
    if (off != 0) {
      // With 4096-byte blocks, 10000 bytes from 1000 end at 11000: the head is 3096 bytes of block
      // 0, block 1 is whole, and the tail is 2808 bytes of block 2, read or written at buf + 7192.
      // The minimum matters when the range ends inside its first block: 50 bytes from 100 give a
      // head of 50.
      const int64_t head = std::min(block_size - off, range.size());
      Partial(first, Range(off, head), position);
      position += head;
      ++first;
    }
    const int64_t tail = range.End() % block_size;
    // When the head was also the last block, first has moved past last, and this test keeps that
    // block from being processed twice.
    if (first <= last && tail != 0) {
      // The tail's bytes come after the head and the whole blocks.
      Partial(last, Range(0, tail), position + (last - first) * block_size);
      --last;
    }
    // Whole blocks need no temporary: nothing of their old content survives an encrypting copy,
    // and a decrypting one fills block_size bytes of buf. Both cipher calls take the destination
    // before the source.
    for (int64_t j = first; j <= last; ++j, position += block_size) {
      if (encrypt_) {
        parent_->crypto_->Encrypt(Tweak(j), Block(j), position, block_size);
      } else {
        parent_->crypto_->Decrypt(Tweak(j), position, Block(j), block_size);
      }
    }
  }

 private:
  // The bytes `range` of block j through a decrypted copy of the whole block.
  void Partial(int64_t j, const Range& range, uint8_t* buf) {
    KCHECK(range.End() <= parent_->block_size_ && range.End() > 0) << range;
    const int32_t block_size = parent_->block_size_;
    BufferView plain = TemporaryBlock(block_size);
    // Needed when encrypting too: the block's bytes outside the range must survive the
    // re-encryption below. As the whole block is rewritten, callers must keep concurrent writes to
    // one block apart even if their byte ranges don't overlap.
    parent_->crypto_->Decrypt(Tweak(j), plain.data(), Block(j), block_size);
    MemoryBandwidthMonitor::RecordCopy(static_cast<uint64_t>(range.size()));
    if (encrypt_) {
      std::memcpy(plain.data() + range.Begin(), buf, static_cast<size_t>(range.size()));
      parent_->crypto_->Encrypt(Tweak(j), Block(j), plain.data(), block_size);
    } else {
      std::memcpy(buf, plain.data() + range.Begin(), static_cast<size_t>(range.size()));
    }
  }

  // The cast can't wrap: start_block_no_ is at least 0 and CryptoCopy has checked its highest j.
  uint32_t Tweak(int64_t j) const { return static_cast<uint32_t>(parent_->start_block_no_ + j); }
  uint8_t* Block(int64_t j) const { return blocks_ + j * parent_->block_size_; }

  const EncryptDecryptBufferOperations* const parent_;
  uint8_t* const blocks_;
  const bool encrypt_;
};

CipherBlockBufferOperations::CipherBlockBufferOperations(int64_t start_offset,
                                                         int32_t start_block_no,
                                                         int32_t block_size, BlockCrypto* crypto)
    : start_offset_(start_offset),
      start_block_no_(start_block_no),
      block_size_(block_size),
      crypto_(crypto) {
  KCHECK(crypto != nullptr);
  KCHECK(start_block_no >= 0) << start_block_no;
  // XTS can't process a data unit shorter than one block of the underlying cipher.
  KCHECK(block_size >= crypto->GetBlockSize()) << block_size << " " << crypto->GetBlockSize();
}

void EncryptDecryptBufferOperations::FillRange(uint8_t* memory, int64_t offset, int64_t length,
                                               uint8_t byte) {
  const Range range(offset, length);
  KCHECK(range.Begin() - start_offset_ >= 0)
      << "offset in dead zone: " << range << " start offset: " << start_offset_;
  if (length <= 0) return;
  // Refused before the fill is counted.
  CheckTweak(start_block_no_, (range.End() - 1 - start_offset_) / block_size_);
  MemoryBandwidthMonitor::RecordWrite(static_cast<uint64_t>(length));
  // The pattern has to be encrypted like other plaintext, since equal bytes give different
  // ciphertext under each block's tweak. The temporary is as long as the whole fill.
  BufferView pattern = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(length);
  std::memset(pattern.data(), byte, static_cast<size_t>(length));
  CopyIn(memory, pattern.data(), offset, length);
}

void EncryptDecryptBufferOperations::CopyIn(uint8_t* memory, const uint8_t* source, int64_t offset,
                                            int64_t length) {
  // Offsets count from the start of memory, the copier's ranges from the first cipher block. With
  // start_offset_ 512 and 4096-byte blocks, offset 4608 becomes 4096, the start of block 1.
  const Range range(offset, length);
  KCHECK(range.Begin() - start_offset_ >= 0)
      << "offset in dead zone: " << range << " start offset: " << start_offset_;
  // Encrypting only reads the source.
  CryptoCopier(this, memory + start_offset_, /*encrypt=*/true)
      .CryptoCopy(const_cast<uint8_t*>(source), Range(offset - start_offset_, length));
}

void EncryptDecryptBufferOperations::CopyOut(uint8_t* destination, const uint8_t* memory,
                                             int64_t offset, int64_t length) {
  const Range range(offset, length);
  KCHECK(range.Begin() - start_offset_ >= 0)
      << "offset in dead zone: " << range << " start offset: " << start_offset_;
  // Decrypting only reads the blocks.
  CryptoCopier(this, const_cast<uint8_t*>(memory) + start_offset_, /*encrypt=*/false)
      .CryptoCopy(destination, Range(offset - start_offset_, length));
}

EncryptDecryptBufferOperations::EncryptDecryptBufferOperations(int64_t start_offset,
                                                               int32_t start_block_no,
                                                               int32_t block_size,
                                                               BlockCrypto* crypto)
    : CipherBlockBufferOperations(start_offset, start_block_no, block_size, crypto) {}

DecryptRpcBufferOperations::DecryptRpcBufferOperations(int64_t start_offset, int32_t start_block_no,
                                                       int32_t block_size, BlockCrypto* crypto)
    : CipherBlockBufferOperations(start_offset, start_block_no, block_size, crypto) {}

void DecryptRpcBufferOperations::CopyRpcIn(uint8_t* memory, const uint8_t* source, int64_t offset,
                                           int64_t length) {
  const Range range(offset, length);
  KCHECK(range.size() <= block_size_) << range;
  // With start_offset_ 1000 and 4096-byte blocks, offset 0 is byte 1000 of block 0, so a first
  // call can deliver 3096 bytes. The next, at offset 3096, starts block 1 exactly.
  const int64_t absolute = start_offset_ + range.Begin();
  const int64_t block = absolute / block_size_;
  const int64_t block_offset = absolute % block_size_;
  KCHECK(block_offset < block_size_) << block_offset << " !<= " << block_size_;
  CheckTweak(start_block_no_, block);
  const uint32_t tweak = static_cast<uint32_t>(start_block_no_ + block);
  if (range.size() == block_size_) {
    KCHECK(block_offset == 0) << block_offset;
    // Since block_offset is 0, this address equals memory + offset; in the example above, 4096 -
    // 1000 = 3096.
    crypto_->Decrypt(tweak, memory + block * block_size_ - start_offset_, source, block_size_);
    return;
  }
  // One block holds the whole range: the response gives blocks from their start.
  KCHECK(block_offset + range.size() <= block_size_)
      << range << " at " << block_offset << " of a block of " << block_size_;
  BufferView plain = TemporaryBlock(block_size_);
  // Reads block_size_ bytes of source however short the range is. Decrypting straight into memory
  // would write beyond the requested range.
  crypto_->Decrypt(tweak, plain.data(), source, block_size_);
  MemoryBandwidthMonitor::RecordCopy(static_cast<uint64_t>(range.size()));
  std::memcpy(memory + range.Begin(), plain.data() + block_offset,
              static_cast<size_t>(range.size()));
}

int32_t EncryptionBlockNumber(int64_t object_no, int32_t first_block_in_object, int64_t object_size,
                              int32_t block_size) {
  // Has to precede the division below, which a zero block size would break.
  if (block_size <= 0 || object_size < 0) {
    throw PosixErrorException(EINVAL, "Invalid encryption geometry: object size " +
                                          std::to_string(object_size) + ", block size " +
                                          std::to_string(block_size));
  }
  const int64_t blocks_per_object = object_size / block_size;
  int64_t block_no = 0;
  // The order matters: the sum is formed only if the product fitted, and the range tests see only
  // a valid sum. With 4 MiB objects and 4096-byte blocks there are 1024 blocks per object, so
  // block 5 of object 3 is number 3077, while object 2097152 starts at 2^31 and is refused.
  if (__builtin_mul_overflow(object_no, blocks_per_object, &block_no) ||
      __builtin_add_overflow(block_no, int64_t{first_block_in_object}, &block_no) || block_no < 0 ||
      block_no >= kTweakLimit) {
    throw PosixErrorException(EFBIG, "Block " + std::to_string(first_block_in_object) +
                                         " of object " + std::to_string(object_no) +
                                         " lies beyond the encrypted part of a file");
  }
  return static_cast<int32_t>(block_no);
}

}  // namespace kelvane
